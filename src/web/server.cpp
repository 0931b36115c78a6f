// The HTTP server's listener and the limits across its connections: accept,
// admission (the connection caps and whom to close for a newcomer), shutdown,
// Listen and Serve. One connection's requests are in session.cpp.

// g++ 12 needs <utility> ahead of Asio's coroutine support headers.
#include <utility>

#include "web/server.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <csignal>
#include <thread>

#include "core/log.h"
#include "core/strings.h"
#include "web/listen.h"
#include "web/server_impl.h"

namespace pelora::web {

namespace asio = boost::asio;
using detail::Connection;
using detail::Slot;
using detail::steadyTicks;
using detail::tcp;

namespace {

// An address as text, an IPv4-mapped one as plain IPv4: a client reaching
// the dual-stack wildcard over IPv4 is known by its IPv4 address.
std::string plainAddress(asio::ip::address addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  return addr.to_string();
}

// "host:port" of an endpoint, "[v6]:port" for IPv6.
std::string formatEndpoint(const tcp::endpoint& ep) {
  return core::JoinHostPort(plainAddress(ep.address()), std::to_string(ep.port()));
}

}  // namespace

// ---- The server ----

void Server::Impl::accept() {
  auto strand = asio::make_strand(ioc);
  // The acceptor lives on acceptStrand, so this handler runs there, while the new socket gets a
  // strand of its own. One accept is pending at a time; the call at the end starts the next, and a
  // return without it ends the loop.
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
      // Ends run() in Serve, which then returns acceptError; that is why the error is stored
      // before the stop.
      ioc.stop();
      return;
    }
    boost::system::error_code peerError;
    // The client may have left already. Its host then stays empty, and all such connections share
    // one per-client count.
    const auto peer = socket.remote_endpoint(peerError);
    std::string host, remote;
    if (!peerError) {
      host = plainAddress(peer.address());
      remote = core::JoinHostPort(host, std::to_string(peer.port()));
    }
    auto slot = std::make_shared<Slot>(host);
    auto session = detail::NewConnection(*this, strand, std::move(socket), slot, std::move(remote));
    if (!admit(host, session, slot)) {
      logLimit("连接数已达上限，拒绝了新连接", host);
      session->refuse();
    } else {
      asio::dispatch(session->strand(), [session] { session->start(); });
    }
    accept();
  });
}

