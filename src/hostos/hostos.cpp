// Operating-system identification of this machine and of remote servers.

#include "hostos/hostos.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "core/strings.h"
#include "version/version.h"

namespace pelora::hostos {

namespace {

// A line this long stops the reading of an os-release text, as a bounded
// line reader would.
constexpr std::size_t kMaxLine = 1 << 20;

// What findAppliance reports on a match; Detect copies the three fields into Info. They are bare
// pointers, so every value must be a string literal or otherwise outlive the call.
struct Appliance {
  const char* platform;
  const char* family;
  const char* packageKind;
};

// One family with the ids that select it. Ids are compared exactly and case-sensitively with the
// os-release ID and the ID_LIKE words.
struct FamilyRow {
  const char* family;
  const char* packageKind;
  std::vector<std::string_view> ids;
};

// The table is built on the first call and never changes afterwards, so the row pointers that
// lookupFamily hands out stay valid.
const std::vector<FamilyRow>& familyTable() {
  static const std::vector<FamilyRow> rows = {
      {"debian", "deb", {"debian", "ubuntu", "deepin", "devuan", "kali", "neon", "mx", "pop", "uos", "tuxedo",
                         "parrot", "armbian", "zorinos", "raspbian", "uniontech", "linuxmint", "elementary",
                         "kylin-desktop-v10"}},
      {"rhel", "rpm", {"rhel", "centos", "fedora", "rocky", "almalinux", "ol", "oracle", "amzn", "anolis", "kylin",
                       "bclinux", "euleros", "openeuler", "tencentos", "scientific", "uos-server", "cloudlinux",
                       "opencloudos"}},
      {"suse", "rpm", {"suse", "sles", "sled", "opensuse", "opensuse-leap", "opensuse-tumbleweed"}},
      {"arch", "pkg.tar.zst", {"arch", "archarm", "artix", "garuda", "manjaro", "endeavouros"}},
      {"openwrt", "ipk", {"openwrt", "lede", "istoreos", "immortalwrt"}},
      {"alpine", "apk", {"alpine"}},
      {"qnap", "qpkg", {"qnap", "qts", "quts"}},
      {"synology", "spk", {"synology", "dsm"}},
      {"termux", "script", {"termux"}},
  };
  return rows;
}

// Returns the first row listing the id, or null when none does. An empty id matches no row.
const FamilyRow* lookupFamily(std::string_view id) {
  for (const auto& row : familyTable()) {
    if (std::find(row.ids.begin(), row.ids.end(), id) != row.ids.end()) return &row;
  }
  return nullptr;
}

// Looks for an appliance or special environment by marker paths, the os-release ID or other
// release data. The tests run top to bottom and the first match returns, so their order is the
// precedence: a system showing both NAS and container markers is reported as the NAS.
std::optional<Appliance> findAppliance(const std::string& id, const std::map<std::string, std::string>& release,
                                       std::string_view openwrtRelease, const ExistsFunc& exists) {
  auto any = [&](std::initializer_list<const char*> paths) {
    // Calling an empty std::function would throw, so without a test every path counts as absent
    // and only the release data can match.
    if (!exists) return false;
    for (const char* p : paths)
      if (exists(p)) return true;
    return false;
  };
  auto prefix = release.find("PREFIX");
  if (any({"/data/data/com.termux/files/usr"}) ||
      (prefix != release.end() && prefix->second == "/data/data/com.termux/files/usr"))
    return Appliance{"android", "termux", "script"};
  if (any({"/etc/synoinfo.conf", "/usr/syno/sbin/synopkg"}) || id == "synology")
    return Appliance{"synology", "synology", "spk"};
  if (any({"/etc/config/qpkg.conf", "/sbin/getcfg"}) || id == "qnap") return Appliance{"qnap", "qnap", "qpkg"};
  if (any({"/usr/trim", "/etc/fnos-release"}) || id == "fnos") return Appliance{"fnos", "debian", "fpk"};
  if (any({"/usr/local/ugos", "/etc/ugos-release"}) || id == "ugos") return Appliance{"ugos", "debian", "tar.gz"};
  if (any({"/etc/zspace_release", "/usr/local/zspace"}) || id == "zspace")
    return Appliance{"zspace", "debian", "tar.gz"};
  if (any({"/usr/local/casaos", "/etc/casaos", "/var/lib/casaos"})) return Appliance{"casaos", "debian", "tar.gz"};
  if (any({"/etc/truenas-version", "/usr/bin/middleware"}) || id == "truenas")
    return Appliance{"truenas", "debian", "tar.gz"};
  // Recognised by paths alone: the ID has no say here, so this match needs a working exists
  // function.
  if (any({"/etc/unraid-version", "/boot/config/plugins"})) return Appliance{"unraid", "unknown", "tar.gz"};
  if (any({"/etc/openmediavault"}) || id == "openmediavault") return Appliance{"omv", "debian", "deb"};
  // Any non-empty openwrt_release text is enough, so plain OpenWrt gets the istoreos platform too.
  // An ID of "immortalwrt" without that text or a marker path falls through to the family table
  // instead, giving platform linux with kind ipk.
  if (any({"/etc/istoreos_release"}) || id == "istoreos" || id == "openwrt" || !openwrtRelease.empty() ||
      any({"/etc/openwrt_release"}))
    return Appliance{"istoreos", "openwrt", "ipk"};
  // Last, so that any appliance above wins. An Alpine image with /.dockerenv keeps ID "alpine" but
  // gets platform docker, family unknown and install kind docker.
  if (any({"/.dockerenv", "/run/.containerenv"})) return Appliance{"docker", "unknown", "tar.gz"};
  return std::nullopt;
}

// The platform decides first and the package kind only when no platform matches: truenas with
// tar.gz gives docker-compose, while linux with rpm gives rpm.
std::string installKind(std::string_view platform, std::string_view packageKind) {
  if (platform == "omv" || platform == "raspberry") return "deb";
  if (platform == "fnos") return "fpk";
  if (platform == "qnap") return "qpkg";
  if (platform == "synology") return "spk";
  if (platform == "istoreos") return "ipk";
  if (platform == "android") return "script";
  if (platform == "windows") return "exe";
  if (platform == "docker") return "docker";
  if (platform == "ugos" || platform == "zspace" || platform == "casaos" || platform == "truenas" ||
      platform == "unraid")
    return "docker-compose";
  // Kinds missing from this list, such as qpkg or spk, end as tar.gz unless their platform has
  // already returned above.
  for (std::string_view k : {"exe", "ipk", "rpm", "apk", "deb", "pkg.tar.zst"})
    if (packageKind == k) return std::string(k);
  return "tar.gz";
}

// A file that cannot be opened reads as empty text, which the callers treat as having no
// information.
std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::map<std::string, std::string> ParseOSRelease(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    // Without a newline, nl is npos and substr takes the whole rest, so an unterminated last line
    // is still parsed.
    std::string_view raw = text.substr(0, nl);
    // Ends the parse instead of skipping the line: pairs already read are kept and everything
    // after it is dropped.
    if (raw.size() >= kMaxLine) break;
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);

