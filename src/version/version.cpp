#include "version/version.h"

#include <mutex>

#ifndef PELORA_COMMIT
#define PELORA_COMMIT ""
#endif

namespace pelora::version {

namespace {
std::mutex g_mu;
std::string g_install_method = "unknown";  // guarded by g_mu

}  // namespace

std::string Arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#elif defined(__i386__)
  return "386";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#elif defined(__mips64)
  return "mips64";
#elif defined(__mips__)
  return "mips";
#elif defined(__loongarch64)
  return "loong64";
#else
  return "unknown";
#endif
}

std::string Os() {
#if defined(_WIN32)
  return "windows";
#elif defined(__ANDROID__)
  return "android";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

const std::string& Commit() {
  static const std::string commit = PELORA_COMMIT;
  return commit;
}

std::string Target() { return Os() + "/" + Arch(); }

std::string FullWith(const std::string& version, const std::string& commit, const std::string& target) {
  std::string out = version;
  if (!commit.empty()) out += "+" + commit;
  return out + " (" + target + ")";
}

std::string Full() { return FullWith(kVersion, Commit(), Target()); }

std::string InstallMethod() {
  std::lock_guard lock(g_mu);
  return g_install_method;
}

void SetInstallMethod(std::string method) {
  std::lock_guard lock(g_mu);
  g_install_method = std::move(method);
}

}  // namespace pelora::version
