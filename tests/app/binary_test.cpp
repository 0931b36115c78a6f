// Runs the built program the way an administrator or a container does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program running in `cwd` with a bare environment, its stdout and
// stderr on pipes.
class Program {
 public:
  Program(const std::vector<std::string>& args, const fs::path& cwd) {
    int out[2], err[2];
    // Close-on-exec keeps these descriptors out of other programs started later. A stray copy of a
    // write end would hold the pipe open after this program has ended.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // The child writes to the two write ends. The parent closes its own copies straight after, or
    // readUntil would never see the pipes end.
    pid_ = pelora::testutil::Spawn(PELORA_BINARY, args, {.stdoutFd = out[1], .stderrFd = err[1], .cwd = cwd.string()});
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }
  ~Program() {
    // Once wait() has collected the process, its number may belong to another one, so it must not
    // be signalled again.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_fd_);
    ::close(err_fd_);
  }

  // Reads both pipes until `stop` says so, both close, or `limit` passes.
  template <typename Stop>
  void readUntil(Stop stop, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    bool out_open = true, err_open = true;
    while ((out_open || err_open) && !stop() && std::chrono::steady_clock::now() < deadline) {
      // poll ignores a descriptor of -1. Without this, a closed pipe would report its hang-up on
      // each round and the loop would spin until the other one closed.
      pollfd fds[2] = {{out_open ? out_fd_ : -1, POLLIN, 0}, {err_open ? err_fd_ : -1, POLLIN, 0}};
      // The 100 ms limit lets `stop` and the deadline be checked while the program is quiet.
      if (::poll(fds, 2, 100) <= 0) continue;
      char buf[4096];
      // Testing for any event, not just POLLIN, lets a bare hang-up reach drain, whose read then
      // marks the pipe as closed.
      if (fds[0].revents) out_open = drain(out_fd_, buf, sizeof buf, out);
      if (fds[1].revents) err_open = drain(err_fd_, buf, sizeof buf, err);
    }
  }

  // Waits for the exit status; -1 on a time-out or a death by signal.
  int wait(std::chrono::milliseconds limit) {
    // waitpid has no time limit of its own, so it is asked without blocking every 20 ms. Call this
    // once per program: after the status has been collected, another call finds no child and
    // returns -1 when the limit has passed.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  pid_t pid() const { return pid_; }
  std::string out, err;

 private:
  // Appends one chunk; false means end of file or a read error.
  static bool drain(int fd, char* buf, std::size_t size, std::string& into) {
    ssize_t n = ::read(fd, buf, size);
    if (n <= 0) return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  bool reaped_ = false;
};

TEST(Program, VersionPrintsOneLineAndCreatesNothing) {
  pelora::testutil::TempDir cwd;
  Program p({"-version"}, cwd.path());
  // This stop condition is never true, so reading goes on until the program closes both pipes.
  // Reading before waiting keeps a full pipe from blocking its exit.
  p.readUntil([] { return false; }, 20s);
  EXPECT_EQ(p.wait(20s), 0);
  // "3.3.4+1a2b3c4 (linux/amd64)" and one line break.
  EXPECT_TRUE(p.out.starts_with("3.3.4")) << p.out;
  EXPECT_NE(p.out.find(" (linux/"), std::string::npos) << p.out;
  EXPECT_TRUE(p.out.ends_with(")\n")) << p.out;
  // The first line break is also the last character, so there is just one line.
  EXPECT_EQ(p.out.find('\n'), p.out.size() - 1) << p.out;
  EXPECT_EQ(p.err, "");
  EXPECT_TRUE(fs::is_empty(cwd.path()));
}

TEST(Program, RefusedBackupFolderFallsBackAndSigtermEndsTheService) {
  pelora::testutil::TempDir tmp;
  const std::string data = tmp.str() + "/data";
  // "/" contains the data directory and is therefore refused. Port 0 lets the kernel pick a free
  // one. `p` is declared after `tmp`, so the program is gone before its folder is removed.
  Program p({"-dest", "/", "-data", data, "-listen", "127.0.0.1:0"}, tmp.path());
  p.readUntil([&] { return p.err.find("已启动") != std::string::npos; }, 30s);
  ASSERT_NE(p.err.find("已启动"), std::string::npos) << p.err;
  EXPECT_NE(p.err.find(" 启动中（安装方式："), std::string::npos) << p.err;
  EXPECT_NE(p.err.find("备份目录 / 不可用（"), std::string::npos) << p.err;
  EXPECT_NE(p.err.find("），改存到 " + data + "/backups\n"), std::string::npos) << p.err;
  EXPECT_TRUE(fs::is_directory(data + "/backups"));
  // Log lines start with the local time: "2026/12/14 09:05:30 ".
  const std::string stamp = p.err.substr(0, 20);
  // A zero stands for any digit; the other characters must match exactly. Ten for the date, eight
  // for the time and two spaces make 20.
  const std::string shape = "0000/00/00 00:00:00 ";
  ASSERT_EQ(stamp.size(), shape.size()) << p.err;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    EXPECT_TRUE(shape[i] == '0' ? std::isdigit(static_cast<unsigned char>(stamp[i])) != 0 : stamp[i] == shape[i])
        << p.err;
  }

  ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
  // Status 0 shows that the program handled the signal, since dying from it would give -1.
  EXPECT_EQ(p.wait(20s), 0);
}

}  // namespace
