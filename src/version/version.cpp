// The version, the build's identity and the process-wide install method.
#include "version/version.h"

#include <mutex>

#include "build_identity.h"

namespace pelora::version {

namespace {
// Answers which build is running and how it was installed. The preprocessor picks a processor
// family, kBuildCPU joins it with pointer width and byte order, and ArchName looks up that triple;
// Arch, Target and Full build on the result. The install method is the only value that changes at
// run time, so it alone needs the mutex.
std::mutex g_mu;
std::string g_install_method = "unknown";  // guarded by g_mu

}  // namespace

// The facts the compiler states about the build target.
#if defined(__x86_64__) || defined(__i386__)
constexpr std::string_view kBuildFamily = "x86";
#elif defined(__aarch64__) || defined(__arm__)
constexpr std::string_view kBuildFamily = "arm";
#elif defined(__mips__)
constexpr std::string_view kBuildFamily = "mips";
#elif defined(__powerpc__)
constexpr std::string_view kBuildFamily = "ppc";
#elif defined(__riscv)
constexpr std::string_view kBuildFamily = "riscv";
#elif defined(__s390__)
constexpr std::string_view kBuildFamily = "s390";
#elif defined(__loongarch__)
constexpr std::string_view kBuildFamily = "loongarch";
#else
// An empty family matches no row in ArchName, so such a build still compiles and reports
// "unknown".
constexpr std::string_view kBuildFamily = "";
#endif
// The width is that of the build's pointers, not of the processor it runs on: a 32-bit x86 program
// on a 64-bit machine is named "386".
constexpr CPU kBuildCPU{kBuildFamily, static_cast<int>(sizeof(void*) * 8), __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__};

std::string ArchName(const CPU& cpu) {
  struct Row {
    std::string_view family;
    int bits;
    bool littleEndian;
    const char* name;
  };
  // The whole vocabulary of the update feed; the byte order tells mips from
  // mipsle and ppc64 from ppc64le, and rules out builds nobody ships for.
  // clang-format off
  static constexpr Row kNames[] = {
      {"x86", 64, true, "amd64"},
      {"x86", 32, true, "386"},
      {"arm", 64, true, "arm64"},
      {"arm", 32, true, "arm"},
      {"mips", 32, false, "mips"},
      {"mips", 32, true, "mipsle"},
      {"mips", 64, false, "mips64"},
      {"mips", 64, true, "mips64le"},
      {"ppc", 64, false, "ppc64"},
      {"ppc", 64, true, "ppc64le"},
      {"riscv", 64, true, "riscv64"},
      {"s390", 64, false, "s390x"},
      {"loongarch", 64, true, "loong64"},
  };
  // clang-format on
  for (const Row& r : kNames) {
    // All three facts must match, so big-endian 64-bit arm ends as "unknown".
    if (r.family == cpu.family && r.bits == cpu.bits && r.littleEndian == cpu.littleEndian) return r.name;
  }
  return "unknown";
}

std::string Arch() { return ArchName(kBuildCPU); }

std::string Os() {
#if defined(_WIN32)
  return "windows";
#elif defined(__ANDROID__)
  return "android";
#elif defined(__APPLE__)
  return "darwin";
#else
  // Also the answer for any target that none of the tests above recognise.
  return "linux";
#endif
}

const std::string& Commit() {
  static const std::string commit(build::kCommit);
  return commit;
}

std::string Target() { return Os() + "/" + Arch(); }

std::string FullWith(const std::string& version, const std::string& commit, const std::string& target) {
  std::string out = version;
  if (!commit.empty()) out += "+" + commit;
  return out + " (" + target + ")";
}

std::string Full() { return FullWith(kVersion, Commit(), Target()); }

const Maker& MakerInfo() {
  // Maker holds views, not copies, so the build texts must live as long as the program. Values are
  // matched to members by position.
  static const Maker maker{build::kAboutSite, build::kAboutDownloads, build::kAboutAuthor, build::kAboutAuthorURL,
                           build::kAboutAuthorLabel};
  return maker;
}

std::string InstallMethod() {
  std::lock_guard lock(g_mu);
  // The copy is made while the lock is held; returning a reference would let callers read the
  // string during a later SetInstallMethod.
  return g_install_method;
}

void SetInstallMethod(std::string method) {
  std::lock_guard lock(g_mu);
  g_install_method = std::move(method);
}

}  // namespace pelora::version
