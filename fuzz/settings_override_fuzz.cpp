// The settings-override file, as the engine consumes it from its data
// directory: the fuzz input is the file's content. The engine's database
// takes whatever settings a file applies; the backup folder it is asked to
// use must already pass the folder rules, so nothing is created.
//
// Promises checked: the file is refused (and kept) exactly when one of its
// lines, line break not counted, is longer than 65535 bytes; otherwise it
// is gone afterwards whatever it held.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/internal.h"
#include "shared_engine.h"
#include "support.h"

namespace {

using namespace pelora;

bool hasOverlongLine(std::string_view text) {
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > 65535) return true;
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& eng = fuzz::SharedEngine();
  const std::string dir = fuzz::EngineDataDir().string();
  const std::string path = dir + "/settings-override";

  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size)) fuzz::Violated("cannot write the file");
  ::close(fd);

  auto applied = engine::EngineInternals::ConsumeSettingsOverride(eng, dir);
  const bool kept = std::filesystem::exists(path);
  const bool overlong = hasOverlongLine(std::string_view(reinterpret_cast<const char*>(data), size));
  if (overlong != (!applied && kept)) {
    fuzz::Violated(overlong ? "an overlong line was not refused" : "a readable file was refused or kept",
                   applied ? "" : applied.error().Text());
  }
  // A refused file stays; the next input brings its own.
  std::filesystem::remove(path);
  return 0;
}
