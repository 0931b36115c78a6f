/*
 * Checks how a host is identified from os-release text, an OpenWrt release text and a file test,
 * all passed in as arguments so that one machine can play many systems. The case table drives
 * Detect with such inputs and compares the resulting Info, while separate tests pin the parser,
 * the JSON form and the processor names. The last test calls DetectHost on the real machine, so
 * its outcome depends on where it runs.
 */
#include "hostos/hostos.h"

#include <set>

#include <gtest/gtest.h>

#include "version/version.h"

namespace pelora::hostos {
namespace {

// There is no ID_LIKE here, so the debian family has to come from ID itself.
constexpr const char* kDebian = R"OS(PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"
NAME="Debian GNU/Linux"
VERSION_ID="12"
VERSION="12 (bookworm)"
ID=debian
HOME_URL="https://www.debian.org/"
)OS";

// Lines end in CRLF. A carriage return left on a value would turn the ID into "ubuntu\r", which no
// lookup matches, and would hide the closing quote of PRETTY_NAME from the stripping.
constexpr const char* kUbuntu =
    "NAME=\"Ubuntu\"\r\nVERSION_ID=\"22.04\"\r\nID=ubuntu\r\nID_LIKE=debian\r\n"
    "PRETTY_NAME=\"Ubuntu 22.04.4 LTS\"\r\n";

// ID is quoted here, so it matches "centos" only after the quotes are stripped. The expected name
// is PRETTY_NAME, not the shorter NAME.
constexpr const char* kCentOS = R"OS(NAME="CentOS Linux"
VERSION="7 (Core)"
ID="centos"
ID_LIKE="rhel fedora"
VERSION_ID="7"
PRETTY_NAME="CentOS Linux 7 (Core)"
)OS";

constexpr const char* kAlpine = "NAME=\"Alpine Linux\"\nID=alpine\nVERSION_ID=3.19.1\n"
                                "PRETTY_NAME=\"Alpine Linux v3.19\"\n";

constexpr const char* kOpenEuler = "NAME=\"openEuler\"\nVERSION=\"22.03 (LTS-SP3)\"\nID=\"openEuler\"\n"
                                   "VERSION_ID=\"22.03\"\nPRETTY_NAME=\"openEuler 22.03 (LTS-SP3)\"\n"
                                   "ANSI_COLOR=\"0;31\"\n";

// Values are in single quotes and there is no ID key. The text goes in through Detect's separate
// OpenWrt argument, next to an empty os-release.
constexpr const char* kOpenWrtRelease = "DISTRIB_ID='OpenWrt'\nDISTRIB_RELEASE='23.05.2'\n";

// Rows fill this struct by position, so a new or moved field means changing each row. Package kind
// and install method are separate because they can differ: TrueNAS expects "tar.gz" but
// "docker-compose".
struct Case {
  const char* name;
  const char* goos;
  const char* osRelease;
  const char* openwrt;
  // The paths that exist for this case; the file test answers no for the rest.
  std::set<std::string> files;
  // Expected: id, name, family, platform, packageKind, install.
  const char* id;
  // Compared with Info.Name. It is empty for a plain system whose text has no PRETTY_NAME, while
  // several appliances supply a name of their own.
  const char* display;
  const char* family;
  const char* platform;
  const char* packageKind;
  const char* install;
};

class DetectTable : public ::testing::TestWithParam<Case> {};

TEST_P(DetectTable, Identifies) {
  const Case& c = GetParam();
  std::set<std::string> files = c.files;
  // The lambda stands in for the file system, so marker files on the machine running the test
  // cannot change a result.
  Info info = Detect(c.goos, "amd64", c.osRelease, c.openwrt,
                     [&files](const std::string& p) { return files.count(p) > 0; });
  EXPECT_EQ(info.ID, c.id);
  EXPECT_EQ(info.Name, c.display);
  EXPECT_EQ(info.Family, c.family);
  EXPECT_EQ(info.Platform, c.platform);
  EXPECT_EQ(info.PackageKind, c.packageKind);
  EXPECT_EQ(info.Install, c.install);
  EXPECT_EQ(info.Arch, "amd64");
  EXPECT_EQ(info.GOOS, c.goos);
}

