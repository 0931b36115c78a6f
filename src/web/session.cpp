// One connection of the HTTP server: reading requests with Beast's parser,
// running the handler (inline or on the worker pool), writing the answer, a
// download with sendfile, a live event stream, and the connection's time
// limits. The listener and the limits across connections are in server.cpp.

// g++ 12 needs <utility> ahead of Asio's coroutine support headers.
#include <utility>

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "core/log.h"
#include "core/strings.h"
#include "web/server_impl.h"

namespace pelora::web::detail {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm gmt{};
  gmtime_r(&now, &gmt);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &gmt);
  return std::string(buf, n);
}

void appendHeader(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  // A line break in a value would start a header of the value's choosing.
  for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  out.append("\r\n");
}

std::string_view sv(beast::string_view s) { return std::string_view(s.data(), s.size()); }

constexpr std::string_view kTooManyConnections =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nRetry-After: 1\r\n"
    "Connection: close\r\nContent-Length: 40\r\n\r\n连接数已达上限，请稍后再试\n";

// One connection. Every member is touched only on the session's strand,
// except where noted; the session keeps itself alive through the handlers it
// has pending.
class Session final : public Connection, public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl& srv, Strand strand, tcp::socket socket, std::shared_ptr<Slot> slot, std::string remote)
      : srv_(srv),
        strand_(std::move(strand)),
        socket_(std::move(socket)),
        timer_(strand_),
        slot_(std::move(slot)),
        remote_(std::move(remote)) {}

  ~Session() {
    releaseBody();
    std::lock_guard lock(srv_.mu);
    if (srv_.sessions.erase(this) > 0 && slot_->phase.load() != Slot::kEvicted) srv_.uncountLocked(slot_->host);
    srv_.cv.notify_all();
  }

  const Strand& strand() const override { return strand_; }

  void start() override {
    boost::system::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    socket_.native_non_blocking(true, ec);
    if (srv_.shuttingDown) return close();
    armTimer(srv_.opts.headerTimeout);
    readHeader();
  }

  void refuse() override {
    state_ = State::kClosed;
    (void)::send(socket_.native_handle(), kTooManyConnections.data(), kTooManyConnections.size(),
                 MSG_DONTWAIT | MSG_NOSIGNAL);
    boost::system::error_code ec;
    socket_.close(ec);
  }

  void onShutdown() override {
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

  void close() override {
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
      return refuseBody();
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
                              return self->refuseBody();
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

    if (stream) return startStream(std::move(out), std::move(res.events));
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
    if (source_) {
      source_->Close();
      source_.reset();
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

  // A body that does not fit the budget: the client is told to come back.
  void refuseBody() {
    srv_.logLimit("未完成的请求内容已占满内存上限", slot_->host);
    replyAndClose(503, "503 Service Unavailable");
  }

  // ---- The live event stream ----

  void startStream(std::string head, std::shared_ptr<FrameSource> source) {
    state_ = State::kStreaming;
    chunked_ = !closeAfter_;
    outq_ = std::move(head);
    // Started before the first frame goes out, so nothing published from
    // here on is missed; a wake only schedules a read on the strand, and
    // wakes that come while one is scheduled add nothing to it.
    source_ = std::move(source);
    auto pending = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<Session> weak = shared_from_this();
    source_->Start([strand = strand_, weak, pending] {
      if (pending->exchange(true)) return;
      asio::post(strand, [weak, pending] {
        pending->store(false);
        if (auto self = weak.lock()) self->pumpStream();
      });
    });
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

  // Takes what the source has ready and writes it. While a write is under
  // way frames stay with the source (the broker's bounded queue), so a
  // reader that does not keep up loses events instead of growing this one.
  void pumpStream() {
    if (state_ != State::kStreaming || writing_) return;
    if (source_) {
      while (auto frame = source_->Next()) appendStream(*frame);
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

  Server::Impl& srv_;
  const Strand strand_;  // immutable: may be read from a worker thread
  tcp::socket socket_;
  asio::steady_timer timer_;
  const std::shared_ptr<Slot> slot_;  // shared with the accept path
  const std::string remote_;          // immutable: read from a worker thread
  std::size_t bodyHeld_ = 0;          // counted in srv_.bodyBytes
  std::uint64_t timerGen_ = 0;
  std::uint64_t watchGen_ = 0;
  bool watching_ = false;
  State state_ = State::kHeader;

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
  std::shared_ptr<FrameSource> source_;  // set once the stream started
  bool chunked_ = false;
  bool writing_ = false;
  std::string outq_, sending_;
};

}  // namespace

std::shared_ptr<Connection> NewConnection(Server::Impl& srv, Strand strand, tcp::socket socket,
                                          std::shared_ptr<Slot> slot, std::string remote) {
  return std::make_shared<Session>(srv, std::move(strand), std::move(socket), std::move(slot), std::move(remote));
}

}  // namespace pelora::web::detail
