// Dialling an SSH connection: TCP connect, handshake, host-key check and authentication.
//
// libssh blocks while it dials, so each dial runs on a thread of its own that
// the caller races against its context; a caller that gives up shuts the
// socket down and leaves the thread to free what it made. The host key is
// checked against the recorded fingerprint before any credential is sent.

#include <fcntl.h>
#include <libssh/libssh.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <thread>
#include <utility>

#include "bt/libssh_lazy.h"
#include "bt/ssh.h"
#include "bt/ssh_connection.h"
#include "core/encoding.h"

namespace pelora::bt {
namespace {

// Dialling threads still at work. A caller that gives up leaves its dial to
// end on its own thread, which then frees what it made through OpenSSL. At
// exit such a thread must be done before OpenSSL's own exit clean-up frees
// the locks it would take: the wait below is registered after libssh set
// OpenSSL up (and OpenSSL its clean-up), so it runs first.
struct DialThreads {
  std::mutex mu;  // guards running
  std::condition_variable cv;
  int running = 0;
};

DialThreads& dialThreads() {
  static auto* threads = new DialThreads;  // never destroyed: used while the process exits
  return *threads;
}

void waitForDials() {
  // An abandoned dial ends within moments of its socket being shut down; one
  // still resolving a name or connecting is not waited for past this.
  constexpr auto kExitWait = std::chrono::seconds(3);
  DialThreads& d = dialThreads();
  std::unique_lock lock(d.mu);
  d.cv.wait_for(lock, kExitWait, [&d] { return d.running == 0; });
}

// Opens libssh (on the first dial, not at start) and sets it up once.
core::Status initLibssh() {
  static const core::Status ready = []() -> core::Status {
    if (auto loaded = detail::LoadLibssh(); !loaded) return loaded;
    if (ssh_init() != SSH_OK) return core::Fail(core::Error("libssh 初始化失败"));
    std::atexit(waitForDials);
    return {};
  }();
  return ready;
}

std::string shorten(const std::string& fp) { return fp.size() > 24 ? fp.substr(0, 24) + "…" : fp; }

struct SessionGuard {
  detail::OwnedSession s;
  ~SessionGuard() {
    if (s.session != nullptr) detail::freeSession(s);
  }
};

struct KeyGuard {
  ssh_key k = nullptr;
  ~KeyGuard() {
    if (k != nullptr) ssh_key_free(k);
  }
};

// The dial's shared state: the caller may give up and leave the dialling
// thread to clean up after itself.
struct DialState {
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  int fd = -1;  // a descriptor of the socket for shutting it down from the caller
  detail::OwnedSession session;
  std::string fingerprint;
  std::optional<core::Error> error;
};

bool abandoned(DialState& st) {
  std::lock_guard lock(st.mu);
  return st.abandoned;
}

void setTimeout(ssh_session s, std::chrono::milliseconds left) {
  if (left < std::chrono::milliseconds(1)) left = std::chrono::milliseconds(1);
  long secs = left.count() / 1000;
  long usecs = (left.count() % 1000) * 1000;
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &secs);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usecs);
}

// TCP connect to any address of host:port before `deadline`; the socket is
// registered in `st` so that an abandoning caller can shut it down.
core::Result<int> connectTCP(DialState& st, const std::string& host, int port, detail::Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return core::Fail(core::Errorf("解析主机名 {} 失败: {}", host, gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, &freeaddrinfo);

  core::Error last("连接超时");
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = core::FromErrno(errno);
      continue;
    }
    {
      std::lock_guard lock(st.mu);
      if (st.abandoned) {
        close(fd);
        return core::Fail(core::Error("已取消"));
      }
      st.fd = fd;
    }
    auto forget = [&] {
      std::lock_guard lock(st.mu);
      st.fd = -1;
    };
    int err = 0;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) err = errno;
    if (err == EINPROGRESS) {
      err = ETIMEDOUT;
      while (detail::Clock::now() < deadline && !abandoned(st)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - detail::Clock::now());
        pollfd p{fd, POLLOUT, 0};
        int n = poll(&p, 1, static_cast<int>(std::clamp<long>(left.count(), 1, 100)));
        if (n > 0) {
          socklen_t len = sizeof err;
          if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
          break;
        }
      }
    }
    if (err == 0) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      // From here on libssh may close `fd` at any time; the caller shuts the
      // socket down through a descriptor of its own.
      std::lock_guard lock(st.mu);
      st.fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
      return fd;
    }
    forget();
    close(fd);
    last = err == ETIMEDOUT ? core::Error("连接超时") : core::FromErrno(err);
    if (detail::Clock::now() >= deadline) break;
  }
  return core::Fail(last);
}

