// g++ 12 needs <utility> ahead of Asio's coroutine support headers.
#include "web/server.h"

#include <netdb.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/strings.h"

namespace pelora::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

// Blocking handlers run here: threads start on demand up to `max` and stay
// until the pool stops.
class WorkerPool {
 public:
  explicit WorkerPool(int max) : max_(static_cast<std::size_t>(std::max(1, max))) {}
  ~WorkerPool() { Stop(); }

  void Submit(std::function<void()> fn) {
    std::unique_lock lock(mu_);
    if (stopped_) return;
    queue_.push_back(std::move(fn));
    if (idle_ < queue_.size() && threads_.size() < max_) {
      threads_.emplace_back([this] { loop(); });
    } else {
      cv_.notify_one();
    }
  }

  // Drops what has not started and joins every thread.
  void Stop() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      dropped.swap(queue_);
    }
    cv_.notify_all();
    dropped.clear();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      while (queue_.empty() && !stopped_) {
        ++idle_;
        cv_.wait(lock);
        --idle_;
      }
      if (stopped_) return;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
    }
  }

  const std::size_t max_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopped_ = false;
};

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm gmt{};
  gmtime_r(&now, &gmt);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &gmt);
  return std::string(buf, n);
}

std::string formatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

void appendHeader(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  // A line break in a value would start a header of the value's choosing.
  for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  out.append("\r\n");
}

std::string_view sv(beast::string_view s) { return std::string_view(s.data(), s.size()); }

std::string eventFrame(const engine::Event& e) {
  std::string f = "event: " + e.Type + "\ndata: ";
  f += e.Data ? *e.Data : std::string("null");
  f += "\n\n";
  return f;
}

std::int64_t steadyTicks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// What the accept path may read of a connection from another thread: its
// client's address and what it is doing, to choose the connection to close
// when a limit is reached.
struct Slot {
  enum Phase : int {
    kWaiting,  // for a request's header or body
    kIdle,     // keep-alive between requests
    kBusy,     // a handler, an answer, a stream or the close
    kEvicted,  // chosen to be closed; stays so
  };
  explicit Slot(std::string h) : host(std::move(h)) {}

  // Enters `p` unless the connection was chosen to be closed.
  void Enter(Phase p) {
    int cur = phase.load();
    while (cur != kEvicted && !phase.compare_exchange_weak(cur, p)) {
    }
    if (cur != kEvicted) since.store(steadyTicks());
  }

  const std::string host;
  std::atomic<int> phase{kWaiting};
  std::atomic<std::int64_t> since{steadyTicks()};  // when the phase began
};

constexpr std::string_view kTooManyConnections =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nRetry-After: 1\r\n"
    "Connection: close\r\nContent-Length: 40\r\n\r\n连接数已达上限，请稍后再试\n";

}  // namespace

class Session;

struct HttpServer::Impl {
  Impl(Service s, ServerOptions o) : service(std::move(s)), opts(o), pool(o.maxWorkers) {}

  void accept();
  core::Status shutdown(const core::Context& deadline);
  // Makes room for a connection from `host`; false when nothing can be
  // closed for it. Takes mu.
  bool admit(const std::string& host, const std::shared_ptr<Session>& session, const std::shared_ptr<Slot>& slot);
  // Chooses and marks the connection to close (of `host` when given): the
  // longest idle, else the one waiting longest for its request; adds it to
  // `victims` (to be closed once mu is released). False when there is none.
  // Called with mu held.
  bool evictLocked(const std::string* host, std::vector<std::weak_ptr<Session>>& victims);
  void logLimit(std::string_view what, const std::string& host);

  const Service service;
  const ServerOptions opts;
  WorkerPool pool;
  std::atomic<bool> shuttingDown{false};
  std::string address;  // the bound address, set by Listen
  int port = 0;

  std::atomic<std::size_t> bodyBytes{0};  // counted bytes of bodies still arriving
  std::atomic<std::int64_t> lastLimitLog{0};

  struct Entry {
    std::weak_ptr<Session> session;
    std::shared_ptr<Slot> slot;
  };
  std::mutex mu;  // guards everything down to acceptError
  std::condition_variable cv;
  std::map<Session*, Entry> sessions;
  // Connections not chosen to be closed, in all and by client address.
  std::size_t live = 0;
  std::map<std::string, std::size_t, std::less<>> perClient;
  int serving = 0;
  std::optional<core::Error> acceptError;

