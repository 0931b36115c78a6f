// Build identity and the process-wide install method.
#pragma once

#include <string>
#include <string_view>

namespace pelora::version {

inline constexpr const char* kVersion = "3.3.4";

// The short commit of the build, fixed at configure time; empty when unknown.
const std::string& Commit();
// The build target's operating system ("linux") and processor architecture
// ("amd64"), in the usual short names; Target() joins them: "linux/amd64".
std::string Os();
std::string Arch();
std::string Target();

// "3.3.4+1a2b3c4 (linux/amd64)"; without "+commit" when the commit is empty.
std::string Full();
std::string FullWith(const std::string& version, const std::string& commit, const std::string& target);

// The processor facts an architecture name rests on. `family` is one of
// "x86", "arm", "mips", "ppc", "riscv", "s390", "loongarch".
struct CPU {
  std::string_view family;
  int bits = 0;  // pointer width of the build: 32 or 64
  bool littleEndian = true;
};
// The update feed's name for a processor: amd64, 386, arm64, arm, mips,
// mipsle, mips64, mips64le, ppc64, ppc64le, riscv64, s390x or loong64;
// "unknown" for any other. Arch() is this of the build's own facts.
std::string ArchName(const CPU& cpu);

// The maker's texts, fixed when the program is built (the configure-time
// settings PELORA_ABOUT_SITE, PELORA_ABOUT_DOWNLOADS, PELORA_ABOUT_AUTHOR,
// PELORA_ABOUT_AUTHOR_URL, PELORA_ABOUT_AUTHOR_LABEL; empty by default),
// shown by the "about" answer and the feedback settings.
struct Maker {
  std::string_view Site;
  std::string_view Downloads;
  std::string_view AuthorName;
  std::string_view AuthorURL;
  std::string_view AuthorSiteLabel;
};
const Maker& MakerInfo();

// How the service was installed ("unknown" until set at start-up). Safe from
// any thread.
std::string InstallMethod();
void SetInstallMethod(std::string method);

}  // namespace pelora::version
