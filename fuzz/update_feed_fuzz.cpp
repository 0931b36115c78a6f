// The update feed: the maker's document as the checker decodes it, the
// version rules it is compared by, and the status built from it.
//
// The input is two version texts, each ended by a NUL, then the feed body.
//
// Promises checked: the version order is a consistent comparison (any
// version equals itself, and swapping the two sides flips the sign), a
// version is valid exactly when it has numeric parts, and a decoded feed
// always yields a status that encodes as JSON.

#include <cstdint>
#include <string>

#include "core/json.h"
#include "support.h"
#include "update/update.h"

using namespace pelora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const update::Checker checker = [] {
    auto c = update::Checker::New("https://updates.example.com/feed.json", "1.2.3",
                                  update::Machine{"linux", "deb", "deb", "amd64"});
    if (!c) fuzz::Violated("checker refused", c.error().Text());
    return std::move(*c);
  }();
  fuzz::Input in(data, size);
  const std::string_view a = in.Field();
  const std::string_view b = in.Field();

  if (update::compare(a, a) != 0) fuzz::Violated("a version differs from itself", a);
  if (update::compare(a, b) != -update::compare(b, a)) {
    fuzz::Violated("comparison is not antisymmetric", std::string(a) + " vs " + std::string(b));
  }
  if (update::validVersion(a) != update::numericParts(a).has_value()) fuzz::Violated("validity disagrees", a);
  (void)update::suffix(a);

  auto feed = update::ParseFeed(in.Rest());
  if (!feed) return 0;
  (void)update::artifactFor(update::Machine{"synology", "spk", "spk", "arm64"}, feed->Artifacts);
  update::Status s = checker.Evaluate(b, 1700000000, *feed);
  (void)core::DumpJson(s.ToJson());
  return 0;
}