// An unknown ID falls back to the words of ID_LIKE: for "foo" with "nothing rhel centos fedora",
// "nothing" is passed over and rhel decides. A marker file may replace only part of the result:
// /sbin/getcfg on Debian keeps the ID and name but turns family and platform into qnap. The
// closing lambda uses the row's name as the test name, so names must be unique and hold only
// characters that googletest accepts.
INSTANTIATE_TEST_SUITE_P(
    Systems, DetectTable,
    ::testing::Values(
        Case{"debian", "linux", kDebian, "", {}, "debian", "Debian GNU/Linux 12 (bookworm)", "debian", "linux", "deb", "deb"},
        Case{"ubuntuCRLF", "linux", kUbuntu, "", {}, "ubuntu", "Ubuntu 22.04.4 LTS", "debian", "linux", "deb", "deb"},
        Case{"centosQuotedId", "linux", kCentOS, "", {}, "centos", "CentOS Linux 7 (Core)", "rhel", "linux", "rpm", "rpm"},
        Case{"alpine", "linux", kAlpine, "", {}, "alpine", "Alpine Linux v3.19", "alpine", "linux", "apk", "apk"},
        // The lookups are case-sensitive: "openEuler" is not "openeuler".
        Case{"openEulerMixedCase", "linux", kOpenEuler, "", {}, "openEuler", "openEuler 22.03 (LTS-SP3)", "unknown",
             "linux", "tar.gz", "tar.gz"},
        Case{"mintByOwnId", "linux", "ID=linuxmint\nID_LIKE=\"ubuntu debian\"\n", "", {}, "linuxmint", "", "debian",
             "linux", "deb", "deb"},
        Case{"unknownIdLikeRhel", "linux", "ID=foo\nID_LIKE=\"nothing rhel centos fedora\"\n", "", {}, "foo", "",
             "rhel", "linux", "rpm", "rpm"},
        Case{"archLike", "linux", "ID=somearch\nID_LIKE=arch\n", "", {}, "somearch", "", "arch", "linux",
             "pkg.tar.zst", "pkg.tar.zst"},
        Case{"unknown", "linux", "ID=plan9\n", "", {}, "plan9", "", "unknown", "linux", "tar.gz", "tar.gz"},
        Case{"empty", "linux", "", "", {}, "", "", "unknown", "linux", "tar.gz", "tar.gz"},
        Case{"synologyById", "linux", "ID=synology\n", "", {}, "synology", "群晖 DSM", "synology", "synology", "spk",
             "spk"},
        Case{"synologyByFile", "linux", "", "", {"/etc/synoinfo.conf"}, "synology", "群晖 DSM", "synology",
             "synology", "spk", "spk"},
        Case{"truenasById", "linux", "ID=truenas\n", "", {}, "truenas", "TrueNAS", "debian", "truenas", "tar.gz",
             "docker-compose"},
        Case{"qtsWithoutMarker", "linux", "ID=qts\n", "", {}, "qts", "", "qnap", "linux", "qpkg", "tar.gz"},
        Case{"qnapByFile", "linux", kDebian, "", {"/sbin/getcfg"}, "debian", "Debian GNU/Linux 12 (bookworm)", "qnap",
             "qnap", "qpkg", "qpkg"},
        Case{"openwrtText", "linux", "", kOpenWrtRelease, {}, "istoreos", "iStoreOS / OpenWrt", "openwrt",
             "istoreos", "ipk", "ipk"},
        Case{"fnosByFile", "linux", kDebian, "", {"/usr/trim"}, "debian", "Debian GNU/Linux 12 (bookworm)", "debian",
             "fnos", "fpk", "fpk"},
        Case{"omvDebBased", "linux", "ID=openmediavault\n", "", {}, "openmediavault", "OpenMediaVault", "debian",
             "omv", "deb", "deb"},
        Case{"casaos", "linux", kDebian, "", {"/var/lib/casaos"}, "debian", "Debian GNU/Linux 12 (bookworm)",
             "debian", "casaos", "tar.gz", "docker-compose"},
        Case{"unraid", "linux", "", "", {"/boot/config/plugins"}, "unraid", "unRAID", "unknown", "unraid", "tar.gz",
             "docker-compose"},
        Case{"docker", "linux", kAlpine, "", {"/.dockerenv"}, "alpine", "Alpine Linux v3.19", "unknown", "docker",
             "tar.gz", "docker"},
        // The first appliance that matches decides: Synology before Docker.
        Case{"firstApplianceWins", "linux", "", "", {"/.dockerenv", "/usr/syno/sbin/synopkg"}, "synology",
             "群晖 DSM", "synology", "synology", "spk", "spk"},
        Case{"termuxByPrefix", "linux", "PREFIX=/data/data/com.termux/files/usr\n", "", {}, "android",
             "安卓 / Termux", "termux", "android", "script", "script"},
        Case{"windows", "windows", "", "", {}, "", "", "unknown", "windows", "exe", "exe"},
        Case{"androidGoos", "android", "ID=debian\n", "", {}, "debian", "", "termux", "android", "script",
             "script"}),
    [](const auto& info) { return std::string(info.param.name); });

