// The HTTP/1.1 transport: listener, connections, the worker pool. It knows
// requests, answers and text frames (http.h), nothing of what they mean:
// the application comes in as a Service (the front of front.h).
//
// One io_context with one or two threads does all socket I/O. Each
// connection is a session that owns its socket and its timer: 15 s to read a
// request's header (from the connection's start, then from a request's first
// byte), 30 s for its body after that, 120 s of idle keep-alive between
// requests, a 64 KiB header limit, and no time limit on a download or an
// event stream.
//
// Limits that keep slow or many clients from taking the service down: at
// most maxConnections open connections, and maxConnectionsPerClient from one
// address. A connection past a limit makes room by closing the longest-idle
// keep-alive connection (of that address), else the one that has waited
// longest for its request to arrive; when every connection is busy (a
// handler, a download, a stream) it is answered 503 and closed. Bodies
// still arriving may hold maxPendingBodyBytes between them beyond a small
// allowance each; a body past that is answered 503. A handler that
// may block runs on the worker pool (a bounded set of threads started on
// demand); its answer is written back on the session's strand, so the I/O
// threads never wait. A request's context ends when its client goes away.
//
// Bodies: up to Request::kMaxBody + 1 bytes are read, the rest is left
// unread (bodyTruncated, and the connection closes after the answer). A
// FileBody goes out with sendfile as fast as the client takes it, never held
// in memory; a FrameSource holds its connection, writes each frame as it
// comes and a ": ping" comment every pingInterval, and ends when the client
// leaves or the server shuts down.
//
// Listen, Serve and Shutdown may be called from different threads; Serve
// blocks until Shutdown (or a fatal accept error).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "web/http.h"

namespace pelora::web {

// What Serve returns after Shutdown.
inline const core::Error ErrServerClosed = core::Error::Sentinel("http: Server closed");

struct ServerOptions {
  std::chrono::milliseconds headerTimeout = std::chrono::seconds(15);
  std::chrono::milliseconds bodyTimeout = std::chrono::seconds(30);
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(120);
  std::size_t headerLimit = 64 * 1024;
  std::chrono::milliseconds pingInterval = std::chrono::seconds(25);
  int ioThreads = 1;
  // Blocking handlers at once; a request beyond that waits its turn.
  int maxWorkers = 16;
  std::size_t maxConnections = 1024;
  std::size_t maxConnectionsPerClient = 128;
  std::size_t maxPendingBodyBytes = 16 << 20;
  // A body up to this size is not counted against maxPendingBodyBytes, so a
  // sign-in still gets through while large bodies fill the budget.
  std::size_t bodyAllowance = 64 << 10;
};

// The application behind the transport.
struct Service {
  Handler serve;
  // True when `serve` never blocks for this request, so it may run on an
  // I/O thread; empty means every request goes to the worker pool.
  std::function<bool(const Request&)> inlineOK;
};

class Server {
 public:
  explicit Server(Service service, ServerOptions options = {});
  // Shuts down at once if Shutdown was not called, then joins every thread.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket: "host:port", ":port" (every interface),
  // "[v6]:port" (read by ParseListenAddress, listen.h). Errors read like
  // "listen tcp :8899: bind: address already in use".
  core::Status Listen(std::string_view address);
  // The bound address, "127.0.0.1:41234", once Listen succeeded.
  std::string Address() const;
  int Port() const;

  // Accepts and serves until Shutdown; returns ErrServerClosed then, or the
  // accept error that stopped it.
  core::Status Serve();

  // Stops accepting, closes idle connections and event streams, lets the
  // requests under way finish until `deadline` ends, then closes whatever is
  // left and returns the deadline's error ("context deadline exceeded").
  core::Status Shutdown(const core::Context& deadline);

  // Open connections (for tests and figures).
  std::size_t Connections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace pelora::web