struct DialParams {
  std::string host;
  int port = 22;
  std::string user;
  std::string password;
  ssh_key key = nullptr;  // owned by the dialling thread
  std::string recorded;
  std::chrono::milliseconds timeout{};
};

// Runs on the dialling thread: connect, check the host key, authenticate.
// Returns the authenticated session (blocking mode) and its fingerprint.
core::Result<std::pair<detail::OwnedSession, std::string>> dialBlocking(DialState& st, const DialParams& p) {
  auto deadline = detail::Clock::now() + p.timeout;
  auto left = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - detail::Clock::now()); };
  auto fd = connectTCP(st, p.host, p.port, deadline);
  if (!fd) return core::Fail(fd.error());
  struct ControlFd {
    DialState& st;
    ~ControlFd() {
      std::lock_guard lock(st.mu);
      if (st.fd >= 0) close(st.fd);
      st.fd = -1;
    }
  } control{st};

  SessionGuard sg;
  sg.s = detail::OwnedSession{ssh_new(), *fd};
  ssh_session s = sg.s.session;
  if (s == nullptr) {
    close(*fd);
    return core::Fail(core::Error("无法创建 SSH 会话"));
  }
  socket_t sock = *fd;
  int port = p.port;
  bool no = false;
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_HOST, p.host.c_str());
  ssh_options_set(s, SSH_OPTIONS_USER, p.user.c_str());  // after HOST, which may carry "user@"
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_FD, &sock);
  // AES-GCM first (AES-NI makes it the fastest here); the rest keep older
  // servers reachable. Compression costs far more CPU than it saves.
  const char* ciphers =
      "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes128-ctr,aes192-ctr,aes256-ctr";
  ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, ciphers);
  ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, ciphers);
  ssh_options_set(s, SSH_OPTIONS_COMPRESSION, "no");
  setTimeout(s, left());

  auto sshError = [&] {
    const char* e = ssh_get_error(s);
    return core::Error((e != nullptr && *e != '\0') ? e : "连接中断");
  };

  if (detail::connectSession(sg.s) != SSH_OK) {
    auto err = abandoned(st) ? core::Error("已取消") : sshError();
    return core::Fail(err);
  }

  ssh_key server = nullptr;
  if (ssh_get_server_publickey(s, &server) != SSH_OK) {
    auto err = sshError();
    return core::Fail(err);
  }
  KeyGuard serverGuard{server};
  unsigned char* hash = nullptr;
  size_t hlen = 0;
  if (ssh_get_publickey_hash(server, SSH_PUBLICKEY_HASH_SHA256, &hash, &hlen) != 0) {
    return core::Fail(core::Error("无法计算主机密钥指纹"));
  }
  std::string fingerprint = "SHA256:" + core::Base64Encode(std::string_view(reinterpret_cast<const char*>(hash), hlen),
                                                           core::Base64Kind::kRawStd);
  ssh_clean_pubkey_hash(&hash);

  // The host key is checked before any credential is sent.
  if (!p.recorded.empty() && p.recorded != fingerprint) {
    detail::disconnectSession(sg.s);
    return core::Fail(
        core::Wrapf(ErrHostKeyMismatch, "{}（已记录 {}，本次 {}）", shorten(p.recorded), shorten(fingerprint)));
  }

  bool ok = false;
  if (!p.password.empty()) {
    setTimeout(s, left());
    int rc = ssh_userauth_password(s, nullptr, p.password.c_str());
    if (rc == SSH_AUTH_ERROR) {
      auto err = sshError();
      return core::Fail(err);
    }
    ok = rc == SSH_AUTH_SUCCESS;
  }
  if (!ok && p.key != nullptr) {
    setTimeout(s, left());
    int rc = ssh_userauth_publickey(s, nullptr, p.key);
    if (rc == SSH_AUTH_ERROR) {
      auto err = sshError();
      return core::Fail(err);
    }
    ok = rc == SSH_AUTH_SUCCESS;
  }
  if (!ok) {
    detail::disconnectSession(sg.s);
    return core::Fail(core::Error("身份验证失败：服务器不接受所提供的密码或私钥"));
  }
  detail::OwnedSession out = sg.s;
  sg.s.session = nullptr;
  return std::make_pair(out, fingerprint);
}
}  // namespace