  // Declared last so it is destroyed first: the handlers it still holds own
  // sessions, whose destructors reach the members above.
  asio::io_context ioc{std::max(1, opts.ioThreads)};
  // The listener's own strand: with two I/O threads, an accept's completion
  // and the shutdown's close must not run at once.
  Strand acceptStrand{asio::make_strand(ioc)};
  tcp::acceptor acceptor{acceptStrand};
  asio::steady_timer acceptRetry{acceptStrand};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
};

// One connection. Every member is touched only on the session's strand,
// except where noted; the session keeps itself alive through the handlers it
// has pending.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(HttpServer::Impl& srv, Strand strand, tcp::socket socket, std::shared_ptr<Slot> slot)
      : srv_(srv), strand_(std::move(strand)), socket_(std::move(socket)), timer_(strand_), slot_(std::move(slot)) {}

  ~Session() {
    releaseBody();
    std::lock_guard lock(srv_.mu);
    if (srv_.sessions.erase(this) > 0 && slot_->phase.load() != Slot::kEvicted) {
      --srv_.live;
      auto it = srv_.perClient.find(slot_->host);
      if (it != srv_.perClient.end() && --it->second == 0) srv_.perClient.erase(it);
    }
    srv_.cv.notify_all();
  }

  const Strand& strand() const { return strand_; }

  void start() {
    boost::system::error_code ec;
    auto peer = socket_.remote_endpoint(ec);
    remote_ = ec ? std::string() : formatEndpoint(peer);
    socket_.set_option(tcp::no_delay(true), ec);
    socket_.native_non_blocking(true, ec);
    if (srv_.shuttingDown) return close();
    armTimer(srv_.opts.headerTimeout);
    readHeader();
  }

  // Past every limit with nothing to close: a short answer without reading
  // the request, then the connection ends. Runs before start, on the
  // accept path; the session was never registered.
  void refuse() {
    state_ = State::kClosed;
    (void)::send(socket_.native_handle(), kTooManyConnections.data(), kTooManyConnections.size(),
                 MSG_DONTWAIT | MSG_NOSIGNAL);
    boost::system::error_code ec;
    socket_.close(ec);
  }

  // The server is shutting down: drop the connection unless a request is
  // under way (that one finishes, then the connection closes).
  void onShutdown() {
    switch (state_) {
      case State::kIdle:
      case State::kStreaming:
        close();
        break;
      case State::kHeader:
        if (buffer_.size() == 0 && (!parser_ || !parser_->got_some())) close();
        break;
      default:
        break;
    }
  }

  void close() {
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    slot_->Enter(Slot::kBusy);
    releaseBody();
    cancelTimer();
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    endResponse();
  }

 private:
  enum class State { kHeader, kBody, kHandling, kWriting, kStreaming, kIdle, kLinger, kClosed };

  // ---- Timer: the header and idle limits, the ping of a stream ----

  void armTimer(std::chrono::milliseconds d) {
    auto gen = ++timerGen_;
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this(), gen](boost::system::error_code ec) {
      if (ec || gen != self->timerGen_ || self->state_ == State::kClosed) return;
      self->onTimer();
    });
  }

  void cancelTimer() {
    ++timerGen_;
    timer_.cancel();
  }

  void onTimer() {
    if (state_ == State::kStreaming) {
      if (!writing_) {
        appendStream(": ping\n\n");
        flushStream();
      }
      armTimer(srv_.opts.pingInterval);
      return;
    }
    // A body too slow is told so; a header too slow, an idle connection or
    // the end of a linger just ends.
    if (state_ == State::kBody) return replyAndClose(408, "408 Request Timeout");
    close();
  }

  // ---- Reading a request ----

  void readHeader() {
    state_ = State::kHeader;
    slot_->Enter(Slot::kWaiting);
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_.opts.headerLimit));
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    http::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](boost::system::error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(boost::system::error_code ec) {
    if (state_ == State::kClosed) return;
    if (ec) {
      if (ec == http::error::header_limit) return replyAndClose(431, "431 Request Header Fields Too Large");
      if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        return replyAndClose(400, "400 Bad Request");
      }
      return close();
    }
    cancelTimer();
    auto& msg = parser_->get();
    if (parser_->is_done()) return dispatch();
    // The body gets a time of its own, so a client that sends its header
    // and then a byte now and then cannot hold the connection for ever.
    armTimer(srv_.opts.bodyTimeout);
    // A declared length is counted before any of it is read: a body that
    // would not fit is refused before it takes memory.
    if (auto declared = parser_->content_length();
        declared && !countBody(static_cast<std::size_t>(std::min<std::uint64_t>(*declared, Request::kMaxBody + 1)))) {
      logBusy("未完成的请求内容已占满内存上限");
      return replyAndClose(503, "503 Service Unavailable");
    }
    auto expect = msg[http::field::expect];
    if (msg.version() >= 11 && HeaderNameEquals(sv(expect), "100-continue")) {
      continue_ = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(continue_),
                        [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                          if (self->state_ == State::kClosed) return;
                          if (ec) return self->close();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    state_ = State::kBody;
    http::async_read_some(socket_, buffer_, *parser_,
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                            if (self->state_ == State::kClosed) return;
                            if (ec) return self->close();
                            auto& body = self->parser_->get().body();
                            if (!self->countBody(std::min(body.size(), Request::kMaxBody + 1))) {
                              self->logBusy("未完成的请求内容已占满内存上限");
                              return self->replyAndClose(503, "503 Service Unavailable");
                            }
                            if (body.size() > Request::kMaxBody) {
                              body.resize(Request::kMaxBody + 1);
                              self->truncated_ = true;
                              return self->dispatch();
                            }
                            if (self->parser_->is_done()) return self->dispatch();
                            self->readBody();
                          });
  }

  void dispatch() {
    state_ = State::kHandling;
    slot_->Enter(Slot::kBusy);
    releaseBody();  // handed over whole: no longer "still arriving"
    auto& msg = parser_->get();
    auto req = std::make_shared<Request>(core::Context::Background());
    req->method = std::string(sv(msg.method_string()));
    req->target = std::string(sv(msg.target()));
    if (!SplitTarget(req->target, req->path, req->rawQuery)) return replyAndClose(400, "400 Bad Request");
    req->headers.reserve(16);
    for (const auto& f : msg) req->headers.push_back({std::string(sv(f.name_string())), std::string(sv(f.value()))});
    req->body = std::move(msg.body());
    req->bodyTruncated = truncated_;
    req->remoteAddr = remote_;
    ctx_ = req->ctx;
    head_ = req->method == "HEAD";
    version_ = msg.version();
    keepAlive_ = msg.keep_alive() && !truncated_;
    parser_.reset();

    if (srv_.service.inlineOK && srv_.service.inlineOK(*req)) {
      Response res;
      req->mayDefer = true;
      bool ok = run(*req, res, remote_);
      if (!ok || !res.defer) return respond(std::move(res), ok);
      req->mayDefer = false;
    }
    watchClient();
    srv_.pool.Submit([self = shared_from_this(), req = std::move(req)] {
      auto res = std::make_shared<Response>();
      bool ok = self->run(*req, *res, self->remote_);
      asio::post(self->strand_, [self, res, ok] {
        if (self->state_ == State::kClosed) {
          if (res->afterSend) res->afterSend();
          return;
        }
        self->stopWatching();
        self->respond(std::move(*res), ok);
      });
    });
  }

  // Runs the service; false when it threw (the connection is then dropped
  // without an answer, as the server does for a handler that panics).
  bool run(Request& req, Response& res, const std::string& remote) const {
    try {
      srv_.service.serve(req, res);
      return true;
    } catch (const std::exception& e) {
      core::Logf("http: panic serving {}: {}", remote, e.what());
    } catch (...) {
      core::Logf("http: panic serving {}: unknown exception", remote);
    }
    return false;
  }

  // ---- Noticing a client that leaves while its handler runs ----

  void watchClient() {
    watching_ = true;
    auto gen = ++watchGen_;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), gen](boost::system::error_code ec) {
      if (ec || gen != self->watchGen_ || self->state_ == State::kClosed) return;
      char c;
      ssize_t n = ::recv(self->socket_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) {
        // The client sent more (the next request, or a body we left
        // unread): it is still there, and its bytes wait their turn.
        self->watching_ = false;
        return;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return self->watchClient();
      self->watching_ = false;
      self->ctx_.Cancel();
    });
  }

  void stopWatching() {
    if (!watching_) return;
    watching_ = false;
    ++watchGen_;
    boost::system::error_code ec;
    socket_.cancel(ec);
  }

  // ---- Writing the answer ----

  void respond(Response res, bool ok) {
    if (!ok) {
      afterSend_ = std::move(res.afterSend);
      return close();
    }
    afterSend_ = std::move(res.afterSend);
    const int status = res.status;
    closeAfter_ = !keepAlive_ || srv_.shuttingDown || core::ToLower(res.Get("Connection")) == "close";
    const bool bodyAllowed = !(status < 200 || status == 204 || status == 304);
    const bool stream = res.events && status == 200 && !head_;
    if (res.events && !stream) res.events.reset();
    if (stream && version_ < 11) closeAfter_ = true;

    std::string out;
    out.reserve(512);
    out += "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    out += sv(http::obsolete_reason(static_cast<http::status>(status)));
    out += "\r\n";
    std::string declaredLength;
    bool hasType = false;
    for (const auto& h : res.headers) {
      if (HeaderNameEquals(h.name, "Content-Length")) {
        declaredLength = h.value;
        continue;
      }
      if (HeaderNameEquals(h.name, "Transfer-Encoding") || HeaderNameEquals(h.name, "Connection") ||
          HeaderNameEquals(h.name, "Date")) {
        continue;
      }
      if (HeaderNameEquals(h.name, "Content-Type")) {
        if (status == 304) continue;
        hasType = true;
      }
      appendHeader(out, h.name, h.value);
    }
    appendHeader(out, "Date", httpDate());

    std::string body;
    const bool hasBody = !res.body.empty();
    if (bodyAllowed) {
      if (stream) {
        if (!closeAfter_) appendHeader(out, "Transfer-Encoding", "chunked");
      } else if (res.file) {
        appendHeader(out, "Content-Length", std::to_string(std::max<std::int64_t>(0, res.file->length)));
      } else {
        if (head_) {
          if (!declaredLength.empty()) {
            appendHeader(out, "Content-Length", declaredLength);
          } else if (hasBody) {
            appendHeader(out, "Content-Length", std::to_string(res.body.size()));
          }
        } else {
          appendHeader(out, "Content-Length", std::to_string(res.body.size()));
          body = std::move(res.body);
        }
        if (!hasType && hasBody) appendHeader(out, "Content-Type", "text/plain; charset=utf-8");
      }
    }
    if (closeAfter_) {
      appendHeader(out, "Connection", "close");
    } else if (version_ < 11) {
      appendHeader(out, "Connection", "keep-alive");
    }
    out += "\r\n";

    if (stream) return startStream(std::move(out), *res.events);
    if (res.file && bodyAllowed && !head_) {
      file_ = std::move(res.file);
      fileOffset_ = file_->offset;
      fileLeft_ = std::max<std::int64_t>(0, file_->length);
    }
    out_ = std::move(out);
    body_ = std::move(body);
    state_ = State::kWriting;
    std::array<asio::const_buffer, 2> bufs{asio::buffer(out_), asio::buffer(body_)};
    asio::async_write(socket_, bufs, [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
      if (self->state_ == State::kClosed) return;
      if (ec) return self->close();
      if (self->file_) return self->sendFile();
      self->finished();
    });
  }

  // Streams the file with sendfile: the kernel copies as fast as the
  // client's window allows; a full socket waits for room.
  void sendFile() {
    std::int64_t budget = 16 << 20;  // then let other connections have the thread
    while (fileLeft_ > 0 && budget > 0) {
      off_t off = static_cast<off_t>(fileOffset_);
      std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(fileLeft_, 1 << 20));
      ssize_t n = ::sendfile(socket_.native_handle(), file_->fd, &off, want);
      if (n > 0) {
        fileOffset_ += n;
        fileLeft_ -= n;
        budget -= n;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](boost::system::error_code ec) {
          if (self->state_ == State::kClosed) return;
          if (ec) return self->close();
          self->sendFile();
        });
        return;
      }
      // The file ended early or the client went: the response cannot be
      // completed, so the connection ends.
      return close();
    }
    if (fileLeft_ > 0) {
      asio::post(strand_, [self = shared_from_this()] {
        if (self->state_ != State::kClosed) self->sendFile();
      });
      return;
    }
    finished();
  }

  void finished() {
    file_.reset();
    out_.clear();
    body_.clear();
    endResponse();
    if (closeAfter_ || srv_.shuttingDown) return lingerClose();
    waitNextRequest();
  }

  // The answer is out (or the connection ended): the request's context ends
  // as the handler's would, and whoever waited for the end hears of it.
  void endResponse() {
    ctx_.Cancel();
    if (sub_) {
      sub_->Unsubscribe();
      sub_.reset();
    }
    file_.reset();
    if (afterSend_) {
      auto fn = std::move(afterSend_);
      afterSend_ = nullptr;
      fn();
    }
  }

  void waitNextRequest() {
    truncated_ = false;
    if (buffer_.size() > 0) {
      armTimer(srv_.opts.headerTimeout);
      return readHeader();
    }
    state_ = State::kIdle;
    slot_->Enter(Slot::kIdle);
    armTimer(srv_.opts.idleTimeout);
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
      if (self->state_ != State::kIdle) return;
      if (ec) return self->close();
      self->armTimer(self->srv_.opts.headerTimeout);
      self->readHeader();
    });
  }

  // Closing right after an answer while the client still sends (a body we
  // did not read) would reset the connection and could lose the answer:
  // stop sending, read and drop what comes for a moment, then close.
  void lingerClose() {
    state_ = State::kLinger;
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    armTimer(std::chrono::milliseconds(500));
    drain();
  }

  void drain() {
    discard_.resize(16 * 1024);
    socket_.async_read_some(asio::buffer(discard_),
                            [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                              if (self->state_ != State::kLinger) return;
                              if (ec) return self->close();
                              self->drain();
                            });
  }

  void replyAndClose(int status, std::string_view text) {
    state_ = State::kWriting;
    slot_->Enter(Slot::kBusy);
    releaseBody();
    cancelTimer();
    out_ = "HTTP/1.1 " + std::to_string(status) + " " +
           std::string(sv(http::obsolete_reason(static_cast<http::status>(status)))) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + std::string(text);
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                        if (self->state_ == State::kClosed) return;
                        if (ec) return self->close();
                        self->lingerClose();
                      });
  }

  // ---- The budget of bodies still arriving ----

  // Counts this connection's body at `size` bytes against the server's
  // budget; false when it does not fit. A small body is not counted.
  bool countBody(std::size_t size) {
    if (size <= srv_.opts.bodyAllowance || size <= bodyHeld_) return true;
    const std::size_t add = size - bodyHeld_;
    std::size_t cur = srv_.bodyBytes.load();
    do {
      if (cur + add > srv_.opts.maxPendingBodyBytes) return false;
    } while (!srv_.bodyBytes.compare_exchange_weak(cur, cur + add));
    bodyHeld_ = size;
    return true;
  }

  void releaseBody() {
    if (bodyHeld_ == 0) return;
    srv_.bodyBytes -= bodyHeld_;
    bodyHeld_ = 0;
  }

  void logBusy(std::string_view what) { srv_.logLimit(what, slot_->host); }

  // ---- The live event stream ----

  void startStream(std::string head, const EventStreamBody& events) {
    state_ = State::kStreaming;
    chunked_ = !closeAfter_;
    outq_ = std::move(head);
    // Subscribe before the first frame goes out, so nothing published from
    // here on is missed; the wake only schedules a read on the strand.
    if (events.subscribe) {
      auto pending = std::make_shared<std::atomic<bool>>(false);
      std::weak_ptr<Session> weak = shared_from_this();
      sub_ = events.subscribe([strand = strand_, weak, pending] {
        if (pending->exchange(true)) return;
        asio::post(strand, [weak, pending] {
          pending->store(false);
          if (auto self = weak.lock()) self->pumpStream();
        });
      });
    }
    appendStream(events.first);
    armTimer(srv_.opts.pingInterval);
    watchStream();
    pumpStream();
  }

  void appendStream(std::string_view text) {
    if (text.empty()) return;
    if (chunked_) {
      outq_ += fmt::format("{:x}\r\n", text.size());
      outq_ += text;
      outq_ += "\r\n";
    } else {
      outq_ += text;
    }
  }

  // Takes what the subscription holds and writes it. While a write is under
  // way events stay in the subscription's own bounded queue, so a reader
  // that does not keep up loses events instead of growing this one.
  void pumpStream() {
    if (state_ != State::kStreaming || writing_) return;
    if (sub_) {
      while (auto e = sub_->TryPop()) appendStream(eventFrame(*e));
    }
    flushStream();
  }

  void flushStream() {
    if (writing_ || outq_.empty()) return;
    writing_ = true;
    sending_.swap(outq_);
    outq_.clear();
    asio::async_write(socket_, asio::buffer(sending_),
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                        self->writing_ = false;
                        self->sending_.clear();
                        if (self->state_ != State::kStreaming) return;
                        if (ec) return self->close();
                        self->pumpStream();
                      });
  }

  // A stream's client sends nothing; end of file or an error means it left.
  void watchStream() {
    discard_.resize(4096);
    socket_.async_read_some(asio::buffer(discard_),
                            [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                              if (self->state_ != State::kStreaming) return;
                              if (ec) return self->close();
                              self->watchStream();
                            });
  }

  HttpServer::Impl& srv_;
  const Strand strand_;  // immutable: may be read from a worker thread
  tcp::socket socket_;
  asio::steady_timer timer_;
  const std::shared_ptr<Slot> slot_;  // shared with the accept path
  std::size_t bodyHeld_ = 0;          // counted in srv_.bodyBytes
  std::uint64_t timerGen_ = 0;
  std::uint64_t watchGen_ = 0;
  bool watching_ = false;
  State state_ = State::kHeader;
  std::string remote_;  // immutable after start

  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool truncated_ = false;
  std::string continue_;

  // The request being answered.
  core::Context ctx_ = core::Context::Background();
  bool head_ = false;
  bool keepAlive_ = false;
  bool closeAfter_ = false;
  unsigned version_ = 11;
  std::function<void()> afterSend_;
  std::string out_, body_;
  std::shared_ptr<FileBody> file_;
  std::int64_t fileOffset_ = 0, fileLeft_ = 0;
  std::string discard_;

  // The event stream.
  std::shared_ptr<engine::Subscription> sub_;
  bool chunked_ = false;
  bool writing_ = false;
  std::string outq_, sending_;
};

