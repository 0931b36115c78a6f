// The BT panel client's reading of what a panel answers: status lines,
// headers and JSON bodies of the reachability check, the site and database
// lists, the backup order with the folder listing that follows it, and a
// download. A panel is a remote program we do not control; whatever it
// sends must end in a value or an error.
//
// The first byte picks the call; bit 3 sends the reply bytes as they are
// (status line and headers included), otherwise they are the body of a 200
// answer. The backup order takes two replies, separated by a NUL.
//
// Promises checked: a download reports as many bytes as reached the writer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "bt/panel.h"
#include "support.h"

namespace {

using namespace pelora;

// A panel on 127.0.0.1 that answers each connection with the next queued
// reply, then closes it.
class FakePanel {
 public:
  FakePanel() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      fuzz::Violated("fake panel cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    std::thread([this] { serve(); }).detach();
  }

  int Port() const { return port_; }

  void Queue(std::string reply) {
    std::lock_guard lock(mu_);
    replies_.push_back(std::move(reply));
  }
  void Clear() {
    std::lock_guard lock(mu_);
    replies_.clear();
  }

 private:
  void serve() {
    for (;;) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      readRequest(fd);
      std::string reply;
      {
        std::lock_guard lock(mu_);
        if (!replies_.empty()) {
          reply = std::move(replies_.front());
          replies_.pop_front();
        }
      }
      for (std::size_t off = 0; off < reply.size();) {
        ssize_t n = ::send(fd, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }
  }

  // Up to the end of the headers and the Content-Length bytes after them.
  static void readRequest(int fd) {
    std::string req;
    char buf[4096];
    std::size_t want = std::string::npos;
    while (want == std::string::npos || req.size() < want) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.append(buf, static_cast<std::size_t>(n));
      if (want != std::string::npos) continue;
      std::size_t end = req.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      std::size_t body = 0;
      if (auto cl = req.find("Content-Length: "); cl != std::string::npos && cl < end) {
        body = std::stoul(req.substr(cl + 16));
      }
      want = end + 4 + body;
    }
  }

  int listen_ = -1;
  int port_ = 0;
  std::mutex mu_;  // guards replies_
  std::deque<std::string> replies_;
};

std::string asReply(std::string_view bytes, bool raw) {
  if (raw) return std::string(bytes);
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(bytes.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(bytes);
}

struct CountingWriter : core::Writer {
  std::int64_t n = 0;
  core::Status Write(std::string_view data) override {
    n += static_cast<std::int64_t>(data.size());
    return {};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static FakePanel fake;
  static bt::Panel panel = [] {
    bt::Panel p = bt::NewPanel("127.0.0.1:" + std::to_string(fake.Port()), "fuzzkey");
    p.SetRequestTimeoutForTest(std::chrono::seconds(5));
    return p;
  }();
  fuzz::Input in(data, size);
  const std::uint8_t pick = in.Byte();
  const bool raw = pick & 8;
  const auto ctx = core::Context::Background();

  fake.Clear();
  switch (pick & 7) {
    case 0:
      fake.Queue(asReply(in.Rest(), raw));
      (void)panel.Ping(ctx);
      break;
    case 1:
      fake.Queue(asReply(in.Rest(), raw));
      (void)panel.ListSites(ctx);
      break;
    case 2:
      fake.Queue(asReply(in.Rest(), raw));
      (void)panel.ListDatabases(ctx);
      break;
    case 3:
    case 4: {
      fake.Queue(asReply(in.Field(), raw));
      fake.Queue(asReply(in.Rest(), raw));
      (void)panel.BackupItem(ctx, (pick & 7) == 3 ? "site" : "database", 1, "www.example.com");
      break;
    }
    default: {
      fake.Queue(asReply(in.Rest(), raw));
      CountingWriter w;
      std::int64_t written = -1;
      auto got = panel.Download(ctx, "/www/backup/site/a.tar.gz", w, &written);
      if (written != w.n || (got && *got != w.n)) fuzz::Violated("download miscounted");
      break;
    }
  }
  return 0;
}
