// Small helpers shared by the test suites.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pelora::testutil {

// A temporary folder removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A TCP port on 127.0.0.1 that takes connections (into the kernel's backlog)
// and never says a word: a client dialling it waits for the first byte, as
// with a stuck server. Closed when the object goes.
class SilentPort {
 public:
  SilentPort();
  ~SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Runs `command` with /bin/sh; its exit status as pclose gives it (0 when it
// succeeded; -1 when it could not be started) and its standard output.
struct ShellResult {
  int status = -1;
  std::string out;
};
ShellResult RunShell(const std::string& command);

// A port of 127.0.0.1 that nothing used a moment ago, for a program the test
// starts to listen on.
int FreePort();

void WriteFile(const std::filesystem::path& p, const std::string& content, int mode = 0644);
std::string ReadFile(const std::filesystem::path& p);

// The value of an environment variable that scripts/test sets when it
// started a test peer (sshd, MariaDB, PostgreSQL), or nullopt.
std::optional<std::string> PeerEnv(const char* name);
// True when scripts/test runs: a missing peer is then a failure, not a skip.
bool PeersRequired();

// Built with AddressSanitizer or ThreadSanitizer (and so is the program the
// tests start): their allocators keep freed memory for a while to catch late
// uses, so a bound on resident memory would measure them, not our code. The
// plain run keeps those bounds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kMemorySanitized = true;
#else
inline constexpr bool kMemorySanitized = false;
#endif

// How Spawn starts a program.
struct SpawnOptions {
  std::vector<std::string> env{};      // "NAME=value" texts; PATH is always /usr/bin:/bin
  std::vector<std::string> passEnv{};  // names taken over from the test's environment when set
  int stdoutFd = -1;                   // dup'ed onto the child's standard output; -1 keeps the test's
  int stderrFd = -1;                   // the same for standard error
  std::string cwd{};                   // the child's working folder; empty keeps the test's
};

// Starts `program` with `args` in an environment of its own: nothing of the
// service's configuration leaks in from the test run, the sanitizer settings
// do. Everything the child needs is made before the fork, so the child of a
// test with threads calls nothing but dup2, chdir and execve. The child's
// pid; throws when fork fails. A child that cannot exec ends with 127.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args, const SpawnOptions& opts = {});

// A stored sign-in password hash of "secret1" with the smallest scrypt
// parameters, checked in microseconds instead of a tenth of a second, for
// tests that make many attempts. Made with Python's hashlib.scrypt(b"secret1",
// salt=b"pelora-test-salt", n=2, r=1, p=1, dklen=32).
inline constexpr const char* kCheapSecret1Hash =
    "scrypt$2$1$1$cGVsb3JhLXRlc3Qtc2FsdA$XBaCaSckB8JttPc4TdzLK0epN4431S4knqgwe+HPTSs";

// Runs fn(0) … fn(n - 1), each on a thread of its own, released together
// once all have started so that calls meant to race do overlap; returns when
// every one has returned.
void RunTogether(int n, const std::function<void(int)>& fn);

}  // namespace pelora::testutil

// Skips the test when the peer variable is missing during development, and
// fails it under scripts/test, where every peer must be up.
#define PELORA_REQUIRE_PEER(var)                                                    \
  do {                                                                              \
    if (!::pelora::testutil::PeerEnv(var)) {                                        \
      if (::pelora::testutil::PeersRequired()) FAIL() << "test peer missing: " var; \
      GTEST_SKIP() << "test peer not started: " var;                                \
    }                                                                               \
  } while (0)