// ---- The server ----

void HttpServer::Impl::accept() {
  auto strand = asio::make_strand(ioc);
  acceptor.async_accept(strand, [this, strand](boost::system::error_code ec, tcp::socket socket) {
    if (shuttingDown) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      // Out of descriptors or memory for a moment: wait and try again, as
      // a server must not end for a burst of connections.
      int e = ec.value();
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == ECONNABORTED || e == EINTR || e == EPROTO) {
        acceptRetry.expires_after(std::chrono::milliseconds(50));
        acceptRetry.async_wait([this](boost::system::error_code ec2) {
          if (!ec2 && !shuttingDown) accept();
        });
        return;
      }
      {
        std::lock_guard lock(mu);
        acceptError = core::Errorf("accept tcp {}: {}", address, core::FromErrno(e).Text());
      }
      ioc.stop();
      return;
    }
    boost::system::error_code peerError;
    auto peer = socket.remote_endpoint(peerError);
    std::string host;
    if (!peerError) {
      auto addr = peer.address();
      if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
      host = addr.to_string();
    }
    auto slot = std::make_shared<Slot>(host);
    auto session = std::make_shared<Session>(*this, strand, std::move(socket), slot);
    if (!admit(host, session, slot)) {
      logLimit("连接数已达上限，拒绝了新连接", host);
      session->refuse();
    } else {
      asio::dispatch(session->strand(), [session] { session->start(); });
    }
    accept();
  });
}