core::Result<std::shared_ptr<SSH>> DialSSH(const core::Context& ctx, std::chrono::milliseconds connectTimeout,
                                           const SSHTarget& target) {
  if (auto ready = initLibssh(); !ready) return core::Fail(ready.error());
  if (target.Password.empty() && target.PrivateKey.empty()) return core::Fail(core::Error("未提供 SSH 密码或私钥"));
  DialParams p;
  if (!target.PrivateKey.empty()) {
    if (ssh_pki_import_privkey_base64(target.PrivateKey.c_str(), nullptr, nullptr, nullptr, &p.key) != SSH_OK) {
      return core::Fail(core::Wrap("解析 SSH 私钥失败", core::Error("无法识别的私钥格式，或私钥受口令保护")));
    }
  }
  p.host = target.Host;
  p.port = target.Port == 0 ? 22 : target.Port;
  p.user = target.User.empty() ? "root" : target.User;
  p.password = target.Password;
  p.recorded = target.HostKeyFingerprint;
  p.timeout = connectTimeout;
  std::string address = target.Host.find(':') != std::string::npos ? "[" + target.Host + "]:" + std::to_string(p.port)
                                                                   : target.Host + ":" + std::to_string(p.port);

  auto st = std::make_shared<DialState>();
  // The dial blocks inside libssh, so it runs on its own thread; the caller
  // races it against the context. A caller that gives up shuts the socket
  // down, which ends the dial quickly, and the thread frees what it made.
  {
    std::lock_guard lock(dialThreads().mu);
    ++dialThreads().running;
  }
  std::thread([st, p = std::move(p)] {
    struct Leaving {
      ~Leaving() {
        DialThreads& d = dialThreads();
        std::lock_guard lock(d.mu);
        --d.running;
        d.cv.notify_all();
      }
    } leaving;
    // The key is freed before the caller hears back: once it has, the
    // process may exit, and nothing of OpenSSL may run after that.
    auto r = [&] {
      KeyGuard key{p.key};
      return dialBlocking(*st, p);
    }();
    std::unique_lock lock(st->mu);
    if (st->abandoned) {
      lock.unlock();
      if (r) {
        detail::disconnectSession(r->first);
        detail::freeSession(r->first);
      }
      return;
    }
    if (r) {
      st->session = r->first;
      st->fingerprint = std::move(r->second);
    } else {
      st->error = r.error();
    }
    st->done = true;
    st->cv.notify_all();
  }).detach();

  bool canceled = false;
  {
    core::CancelGuard guard(ctx, [st] {
      std::lock_guard lock(st->mu);
      st->cv.notify_all();
    });
    std::unique_lock lock(st->mu);
    st->cv.wait(lock, [&] { return st->done || ctx.Done(); });
    if (!st->done) {
      st->abandoned = true;
      if (st->fd >= 0) shutdown(st->fd, SHUT_RDWR);
      canceled = true;
    }
  }
  if (canceled) return core::Fail(ctx.ErrOrCanceled());
  if (st->error) {
    if (st->error->Is(ErrHostKeyMismatch)) return core::Fail(*st->error);
    return core::Fail(core::Wrap(fmt::format("SSH 连接 {} 失败", address), *st->error));
  }
  auto conn = std::make_unique<detail::Connection>(st->session);
  ErrorLineFunc errorLine = target.ErrorLine;
  if (!errorLine) errorLine = [](std::string_view output) { return LastOutputLine(output); };
  return std::shared_ptr<SSH>(new SSH(std::move(conn), std::move(st->fingerprint), std::move(errorLine)));
}

}  // namespace pelora::bt
