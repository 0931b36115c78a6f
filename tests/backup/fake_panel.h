// A stand-in for a BT panel's HTTP API on 127.0.0.1: plain sockets, one
// connection at a time, "Connection: close" after each answer. Routes match
// the request target by prefix; the first match answers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelora::backup::testing {

class FakePanel {
 public:
  struct Route {
    std::string prefix;  // e.g. "/data?action=getData&table=sites"
    int status;
    std::string body;
  };

  explicit FakePanel(std::vector<Route> routes) : routes_(std::move(routes)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakePanel() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  FakePanel(const FakePanel&) = delete;
  FakePanel& operator=(const FakePanel&) = delete;

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The request targets seen so far, in order.
  std::vector<std::string> Targets() {
    std::lock_guard l(mu_);
    return targets_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      handle(c);
      ::close(c);
    }
  }

  void handle(int c) {
    std::string req;
    char buf[4096];
    std::size_t headEnd;
    while ((headEnd = req.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t length = 0;
    for (const char* h : {"Content-Length: ", "content-length: "}) {
      if (auto at = req.find(h); at != std::string::npos && at < headEnd) length = std::stoul(req.substr(at + 16));
    }
    while (req.size() < headEnd + 4 + length) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.append(buf, static_cast<std::size_t>(n));
    }
    auto sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
    std::string target = req.substr(sp1 + 1, sp2 - sp1 - 1);
    {
      std::lock_guard l(mu_);
      targets_.push_back(target);
    }
    int status = 404;
    std::string body = "not found";
    for (const auto& r : routes_) {
      if (target.starts_with(r.prefix)) {
        status = r.status;
        body = r.body;
        break;
      }
    }
    std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n";
    std::string out = head + body;
    for (std::size_t sent = 0; sent < out.size();) {
      ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  const std::vector<Route> routes_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> targets_;
};

}  // namespace pelora::backup::testing
