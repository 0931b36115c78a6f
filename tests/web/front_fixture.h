// The HTTP front served for real on 127.0.0.1 over an engine in a temporary
// data directory, and a plain socket client that shows exactly what went over
// the wire.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/strings.h"
#include "engine_fixture.h"
#include "web/front.h"
#include "web/server.h"

namespace pelora::web::testing {

using namespace std::chrono_literals;

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool complete = false;  // the whole answer arrived (by its length, its last chunk or the close)

  std::string Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (HeaderNameEquals(n, name)) return v;
    }
    return {};
  }
  bool Has(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (HeaderNameEquals(n, name)) return true;
    }
    return false;
  }
};

// One TCP connection to the server.
class Conn {
 public:
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Conn() { Close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads what arrives within `limit`; "" on end of file or time-out.
  std::string ReadSome(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return {};
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return {};
    }
    return std::string(buf, static_cast<std::size_t>(n));
  }
  bool eof() const { return eof_; }

  // True once the server closed the connection (within `limit`).
  bool ClosedWithin(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
    return false;
  }

  // Reads one answer. `head` leaves the body out (the answer to HEAD);
  // `sink` takes the body instead of HttpReply::body (large downloads).
  HttpReply Read(bool head = false, std::chrono::milliseconds limit = 20s,
                 const std::function<void(std::string_view)>& sink = nullptr) {
    HttpReply r;
    auto end = std::chrono::steady_clock::now() + limit;
    auto more = [&]() -> bool {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      std::string got = ReadSome(left);
      if (got.empty()) return false;
      buf_ += got;
      return true;
    };
    std::size_t headEnd;
    while ((headEnd = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!more()) return r;
    }
    std::string headText = buf_.substr(0, headEnd);
    buf_.erase(0, headEnd + 4);
    auto lines = core::Split(headText, "\r\n");
    r.status = std::stoi(lines[0].substr(9, 3));
    for (std::size_t i = 1; i < lines.size(); ++i) {
      auto colon = lines[i].find(':');
      r.headers.emplace_back(lines[i].substr(0, colon), std::string(core::TrimSpace(lines[i].substr(colon + 1))));
    }
    auto deliver = [&](std::string_view piece) {
      if (sink) {
        sink(piece);
      } else {
        r.body.append(piece);
      }
    };
    if (head || r.status == 304 || r.status == 204 || r.status < 200) {
      r.complete = true;
      return r;
    }
    if (r.Has("Content-Length")) {
      std::size_t want = std::stoull(r.Header("Content-Length"));
      while (want > 0) {
        if (buf_.empty() && !more()) return r;
        std::size_t take = std::min(want, buf_.size());
        deliver(std::string_view(buf_).substr(0, take));
        buf_.erase(0, take);
        want -= take;
      }
      r.complete = true;
      return r;
    }
    if (r.Header("Transfer-Encoding") == "chunked") {
      for (;;) {
        std::size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos) {
          if (!more()) return r;
        }
        std::size_t size = std::stoull(buf_.substr(0, eol), nullptr, 16);
        while (buf_.size() < eol + 2 + size + 2) {
          if (!more()) return r;
        }
        if (size == 0) {
          buf_.erase(0, eol + 4);
          r.complete = true;
          return r;
        }
        deliver(std::string_view(buf_).substr(eol + 2, size));
        buf_.erase(0, eol + 2 + size + 2);
      }
    }
    while (more()) {
    }
    deliver(buf_);
    buf_.clear();
    r.complete = eof_;
    return r;
  }

  // Bytes read past the last answer.
  std::string& pending() { return buf_; }

 private:
  int fd_ = -1;
  bool eof_ = false;
  std::string buf_;
};

// A request as a client writes it; Host is 127.0.0.1 unless `headers` name
// one.
inline std::string RequestText(std::string_view method, std::string_view target,
                               const std::vector<std::pair<std::string, std::string>>& headers = {},
                               std::string_view body = {}) {
  std::string s = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  if (std::none_of(headers.begin(), headers.end(), [](const auto& h) { return HeaderNameEquals(h.first, "Host"); })) {
    s += "Host: 127.0.0.1\r\n";
  }
  for (const auto& [n, v] : headers) s += n + ": " + v + "\r\n";
  if (!body.empty() || method == "POST" || method == "PUT")
    s += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  s += "\r\n";
  s += body;
  return s;
}

// One request on a connection of its own.
inline HttpReply Fetch(int port, std::string_view method, std::string_view target,
                       const std::vector<std::pair<std::string, std::string>>& headers = {},
                       std::string_view body = {}) {
  Conn c(port);
  if (!c.ok()) return {};
  c.Send(RequestText(method, target, headers, body));
  return c.Read(method == "HEAD");
}

// The front of an engine in a temporary data directory, serving on
// 127.0.0.1 on a port of its own. `setup` may add test routes before the
// server starts.
struct Front {
  explicit Front(ServerOptions options = {}, std::string frameAncestors = "",
                 const std::function<void(web::Front&, engine::Engine&)>& setup = nullptr,
                 std::string allowedHosts = "") {
    eng = home.open();
    if (!eng) return;
    auto s = web::Front::New(*eng, false, false, frameAncestors, allowedHosts);
    EXPECT_TRUE(s) << (s ? "" : s.error().Text());
    if (!s) return;
    front = std::move(*s);
    if (setup) setup(*front, *eng);
    web::Front* f = front.get();
    http = std::make_unique<Server>(Service{[f](Request& req, Response& res) { f->Serve(req, res); },
                                            [f](const Request& req) { return f->Inline(req); }},
                                    options);
    auto l = http->Listen("127.0.0.1:0");
    EXPECT_TRUE(l) << (l ? "" : l.error().Text());
    port = http->Port();
    serving = std::thread([this] { served = http->Serve(); });
  }
  ~Front() {
    if (http) {
      (void)http->Shutdown(core::Context::Background().WithTimeout(2s));
      if (serving.joinable()) serving.join();
      http.reset();
    }
  }

  // A session cookie ("zq_session=…") for a freshly set password.
  std::string SignIn() {
    auto& a = eng->Auth();
    if (!a.IsConfigured()) {
      EXPECT_TRUE(a.SetPassword("correct horse"));
    }
    auto token = a.Login("test", "correct horse");
    EXPECT_TRUE(token);
    return std::string(kSessionCookie) + "=" + (token ? *token : "");
  }

  engine::testing::EngineHome home;
  std::unique_ptr<engine::Engine> eng;
  std::unique_ptr<web::Front> front;
  std::unique_ptr<Server> http;
  std::thread serving;
  core::Status served;
  int port = 0;
};

// The process log while the object lives.
class LogCapture {
 public:
  LogCapture() {
    core::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_ += line;
    });
  }
  ~LogCapture() { core::SetLogSink(nullptr); }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// A route pattern's path with "{id}" replaced by the id of the record its
// prefix names (servers, jobs, else runs), for tests that walk the table.
inline std::string FilledPath(std::string path, std::int64_t server, std::int64_t job, std::int64_t run) {
  const std::int64_t id = path.starts_with("/api/servers/") ? server : path.starts_with("/api/jobs/") ? job : run;
  if (auto at = path.find("{id}"); at != std::string::npos) path.replace(at, 4, std::to_string(id));
  return path;
}

}  // namespace pelora::web::testing
