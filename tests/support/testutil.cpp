/*
 * Borrows system resources for tests: temporary folders, loopback ports, files, child processes
 * and threads. TempDir and SilentPort give theirs back in their destructors, while the pid from
 * Spawn is the caller's to wait for. SilentPort and FreePort share one bind routine and differ in
 * whether the socket listens and stays open.
 */
#include "testutil.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <latch>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace pelora::testutil {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "pelora-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so tmpl then holds the real path.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Done before increment steps into the folder. Links are skipped because chmod follows them
    // and could change a folder outside this one.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ec);
}

namespace {

// A socket bound to a port of 127.0.0.1 that the kernel picks, listening
// when asked; its port. Closes the socket and throws when that fails.
int bindLoopback(int fd, bool listen) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || (listen && ::listen(fd, 16) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // Closed here because a constructor that throws gets no destructor call.
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot bind a port of 127.0.0.1");
  }
  return ntohs(a.sin_port);
}

}  // namespace

SilentPort::SilentPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  port_ = bindLoopback(fd_, true);
}

ShellResult RunShell(const std::string& command) {
  ShellResult r;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // The output is read to its end first, or a command that prints much would block on a full pipe.
  // The result is a wait status: exit 3 gives 768.
  r.status = ::pclose(p);
  return r;
}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int port = bindLoopback(fd, false);
  ::close(fd);
  return port;
}

SilentPort::~SilentPort() {
  if (fd_ >= 0) ::close(fd_);
}

void WriteFile(const std::filesystem::path& p, const std::string& content, int mode) {
  {
    // The inner block closes and flushes the file before chmod; setting the mode afterwards keeps
    // the umask from narrowing it.
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
  }
  ::chmod(p.c_str(), static_cast<mode_t>(mode));
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::optional<std::string> PeerEnv(const char* name) {
  const char* v = std::getenv(name);
  // Set but empty counts as not set.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

bool PeersRequired() {
  const char* v = std::getenv("PELORA_REQUIRE_PEERS");
  return v && std::string(v) == "1";
}

pid_t Spawn(const std::string& program, const std::vector<std::string>& args, const SpawnOptions& opts) {
  std::vector<std::string> argStore = args;
  argStore.insert(argStore.begin(), program);
  std::vector<std::string> envStore = opts.env;
  envStore.push_back("PATH=/usr/bin:/bin");
  std::vector<std::string> names = {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"};
  names.insert(names.end(), opts.passEnv.begin(), opts.passEnv.end());
  for (const auto& name : names) {
    if (const char* v = std::getenv(name.c_str())) envStore.push_back(name + "=" + v);
  }
  // These pointers aim into argStore and envStore, so they are taken when both lists are final;
  // growing one later could move its strings.
  std::vector<char*> argv, envp;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (opts.stdoutFd >= 0) ::dup2(opts.stdoutFd, 1);
    if (opts.stderrFd >= 0) ::dup2(opts.stderrFd, 2);
    // _exit skips the exit handlers and stdio buffers copied from the parent. chdir comes before
    // execve, so a relative program path is resolved from cwd.
    if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) ::_exit(127);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

void RunTogether(int n, const std::function<void(int)>& fn) {
  std::latch start(n);
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    // i is copied because the loop moves on; fn is shared, so it must bear calls from several
    // threads at once.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      fn(i);
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace pelora::testutil