// Blanks around key and value are trimmed, and lines that are comments, lack "=" or have an empty
// key are dropped. The split is at the first "=", so E=a=b yields "a=b". Quotes go only as a
// matching pair of two characters.
TEST(OSRelease, Reading) {
  auto kv = ParseOSRelease(
      "# comment\n"
      "  ID = \"debian\"  \n"
      "NOEQUALS\n"
      "=novalue\n"
      "A='single'\n"
      "B=\"\n"
      "C='mixed\"\n"
      "D=\"inner \\\"escaped\\\"\"\n"
      "ID=ubuntu\n"
      "E=a=b\n");
  std::map<std::string, std::string> want = {
      {"ID", "ubuntu"},  // a later key replaces an earlier one
      {"A", "single"},
      {"B", "\""},  // a lone quote is not stripped
      {"C", "'mixed\""},
      {"D", "inner \\\"escaped\\\""},  // nothing inside is unescaped
      {"E", "a=b"},
  };
  EXPECT_EQ(kv, want);

  // Reading stops at a line of 1 MiB or more; what came before counts.
  std::string longLine = "ID=debian\n" + std::string(1 << 20, 'x') + "\nVERSION_ID=12\n";
  // The line after the long one is well formed, so its absence shows that reading ends there
  // instead of skipping one line.
  auto cut = ParseOSRelease(longLine);
  EXPECT_EQ(cut, (std::map<std::string, std::string>{{"ID", "debian"}}));
}

// The comparison is on text, so key order counts too. An empty id is still written, whereas empty
// idLike, name, version and arch disappear. ID_LIKE comes out as an array.
TEST(InfoJson, LeavesOutEmptyFields) {
  Info info = Detect("windows", "", "", "");
  EXPECT_EQ(core::DumpJson(info.ToJson()),
            R"({"id":"","family":"unknown","platform":"windows","packageKind":"exe","install":"exe","goos":"windows"})");
  Info full = Detect("linux", "arm64", "ID=ubuntu\nID_LIKE=debian\nVERSION_ID=24.04\nPRETTY_NAME=U\n", "");
  EXPECT_EQ(core::DumpJson(full.ToJson()),
            R"({"id":"ubuntu","idLike":["debian"],"name":"U","version":"24.04","family":"debian",)"
            R"("platform":"linux","packageKind":"deb","install":"deb","arch":"arm64","goos":"linux"})");
}

// Family, word size and byte order decide together: 64-bit arm is "arm64" when little-endian but
// "unknown" when big-endian.
TEST(ArchName, NamesEveryProcessorOfTheUpdateFeed) {
  const struct {
    version::CPU cpu;
    const char* want;
  } cases[] = {
      {{"x86", 64, true}, "amd64"},
      {{"x86", 32, true}, "386"},
      {{"arm", 64, true}, "arm64"},
      {{"arm", 32, true}, "arm"},
      {{"mips", 32, false}, "mips"},
      {{"mips", 32, true}, "mipsle"},
      {{"mips", 64, false}, "mips64"},
      {{"mips", 64, true}, "mips64le"},
      {{"ppc", 64, false}, "ppc64"},
      {{"ppc", 64, true}, "ppc64le"},
      {{"riscv", 64, true}, "riscv64"},
      {{"s390", 64, false}, "s390x"},
      {{"loongarch", 64, true}, "loong64"},
      // Nothing is built for these.
      {{"ppc", 32, false}, "unknown"},
      {{"arm", 64, false}, "unknown"},
      {{"riscv", 32, true}, "unknown"},
      {{"", 64, true}, "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(version::ArchName(c.cpu), c.want) << c.cpu.family << "/" << c.cpu.bits << "/" << c.cpu.littleEndian;
  }
}

TEST(DetectHost, ThisDebianMachine) {
  Info info = DetectHost();
  EXPECT_EQ(info.GOOS, "linux");
  EXPECT_EQ(info.Arch, version::Arch());
#if defined(__x86_64__)
  // The compiler's own macro gives a second source for the answer; comparing with version::Arch()
  // alone would pass if both were wrong in the same way.
  EXPECT_EQ(info.Arch, "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(info.Arch, "arm64");
#endif
  // These hold on an unrecognized system as well, since the fallbacks are the words "unknown" and
  // "tar.gz", not empty strings.
  EXPECT_FALSE(info.Family.empty());
  EXPECT_FALSE(info.Install.empty());
  // The build machine is Debian; inside a container the platform says so.
  if (info.Platform == "linux") {
    EXPECT_EQ(info.Family, "debian");
    EXPECT_EQ(info.Install, "deb");
  }
}

}  // namespace
}  // namespace pelora::hostos