bool HttpServer::Impl::admit(const std::string& host, const std::shared_ptr<Session>& session,
                             const std::shared_ptr<Slot>& slot) {
  std::vector<std::weak_ptr<Session>> victims;
  bool ok = true;
  {
    std::lock_guard lock(mu);
    auto it = perClient.find(host);
    if (it != perClient.end() && it->second >= opts.maxConnectionsPerClient) {
      ok = evictLocked(&host, victims);
    }
    if (ok && live >= opts.maxConnections) ok = evictLocked(nullptr, victims);
    if (ok) {
      sessions.emplace(session.get(), Entry{session, slot});
      ++live;
      ++perClient[host];
    }
  }
  for (auto& weak : victims) {
    if (auto v = weak.lock()) asio::post(v->strand(), [v] { v->close(); });
  }
  return ok;
}

bool HttpServer::Impl::evictLocked(const std::string* host, std::vector<std::weak_ptr<Session>>& victims) {
  for (;;) {
    const Entry* idle = nullptr;
    const Entry* waiting = nullptr;
    std::int64_t idleSince = 0, waitingSince = 0;
    for (const auto& [ptr, e] : sessions) {
      if (host && e.slot->host != *host) continue;
      const int phase = e.slot->phase.load();
      const std::int64_t since = e.slot->since.load();
      if (phase == Slot::kIdle && (!idle || since < idleSince)) {
        idle = &e;
        idleSince = since;
      } else if (phase == Slot::kWaiting && (!waiting || since < waitingSince)) {
        waiting = &e;
        waitingSince = since;
      }
    }
    const Entry* victim = idle ? idle : waiting;
    if (!victim) return false;
    int expected = idle ? Slot::kIdle : Slot::kWaiting;
    // The connection may have moved on since it was read; look again then.
    if (!victim->slot->phase.compare_exchange_strong(expected, Slot::kEvicted)) continue;
    if (!idle) logLimit("连接数已达上限，关闭了一个迟迟未发完请求的连接", victim->slot->host);
    --live;
    auto it = perClient.find(victim->slot->host);
    if (it != perClient.end() && --it->second == 0) perClient.erase(it);
    victims.push_back(victim->session);
    return true;
  }
}

