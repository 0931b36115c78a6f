// The host probe's output parser: whatever a host prints (its files, its
// tools, a hostile shell) becomes a Host.
//
// Promises checked: Parse never throws, its lists come out in their
// documented order (panels by kind, sites by path, databases by engine then
// name, web roots sorted and unique), and the record always encodes as JSON.

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "core/json.h"
#include "probe/probe.h"
#include "support.h"

using namespace pelora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  probe::Host h = probe::Parse(text);

  auto byKind = [](const probe::Panel& a, const probe::Panel& b) { return a.Kind < b.Kind; };
  auto byPath = [](const probe::Site& a, const probe::Site& b) { return a.Path < b.Path; };
  auto byEngineName = [](const probe::Database& a, const probe::Database& b) {
    return a.Engine != b.Engine ? a.Engine < b.Engine : a.Name < b.Name;
  };
  if (!std::is_sorted(h.Panels.begin(), h.Panels.end(), byKind)) fuzz::Violated("panels out of order");
  if (!std::is_sorted(h.Sites.begin(), h.Sites.end(), byPath)) fuzz::Violated("sites out of order");
  if (!std::is_sorted(h.Databases.begin(), h.Databases.end(), byEngineName)) fuzz::Violated("databases out of order");
  if (!std::is_sorted(h.WebRoots.begin(), h.WebRoots.end()) ||
      std::adjacent_find(h.WebRoots.begin(), h.WebRoots.end()) != h.WebRoots.end()) {
    fuzz::Violated("web roots not sorted and unique");
  }
  (void)core::DumpJson(h.ToJson());
  return 0;
}
