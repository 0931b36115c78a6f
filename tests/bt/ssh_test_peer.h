// Helpers shared by the SSH and pool suites: targets for the test sshd,
// writers with faults, and a look at the local process table (the test sshd
// runs on this machine, so its remote processes are local ones).
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bt/ssh.h"
#include "testutil.h"

namespace pelora::bt::testing {

inline SSHTarget PeerTarget(bool password = true, bool key = false) {
  SSHTarget t;
  t.Host = *testutil::PeerEnv("PELORA_TEST_SSH_HOST");
  t.Port = std::stoi(*testutil::PeerEnv("PELORA_TEST_SSH_PORT"));
  t.User = *testutil::PeerEnv("PELORA_TEST_SSH_USER");
  if (password) t.Password = *testutil::PeerEnv("PELORA_TEST_SSH_PASSWORD");
  if (key) t.PrivateKey = testutil::ReadFile(*testutil::PeerEnv("PELORA_TEST_SSH_KEY"));
  return t;
}

// Output of a local shell command.
inline std::string Shell(const std::string& cmd) { return testutil::RunShell(cmd).out; }

// True once `pred` holds, polling for at most `limit`.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// Processes whose command line contains `marker`. The pattern is written so
// that it does not match the shell that runs pgrep.
inline bool ProcessRunning(const std::string& marker) {
  return !Shell("pgrep -f -- '[" + marker.substr(0, 1) + "]" + marker.substr(1) + "' 2>/dev/null").empty();
}

inline std::string UniqueMarker(const std::string& what) {
  return "pelora-" + what + "-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

class StringWriter : public core::Writer {
 public:
  core::Status Write(std::string_view d) override {
    data.append(d);
    return {};
  }
  std::string data;
};

class DiscardWriter : public core::Writer {
 public:
  core::Status Write(std::string_view d) override {
    n += d.size();
    if (onWrite) onWrite(n);
    return {};
  }
  std::size_t n = 0;
  std::function<void(std::size_t)> onWrite;
};

// Blocks in its first write until Open() is called.
class GateWriter : public core::Writer {
 public:
  core::Status Write(std::string_view d) override {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    n += d.size();
    return {};
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitEntered(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return entered_; });
  }
  std::size_t n = 0;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  bool entered_ = false;
};

// A second, private sshd for tests that restart or break the server, so that
// suites running at the same time against the shared peer are not disturbed.
class PrivateSSHD {
 public:
  PrivateSSHD() {
    ctl_ = *testutil::PeerEnv("PELORA_TEST_SSHD_CTL");
    std::string env = Shell(ctl_ + " start " + dir_.str() + " --keep-password");
    auto pos = env.find("PELORA_TEST_SSH_PORT=");
    if (pos != std::string::npos) port = std::stoi(env.substr(pos + 21));
  }
  ~PrivateSSHD() { Shell(ctl_ + " stop " + dir_.str() + " >/dev/null 2>&1"); }
  bool Restart(bool newHostKey) {
    return std::system((ctl_ + " restart " + dir_.str() + (newHostKey ? " --new-host-key" : "")).c_str()) == 0;
  }
  SSHTarget Target() const {
    SSHTarget t = PeerTarget(false, true);
    t.Port = port;
    return t;
  }
  std::string HostKeyFingerprint() const {
    // "256 SHA256:… comment (ED25519)"
    std::string line = Shell("ssh-keygen -lf " + dir_.str() + "/host_ed25519.pub");
    auto a = line.find(' ');
    auto b = line.find(' ', a + 1);
    return line.substr(a + 1, b - a - 1);
  }
  int port = 0;

 private:
  testutil::TempDir dir_;
  std::string ctl_;
};

// A TCP proxy on loopback in front of `targetPort` that can hold back what
// the client sends, as a slow path towards the server would: requests reach
// the server late while what the server sends keeps flowing.
class HoldingProxy {
 public:
  explicit HoldingProxy(int targetPort) : target_(targetPort) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_, 8) != 0) return;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~HoldingProxy() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    for (auto& t : copiers_) t.join();
    for (int fd : fds_) close(fd);
    close(listen_);
  }
  // What the client sends from now on leaves no earlier than now + `d`.
  void HoldUpstream(std::chrono::milliseconds d) {
    holdUntil_ = (std::chrono::steady_clock::now() + d).time_since_epoch().count();
  }
  int port = 0;

 private:
  static sockaddr_in loopback(int p) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(p));
    return a;
  }
  void acceptLoop() {
    while (!stopping_) {
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in t = loopback(target_);
      connect(server, reinterpret_cast<sockaddr*>(&t), sizeof t);
      fds_.push_back(client);
      fds_.push_back(server);
      copiers_.emplace_back([this, client, server] { copy(client, server, true); });
      copiers_.emplace_back([this, client, server] { copy(server, client, false); });
    }
  }
  void copy(int from, int to, bool upstream) {
    char buf[64 << 10];
    for (;;) {
      ssize_t n = recv(from, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (upstream) {
        std::this_thread::sleep_until(
            std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(holdUntil_.load())));
      }
      if (send(to, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    shutdown(to, SHUT_WR);
  }

  const int target_;
  int listen_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<std::chrono::steady_clock::rep> holdUntil_{0};
  // Touched by the accept loop, then by the destructor once it has ended.
  std::vector<int> fds_;
  std::vector<std::thread> copiers_;
  std::thread acceptor_;  // last: started once the rest is ready
};

}  // namespace pelora::bt::testing
