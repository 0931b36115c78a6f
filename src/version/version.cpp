#include "version/version.h"

#include <mutex>

#ifndef PELORA_COMMIT
#define PELORA_COMMIT ""
#endif

namespace pelora::version {

namespace {
std::mutex g_mu;
std::string g_install_method = "unknown";  // guarded by g_mu

constexpr const char* Arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#elif defined(__i386__)
  return "386";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__mips__)
  return "mips";
#else
  return "unknown";
#endif
}

constexpr const char* Os() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#else
  return "unknown";
#endif
}
}  // namespace

const std::string& Commit() {
  static const std::string commit = PELORA_COMMIT;
  return commit;
}

std::string Target() { return std::string(Os()) + "/" + Arch(); }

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