    std::string_view line = core::TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    // Only the first '=' splits the line, so A=b=c gives key A and value b=c.
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = core::TrimSpace(line.substr(0, eq));
    if (key.empty()) continue;
    std::string_view value = core::TrimSpace(line.substr(eq + 1));
    // Strips one matching pair of quotes: "12" has four characters, and substr(1, 2) leaves 12.
    // The size test keeps a lone quote as it is. Backslash escapes inside the value are not
    // decoded.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // The views point into the caller's text, so both parts are copied for the map to outlive it.
    out[std::string(key)] = std::string(value);
  }
  return out;
}

namespace {

// Every platform's display names: the full one, and the short one a run's
// log line uses where it differs (iStoreOS without OpenWrt).
struct PlatformNames {
  std::string_view name;
  // Empty means the short name equals the full one; PlatformShortName then falls back to name.
  std::string_view shortName;
};

// Returns null for an unknown code, in which case both callers show the code itself.
const PlatformNames* platformNames(std::string_view platform) {
  static const std::map<std::string_view, PlatformNames> names = {
      {"omv", {"OpenMediaVault", {}}},
      {"fnos", {"飞牛 fnOS", {}}},
      {"qnap", {"威联通 QTS", {}}},
      {"ugos", {"绿联 UGOS", {}}},
      {"linux", {"Linux", {}}},
      {"unraid", {"unRAID", {}}},
      {"zspace", {"极空间", {}}},
      {"casaos", {"CasaOS", {}}},
      {"docker", {"Docker", {}}},
      {"android", {"安卓 / Termux", {}}},
      {"truenas", {"TrueNAS", {}}},
      {"windows", {"Windows", {}}},
      {"istoreos", {"iStoreOS / OpenWrt", "iStoreOS"}},
      {"synology", {"群晖 DSM", {}}},
      {"raspberry", {"树莓派", {}}},
  };
  auto it = names.find(platform);
  return it == names.end() ? nullptr : &it->second;
}

}  // namespace

