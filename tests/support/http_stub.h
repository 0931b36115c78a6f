// A small HTTP/1.1 server on 127.0.0.1 for tests that talk to outside
// products we cannot run here (the BT panel, webhooks, feeds). One thread per
// connection, one request per connection ("Connection: close"), handlers
// chosen by the exact request target, then by the path, then the fallback.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pelora::testutil {

struct HttpRequest {
  std::string method;
  std::string target;                          // path and query as sent
  std::string path;                            // before "?"
  std::string query;                           // after "?", may be empty
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string head;  // the request line and headers as received, with the blank line

  std::string Header(const std::string& lowerName) const;
};

// The accepted connection, for a handler to answer on.
class HttpConn {
 public:
  explicit HttpConn(int fd) : fd_(fd) {}
  // False once the client has gone.
  bool Write(std::string_view data);
  bool Head(int status, std::int64_t contentLength, std::string_view extraHeaders = "");
  bool Reply(int status, std::string_view body);

 private:
  int fd_;
};

class HttpStub {
 public:
  using Handler = std::function<void(const HttpRequest&, HttpConn&)>;

  // Listens at once on a free port; requests without a handler get `fallback`,
  // or 404 when there is none.
  explicit HttpStub(Handler fallback = nullptr);
  ~HttpStub();
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  int Port() const { return port_; }
  std::string Address() const;  // "127.0.0.1:port"
  // True once the stub is being destroyed: long-running handlers stop.
  bool Stopping() const { return stopping_; }

  void On(const std::string& targetOrPath, Handler h);
  void OnReply(const std::string& targetOrPath, int status, std::string body);

  std::vector<HttpRequest> Requests() const;
  int Connections() const { return connections_; }

 private:
  void acceptLoop();
  void serve(int fd);

  Handler fallback_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;  // guards the fields below
  std::map<std::string, Handler> handlers_;
  std::vector<HttpRequest> requests_;
  std::vector<std::thread> workers_;
};

}  // namespace pelora::testutil