void HttpServer::Impl::logLimit(std::string_view what, const std::string& host) {
  // One line a minute: a flood must not become a flood of log lines.
  const std::int64_t now = steadyTicks();
  std::int64_t last = lastLimitLog.load();
  if (last != 0 && now - last < std::chrono::nanoseconds(std::chrono::minutes(1)).count()) return;
  if (!lastLimitLog.compare_exchange_strong(last, now)) return;
  core::Logf("http: {}（客户端 {}）", what, host.empty() ? "未知" : host);
}

core::Status HttpServer::Impl::shutdown(const core::Context& deadline) {
  shuttingDown = true;
  asio::post(acceptStrand, [this] {
    boost::system::error_code ec;
    acceptor.close(ec);
    acceptRetry.cancel();
  });
  auto snapshot = [this] {
    std::vector<std::shared_ptr<Session>> out;
    std::lock_guard lock(mu);
    for (auto& [ptr, e] : sessions) {
      if (auto s = e.session.lock()) out.push_back(std::move(s));
    }
    return out;
  };
  for (auto& s : snapshot()) asio::post(s->strand(), [s] { s->onShutdown(); });

  bool left = false;
  {
    std::unique_lock lock(mu);
    while (!sessions.empty() && !deadline.Done()) cv.wait_for(lock, std::chrono::milliseconds(20));
    left = !sessions.empty();
  }
  if (left) {
    for (auto& s : snapshot()) asio::post(s->strand(), [s] { s->close(); });
  }
  work.reset();
  asio::post(ioc, [this] { ioc.stop(); });
  if (left) return core::Fail(deadline.ErrOrCanceled());
  return {};
}