std::string PlatformName(std::string_view platform) {
  const PlatformNames* n = platformNames(platform);
  return std::string(n ? n->name : platform);
}

std::string PlatformShortName(std::string_view platform) {
  const PlatformNames* n = platformNames(platform);
  if (!n) return std::string(platform);
  return std::string(n->shortName.empty() ? n->name : n->shortName);
}

// Reads the release fields, then lets an appliance match settle everything. Otherwise the family
// table gives family and package kind, and goos may override them. For example, ID=foo with
// ID_LIKE="ubuntu debian" finds no row for foo, takes the debian row through ubuntu, and ends as
// platform linux, install kind deb.
Info Detect(std::string_view goos, std::string_view arch, std::string_view osRelease,
            std::string_view openwrtRelease, const ExistsFunc& exists) {
  auto release = ParseOSRelease(osRelease);
  auto get = [&](const char* key) {
    auto it = release.find(key);
    return it == release.end() ? std::string() : it->second;
  };
  Info info;
  info.ID = get("ID");
  std::istringstream like(get("ID_LIKE"));
  // Stream extraction skips runs of white space, so a missing or blank ID_LIKE gives an empty
  // list.
  info.IDLike.assign(std::istream_iterator<std::string>(like), std::istream_iterator<std::string>());
  info.Name = get("PRETTY_NAME");
  info.Version = get("VERSION_ID");
  info.Arch = std::string(arch);
  info.GOOS = std::string(goos);

  // Runs before goos is looked at, so a match here wins over the android and windows branches
  // below.
  if (auto app = findAppliance(info.ID, release, openwrtRelease, exists)) {
    info.Platform = app->platform;
    info.Family = app->family;
    info.PackageKind = app->packageKind;
    // Only this path fills in a missing ID or Name; an ordinary system without them keeps both
    // empty.
    if (info.ID.empty()) info.ID = info.Platform;
    if (info.Name.empty()) info.Name = PlatformName(info.Platform);
    info.Install = installKind(info.Platform, info.PackageKind);
    return info;
  }

  const FamilyRow* row = lookupFamily(info.ID);
  // The system's own ID takes precedence; the ID_LIKE words are tried in their written order until
  // one has a row.
  for (std::size_t i = 0; row == nullptr && i < info.IDLike.size(); ++i) row = lookupFamily(info.IDLike[i]);
  info.Family = row != nullptr ? row->family : "unknown";
  info.PackageKind = row != nullptr ? row->packageKind : "tar.gz";
  // Replaces whatever family the release text suggested. It must precede installKind, which reads
  // the platform set here.
  if (goos == "android") {
    info.Family = "termux";
    info.PackageKind = "script";
    info.Platform = "android";
  } else if (goos == "windows") {
    info.Family = "unknown";
    info.PackageKind = "exe";
    info.Platform = "windows";
  }
  if (info.Platform.empty()) info.Platform = "linux";
  info.Install = installKind(info.Platform, info.PackageKind);
  return info;
}

Info DetectHost() {
  Info info = Detect(version::Os(), version::Arch(), readFile("/etc/os-release"), readFile("/etc/openwrt_release"),
                     [](const std::string& path) {
                       std::error_code ec;
                       // The error_code overload returns false instead of throwing, so a path that
                       // cannot be examined counts as absent.
                       return std::filesystem::exists(path, ec);
                     });
  // Only a plain linux result is refined, so an appliance running on this board keeps its own
  // platform. A missing model file reads as empty and never matches.
  if (info.Platform == "linux" && readFile("/proc/device-tree/model").find("Raspberry") != std::string::npos) {
    info.Platform = "raspberry";
    info.Family = "debian";
    info.PackageKind = "deb";
    // Detect has already computed Install for platform linux, so it is set again here, in step
    // with installKind's answer for raspberry.
    info.Install = "deb";
  }
  return info;
}

// Keys without a condition are written even when empty, so "id" can be an empty string for a
// system with no os-release ID.
core::OrderedJson Info::ToJson() const {
  core::OrderedJson j;
  j["id"] = ID;
  if (!IDLike.empty()) j["idLike"] = IDLike;
  if (!Name.empty()) j["name"] = Name;
  if (!Version.empty()) j["version"] = Version;
  j["family"] = Family;
  if (!Platform.empty()) j["platform"] = Platform;
  j["packageKind"] = PackageKind;
  j["install"] = Install;
  if (!Arch.empty()) j["arch"] = Arch;
  if (!GOOS.empty()) j["goos"] = GOOS;
  return j;
}

}  // namespace pelora::hostos
