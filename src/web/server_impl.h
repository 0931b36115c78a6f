// The insides of the HTTP server shared by its two halves: server.cpp (the
// listener, the connection limits, shutdown) and session.cpp (one
// connection's requests and answers, the only part that needs Beast).
// Internal to the web module; Asio only, no Beast.
#pragma once

// g++ 12 needs <utility> ahead of Asio's coroutine support headers.
#include <utility>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/server.h"
#include "web/worker_pool.h"

namespace pelora::web::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

inline std::int64_t steadyTicks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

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

// What the listener needs of a connection. Every method but strand() must
// run on the connection's strand, except refuse (see there).
class Connection {
 public:
  virtual ~Connection() = default;
  virtual const Strand& strand() const = 0;
  // Starts reading the first request.
  virtual void start() = 0;
  // Past every limit with nothing to close: a short 503 without reading the
  // request, then the connection ends. Runs on the accept path instead of
  // start, for a connection that was never registered.
  virtual void refuse() = 0;
  // The server is shutting down: drop the connection unless a request is
  // under way (that one finishes, then the connection closes).
  virtual void onShutdown() = 0;
  virtual void close() = 0;
};

}  // namespace pelora::web::detail

namespace pelora::web {

struct Server::Impl {
  Impl(Service s, ServerOptions o) : service(std::move(s)), opts(o), pool(o.maxWorkers) {}

  void accept();
  core::Status shutdown(const core::Context& deadline);
  // Makes room for a connection from `host`; false when nothing can be
  // closed for it. Takes mu.
  bool admit(const std::string& host, const std::shared_ptr<detail::Connection>& session,
             const std::shared_ptr<detail::Slot>& slot);
  // Chooses and marks the connection to close (of `host` when given): the
  // longest idle, else the one waiting longest for its request; adds it to
  // `victims` (to be closed once mu is released). False when there is none.
  // Called with mu held.
  bool evictLocked(const std::string* host, std::vector<std::weak_ptr<detail::Connection>>& victims);
  // A connection from `host` no longer counts against the limits: chosen to
  // be closed, or gone before that. Called with mu held.
  void uncountLocked(const std::string& host);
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
    std::weak_ptr<detail::Connection> connection;
    std::shared_ptr<detail::Slot> slot;
  };
  std::mutex mu;  // guards everything down to acceptError
  std::condition_variable cv;
  std::map<detail::Connection*, Entry> sessions;
  // Connections not chosen to be closed, in all and by client address.
  std::size_t live = 0;
  std::map<std::string, std::size_t, std::less<>> perClient;
  int serving = 0;
  std::optional<core::Error> acceptError;

  // Declared last so it is destroyed first: the handlers it still holds own
  // connections, whose destructors reach the members above.
  boost::asio::io_context ioc{std::max(1, opts.ioThreads)};
  // The listener's own strand: with two I/O threads, an accept's completion
  // and the shutdown's close must not run at once.
  detail::Strand acceptStrand{boost::asio::make_strand(ioc)};
  boost::asio::ip::tcp::acceptor acceptor{acceptStrand};
  boost::asio::steady_timer acceptRetry{acceptStrand};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
};

}  // namespace pelora::web

namespace pelora::web::detail {

// A connection of `srv` on `socket` from `remote` ("host:port" of the
// client, as Request::remoteAddr), served on `strand`; session.cpp.
std::shared_ptr<Connection> NewConnection(Server::Impl& srv, Strand strand, tcp::socket socket,
                                          std::shared_ptr<Slot> slot, std::string remote);

}  // namespace pelora::web::detail
