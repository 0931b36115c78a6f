// os-release reading and the identification built on it, for a remote host
// (what its probe printed) and for the files of this machine alike.
//
// The input is the os-release text, then after a NUL the openwrt_release
// text, then after another NUL the paths that "exist", one per line. The
// first byte picks the system name and architecture.
//
// Promises checked: nothing throws, every Info has a family and a package
// kind from the documented sets, and encodes as JSON.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/strings.h"
#include "hostos/hostos.h"
#include "support.h"

using namespace pelora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::set<std::string> kFamilies = {"debian", "rhel", "suse",     "arch",   "openwrt",
                                                  "alpine", "qnap", "synology", "termux", "unknown"};
  static const std::set<std::string> kPackageKinds = {"deb", "rpm", "pkg.tar.zst", "ipk", "apk",   "qpkg",
                                                      "spk", "fpk", "script",      "exe", "tar.gz"};
  static const char* kGOOS[] = {"linux", "windows", "android", ""};
  static const char* kArch[] = {"amd64", "arm64", "arm", "386"};

  fuzz::Input in(data, size);
  const std::uint8_t pick = in.Byte();
  const std::string_view osRelease = in.Field();
  const std::string_view openwrt = in.Field();
  std::set<std::string> existing;
  for (const auto& line : core::Split(in.Rest(), "\n")) existing.insert(line);

  (void)hostos::ParseOSRelease(osRelease);
  hostos::Info info = hostos::Detect(kGOOS[pick & 3], kArch[(pick >> 2) & 3], osRelease, openwrt,
                                     [&existing](const std::string& p) { return existing.contains(p); });
  if (!kFamilies.contains(info.Family)) fuzz::Violated("unknown family", info.Family);
  if (!kPackageKinds.contains(info.PackageKind)) fuzz::Violated("unknown package kind", info.PackageKind);
  (void)core::DumpJson(info.ToJson());
  (void)hostos::PlatformName(info.Platform);
  return 0;
}
