/*
 * Serves scripted HTTP answers over raw loopback sockets: an accept thread gives each connection a
 * worker thread, which reads one request, records it, picks a handler and lets it answer through
 * an HttpConn. The handler table, the request log and the worker list share one mutex, which is
 * free again while a handler runs, so a handler may call On or Requests itself. Destruction waits
 * for the workers, so a long-running handler has to poll Stopping() and return.
 */
#include "http_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace pelora::testutil {

namespace {
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string trim(std::string s) {
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
  s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
  return s;
}
}  // namespace

std::string HttpRequest::Header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? "" : it->second;
}

// send may take just part of the data, so the loop drops what was sent and goes on. MSG_NOSIGNAL
// turns a closed peer into an error return, where SIGPIPE would end the test process.
bool HttpConn::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// contentLength is written as given and not held against what follows, so a handler can announce
// one size and send another. extraHeaders must be whole lines ending in CRLF, since the blank line
// comes right after them.
bool HttpConn::Head(int status, std::int64_t contentLength, std::string_view extraHeaders) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(contentLength) +
                     "\r\nConnection: close\r\n";
  head.append(extraHeaders);
  head += "\r\n";
  return Write(head);
}

bool HttpConn::Reply(int status, std::string_view body) {
  return Head(status, static_cast<std::int64_t>(body.size())) && Write(body);
}

HttpStub::HttpStub(Handler fallback) : fallback_(std::move(fallback)) {
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // addr still has port 0, so bind takes a free one and getsockname writes it back into addr.
  if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_, 16) != 0 ||
      ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("http stub: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

HttpStub::~HttpStub() {
  stopping_ = true;
  // shutdown wakes the blocked accept; close alone would not.
  ::shutdown(listen_, SHUT_RDWR);
  ::close(listen_);
  // Once the acceptor has ended nothing adds workers, so the list taken below is complete.
  acceptor_.join();
  // Joined without the lock: a worker still serving its request takes it to
  // record the request.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

std::string HttpStub::Address() const { return "127.0.0.1:" + std::to_string(port_); }

void HttpStub::On(const std::string& targetOrPath, Handler h) {
  std::lock_guard lock(mu_);
  handlers_[targetOrPath] = std::move(h);
}

void HttpStub::OnReply(const std::string& targetOrPath, int status, std::string body) {
  On(targetOrPath, [status, body = std::move(body)](const HttpRequest&, HttpConn& c) { c.Reply(status, body); });
}

std::vector<HttpRequest> HttpStub::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void HttpStub::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // Counted before anything is read, so a client that leaves early shows in Connections() but
    // not in Requests().
    ++connections_;
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void HttpStub::serve(int fd) {
  std::string in;
  char buf[4096];
  std::size_t headEnd;
  // Searching all the text so far finds a blank line split between two reads.
  while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    in.append(buf, static_cast<std::size_t>(n));
  }
  HttpRequest req;
  req.head = in.substr(0, headEnd + 4);
  const std::string lines = in.substr(0, headEnd);
  std::size_t lineEnd = lines.find("\r\n");
  std::string first = lines.substr(0, lineEnd);
  auto sp1 = first.find(' ');
  auto sp2 = first.find(' ', sp1 + 1);
  req.method = first.substr(0, sp1);
  // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
  // 4.
  req.target = sp1 == std::string::npos ? "" : first.substr(sp1 + 1, sp2 - sp1 - 1);
  for (std::size_t pos = lineEnd; pos != std::string::npos && pos < lines.size();) {
    std::size_t start = pos + 2;
    std::size_t end = lines.find("\r\n", start);
    std::string line = lines.substr(start, end == std::string::npos ? std::string::npos : end - start);
    auto colon = line.find(':');
    // Split at the first colon, so a port in a Host value survives; a repeated name keeps its last
    // value.
    if (colon != std::string::npos) req.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
    pos = end;
  }
  std::size_t length = 0;
  if (auto cl = req.Header("content-length"); !cl.empty()) length = std::stoul(cl);
  req.body = in.substr(headEnd + 4);
  while (req.body.size() < length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    req.body.append(buf, static_cast<std::size_t>(n));
  }
  auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);

  Handler h;
  {
    std::lock_guard lock(mu_);
    // Recorded before the handler runs, so a client that has its answer finds the request in
    // Requests().
    requests_.push_back(req);
    auto it = handlers_.find(req.target);
    if (it == handlers_.end()) it = handlers_.find(req.path);
    // A copy, since On may replace the entry once the lock is gone.
    h = it != handlers_.end() ? it->second : fallback_;
  }
  HttpConn conn(fd);
  if (h) {
    h(req, conn);
  } else {
    conn.Reply(404, "not found");
  }
}

}  // namespace pelora::testutil