bool Server::Impl::admit(const std::string& host, const std::shared_ptr<Connection>& session,
                             const std::shared_ptr<Slot>& slot) {
  std::vector<std::weak_ptr<Connection>> victims;
  bool ok = true;
  {
    std::lock_guard lock(mu);
    auto it = perClient.find(host);
    // The client's own cap comes first, as an eviction here also lowers `live`: with 128 of 128
    // for the client and 1024 of 1024 in all, one closed connection satisfies both tests. The
    // eviction may erase the entry `it` points to, so `it` must not be used afterwards.
    if (it != perClient.end() && it->second >= opts.maxConnectionsPerClient) {
      ok = evictLocked(&host, victims);
    }
    if (ok && live >= opts.maxConnections) ok = evictLocked(nullptr, victims);
    if (ok) {
      // The newcomer takes its place at once, before the victim is really closed, so `sessions`
      // can for a while hold more than `live` entries.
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

bool Server::Impl::evictLocked(const std::string* host, std::vector<std::weak_ptr<Connection>>& victims) {
  for (;;) {
    const Entry* idle = nullptr;
    const Entry* waiting = nullptr;
    std::int64_t idleSince = 0, waitingSince = 0;
    for (const auto& [ptr, e] : sessions) {
      if (host && e.slot->host != *host) continue;
      // Phase and start time are two separate atomics and may not belong together. That can only
      // blur which connection is oldest; the exchange below decides whether it may be closed.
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
    // Any idle connection goes before any waiting one, whatever their ages: idle for 1 s is chosen
    // over waiting for 14 s.
    const Entry* victim = idle ? idle : waiting;
    if (!victim) return false;
    // The swap succeeds only from the phase just seen, so a connection that has become busy is
    // spared. Once it is kEvicted, Slot::Enter cannot leave that phase, and later scans pass over
    // it.
    int expected = idle ? Slot::kIdle : Slot::kWaiting;
    // The connection may have moved on since it was read; look again then.
    if (!victim->slot->phase.compare_exchange_strong(expected, Slot::kEvicted)) continue;
    if (!idle) logLimit("连接数已达上限，关闭了一个迟迟未发完请求的连接", victim->slot->host);
    uncountLocked(victim->slot->host);
    victims.push_back(victim->connection);
    return true;
  }
}

void Server::Impl::uncountLocked(const std::string& host) {
  // Must run once for each counted connection, since `live` is unsigned and would wrap below 0.
  // Entries that reach 0 are erased, so the map holds current clients only.
  --live;
  auto it = perClient.find(host);
  if (it != perClient.end() && --it->second == 0) perClient.erase(it);
}

void Server::Impl::logLimit(std::string_view what, const std::string& host) {
  // One line a minute: a flood must not become a flood of log lines.
  const std::int64_t now = steadyTicks();
  std::int64_t last = lastLimitLog.load();
  if (last != 0 && now - last < std::chrono::nanoseconds(std::chrono::minutes(1)).count()) return;
  if (!lastLimitLog.compare_exchange_strong(last, now)) return;
  core::Logf("http: {}（客户端 {}）", what, host.empty() ? "未知" : host);
}

core::Status Server::Impl::shutdown(const core::Context& deadline) {
  // Set before the close is posted: an accept that completes in between sees the flag and drops
  // its socket.
  shuttingDown = true;
  asio::post(acceptStrand, [this] {
    boost::system::error_code ec;
    acceptor.close(ec);
    acceptRetry.cancel();
  });
  auto snapshot = [this] {
    std::vector<std::shared_ptr<Connection>> out;
    std::lock_guard lock(mu);
    for (auto& [ptr, e] : sessions) {
      if (auto s = e.connection.lock()) out.push_back(std::move(s));
    }
    return out;
  };
  for (auto& s : snapshot()) asio::post(s->strand(), [s] { s->onShutdown(); });

  bool left = false;
  {
    // Waits in steps of 20 ms, so the deadline is noticed soon even if no connection ends and
    // nothing signals cv.
    std::unique_lock lock(mu);
    while (!sessions.empty() && !deadline.Done()) cv.wait_for(lock, std::chrono::milliseconds(20));
    left = !sessions.empty();
  }
  if (left) {
    for (auto& s : snapshot()) asio::post(s->strand(), [s] { s->close(); });
  }
  work.reset();
  // Posted rather than called, so the close calls queued just before it get a chance to run.
  asio::post(ioc, [this] { ioc.stop(); });
  if (left) return core::Fail(deadline.ErrOrCanceled());
  return {};
}

Server::Server(Service service, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(service), options)) {
  // A download's sendfile to a client that left must fail with EPIPE, not
  // end the process.
  std::signal(SIGPIPE, SIG_IGN);
}

Server::~Server() {
  if (!impl_->shuttingDown) (void)Shutdown(core::Context::Background().WithTimeout(std::chrono::seconds(0)));
  impl_->pool.Stop();
  impl_->ioc.stop();
  std::unique_lock lock(impl_->mu);
  // Serve works on a plain reference to Impl from its caller's thread, so Impl must outlive it.
  // Destroying the Server from a thread inside Serve would wait here forever.
  impl_->cv.wait(lock, [&] { return impl_->serving == 0; });
}

core::Status Server::Listen(std::string_view address) {
  auto& impl = *impl_;
  const std::string addr(address);
  auto parsed = ParseListenAddress(address);
  if (!parsed) return core::Fail(parsed.error());
  std::uint16_t portNumber = parsed->port;
  if (!parsed->service.empty()) {
    auto byName = LookupServicePort(parsed->service);
    if (!byName) return core::Fail(byName.error());
    portNumber = *byName;
  }

  std::vector<tcp::endpoint> candidates;
  const bool wildcard = parsed->everyInterface;
  boost::system::error_code ec;
  if (wildcard) {
    // Every interface, IPv4 and IPv6 together where the system has IPv6.
    candidates.emplace_back(tcp::v6(), portNumber);
    // Tried only when the IPv6 wildcard cannot be opened or its address is not available.
    candidates.emplace_back(tcp::v4(), portNumber);
  } else if (auto ip = asio::ip::make_address(parsed->host, ec); !ec) {
    candidates.emplace_back(ip, portNumber);
  } else {
    auto resolved = LookupListenHost(parsed->host);
    if (!resolved) return core::Fail(resolved.error());
    candidates.emplace_back(asio::ip::make_address(*resolved), portNumber);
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
    // Lets the one IPv6 socket take IPv4 clients too; they arrive with mapped addresses, which
    // plainAddress turns back.
    if (wildcard && ep.address().is_v6()) acc.set_option(asio::ip::v6_only(false), e);
    acc.bind(ep, e);
    if (e) {
      last = core::Errorf("listen tcp {}: bind: {}", addr, core::FromErrno(e.value()).Text());
      // Any other failure, such as a port in use, ends Listen; falling back would hide it and
      // serve IPv4 alone.
      if (wildcard && ep.address().is_v6() && e.value() == EADDRNOTAVAIL) continue;
      return core::Fail(last);
    }
    acc.listen(asio::socket_base::max_listen_connections, e);
    if (e) return core::Fail(core::Errorf("listen tcp {}: listen: {}", addr, core::FromErrno(e.value()).Text()));
    // Read back from the socket because port 0 lets the system choose one. The members are set
    // only now, so a failed Listen leaves them as they were.
    auto local = acc.local_endpoint(e);
    impl.acceptor = std::move(acc);
    impl.port = local.port();
    impl.address = formatEndpoint(local);
    return {};
  }
  return core::Fail(last);
}

std::string Server::Address() const { return impl_->address; }
int Server::Port() const { return impl_->port; }

core::Status Server::Serve() {
  auto& impl = *impl_;
  {
    std::lock_guard lock(impl.mu);
    if (impl.shuttingDown) return core::Fail(ErrServerClosed);
    if (!impl.acceptor.is_open()) return core::Fail(core::Error("http: Serve called before Listen"));
    // Counted under mu in the same step as the checks, so the destructor waits for this call from
    // here on.
    ++impl.serving;
  }
  // Keeps run() from returning while no handler is pending.
  impl.work.emplace(impl.ioc.get_executor());
  asio::post(impl.acceptStrand, [&impl] {
    if (!impl.shuttingDown) impl.accept();
  });
  std::vector<std::thread> extra;
  // Starts at 1 because the calling thread runs the loop too: ioThreads 2 adds one thread.
  for (int i = 1; i < impl.opts.ioThreads; ++i) extra.emplace_back([&impl] { impl.ioc.run(); });
  impl.ioc.run();
  for (auto& t : extra) t.join();
  // Held until the return, so the destructor cannot wake and release Impl while acceptError is
  // being read.
  std::lock_guard lock(impl.mu);
  --impl.serving;
  impl.cv.notify_all();
  if (impl.acceptError) return core::Fail(*impl.acceptError);
  return core::Fail(ErrServerClosed);
}

core::Status Server::Shutdown(const core::Context& deadline) { return impl_->shutdown(deadline); }

std::size_t Server::Connections() const {
  std::lock_guard lock(impl_->mu);
  // Includes connections chosen to be closed that have not gone yet.
  return impl_->sessions.size();
}

}  // namespace pelora::web