HttpServer::HttpServer(Service service, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(service), options)) {
  // A download's sendfile to a client that left must fail with EPIPE, not
  // end the process.
  std::signal(SIGPIPE, SIG_IGN);
}

HttpServer::~HttpServer() {
  if (!impl_->shuttingDown) (void)Shutdown(core::Context::Background().WithTimeout(std::chrono::seconds(0)));
  impl_->pool.Stop();
  impl_->ioc.stop();
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->serving == 0; });
}

core::Status HttpServer::Listen(std::string_view address) {
  auto& impl = *impl_;
  const std::string addr(address);
  std::string host, port;
  if (address.starts_with('[')) {
    std::size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return core::Fail(core::Errorf("listen tcp: address {}: missing port in address", addr));
    }
    host = std::string(address.substr(1, close - 1));
    port = std::string(address.substr(close + 2));
  } else {
    std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      return core::Fail(core::Errorf("listen tcp: address {}: missing port in address", addr));
    }
    host = std::string(address.substr(0, colon));
    port = std::string(address.substr(colon + 1));
    if (host.find(':') != std::string::npos) {
      return core::Fail(core::Errorf("listen tcp: address {}: too many colons in address", addr));
    }
  }
  std::uint16_t portNumber = 0;
  if (!port.empty()) {
    auto n = core::ParseInt(port);
    if (n && *n >= 0 && *n <= 65535) {
      portNumber = static_cast<std::uint16_t>(*n);
    } else if (servent* se = ::getservbyname(port.c_str(), "tcp")) {
      portNumber = ntohs(static_cast<std::uint16_t>(se->s_port));
    } else {
      return core::Fail(core::Errorf("listen tcp: lookup tcp/{}: unknown port", port));
    }
  }

  std::vector<tcp::endpoint> candidates;
  const bool wildcard = host.empty() || host == "0.0.0.0" || host == "::";
  boost::system::error_code ec;
  if (wildcard) {
    // Every interface, IPv4 and IPv6 together where the system has IPv6.
    candidates.emplace_back(tcp::v6(), portNumber);
    candidates.emplace_back(tcp::v4(), portNumber);
  } else if (auto ip = asio::ip::make_address(host, ec); !ec) {
    candidates.emplace_back(ip, portNumber);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
      return core::Fail(core::Errorf("listen tcp: lookup {}: {}", host, ::gai_strerror(rc)));
    }
    std::optional<asio::ip::address> v4, any;
    for (addrinfo* p = res; p; p = p->ai_next) {
      asio::ip::address a;
      if (p->ai_family == AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(p->ai_addr);
        a = asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
        if (!v4) v4 = a;
      } else if (p->ai_family == AF_INET6) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(p->ai_addr);
        asio::ip::address_v6::bytes_type b;
        std::copy(sin6->sin6_addr.s6_addr, sin6->sin6_addr.s6_addr + 16, b.begin());
        a = asio::ip::address_v6(b);
      } else {
        continue;
      }
      if (!any) any = a;
    }
    ::freeaddrinfo(res);
    if (!any) return core::Fail(core::Errorf("listen tcp: lookup {}: no such host", host));
    candidates.emplace_back(v4 ? *v4 : *any, portNumber);
  }

  core::Error last;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& ep = candidates[i];
    boost::system::error_code e;
    tcp::acceptor acc(impl.acceptStrand);
    acc.open(ep.protocol(), e);
    if (e) {
      last = core::Errorf("listen tcp {}: socket: {}", addr, core::FromErrno(e.value()).Text());
      continue;  // no IPv6 here: the IPv4 wildcard follows
    }
    acc.set_option(tcp::acceptor::reuse_address(true), e);
    if (wildcard && ep.address().is_v6()) acc.set_option(asio::ip::v6_only(false), e);
    acc.bind(ep, e);
    if (e) {
      last = core::Errorf("listen tcp {}: bind: {}", addr, core::FromErrno(e.value()).Text());
      if (wildcard && ep.address().is_v6() && e.value() == EADDRNOTAVAIL) continue;
      return core::Fail(last);
    }
    acc.listen(asio::socket_base::max_listen_connections, e);
    if (e) return core::Fail(core::Errorf("listen tcp {}: listen: {}", addr, core::FromErrno(e.value()).Text()));
    auto local = acc.local_endpoint(e);
    impl.acceptor = std::move(acc);
    impl.port = local.port();
    impl.address = formatEndpoint(local);
    return {};
  }
  return core::Fail(last);
}

std::string HttpServer::Address() const { return impl_->address; }
int HttpServer::Port() const { return impl_->port; }

core::Status HttpServer::Serve() {
  auto& impl = *impl_;
  {
    std::lock_guard lock(impl.mu);
    if (impl.shuttingDown) return core::Fail(ErrServerClosed);
    if (!impl.acceptor.is_open()) return core::Fail(core::Error("http: Serve called before Listen"));
    ++impl.serving;
  }
  impl.work.emplace(impl.ioc.get_executor());
  asio::post(impl.acceptStrand, [&impl] {
    if (!impl.shuttingDown) impl.accept();
  });
  std::vector<std::thread> extra;
  for (int i = 1; i < impl.opts.ioThreads; ++i) extra.emplace_back([&impl] { impl.ioc.run(); });
  impl.ioc.run();
  for (auto& t : extra) t.join();
  std::lock_guard lock(impl.mu);
  --impl.serving;
  impl.cv.notify_all();
  if (impl.acceptError) return core::Fail(*impl.acceptError);
  return core::Fail(ErrServerClosed);
}

core::Status HttpServer::Shutdown(const core::Context& deadline) { return impl_->shutdown(deadline); }

std::size_t HttpServer::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions.size();
}

}  // namespace pelora::web
