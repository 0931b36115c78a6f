// SSH connections on libssh.
//
// Design. A libssh session must never be touched by two threads at once, and
// a thread that blocks inside libssh holds up every channel of the session.
// So each connection has one I/O thread that alone owns the session after the
// dial. It runs ssh_event_dopoll over the session's socket and an eventfd;
// callers never call libssh themselves: they put a request (a `Channel`) into
// the connection's inbox and poke the eventfd, then wait on the channel's own
// condition variable.
//
// The I/O thread drives every channel through open, exec, standard input and
// close without blocking (the session is in non-blocking mode), receives data
// through channel callbacks, and hands it to the caller's thread, which calls
// the caller's writer. A writer that blocks therefore only holds up its own
// channel: each streaming channel has a bounded queue (kChannelBuffer), and
// while it is full the data callback leaves the bytes in libssh and the
// channel's window is not topped up, so the server stops sending on that
// channel alone. While the queue has room the window is topped up to the
// channel's share of a budget sized for the round trip (measured on channel
// opens): far servers get up to 16 MiB so they stay busy (libssh's own window
// of about 1.2 MB would not), near ones about 2 MiB, because sshd buffers up
// to a whole window per channel and copying that backlog slows it down more
// than anything on our side. Standard error is always drained, since it
// shares the window with standard output.
//
// sshd allows 10 sessions per connection by default: commands beyond
// kMaxChannels (or beyond a lower limit the server shows by refusing a
// channel while others are open) wait in a queue for a free channel.
//
// Cancellation: the caller marks its channel aborted and returns at once with
// what it has. The I/O thread then sends the "KILL" signal request (OpenSSH's
// sshd kills the remote process group: checked with ps against 9.2), waits
// up to kKillGrace for the server to close the channel, and closes and frees
// it. Closing without the signal would leave a quiet remote process running.
//
// Liveness: the I/O thread sends keepalive@openssh.com with a reply wanted
// and goes on serving every channel while it waits; it looks for the reply
// after each poll and judges probes whose time ran out as dead.

#include "bt/ssh.h"

#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <list>
#include <thread>
#include <utility>
#include <vector>

#include "bt/libssh_lazy.h"
#include "bt/ssh_detail.h"
#include "core/encoding.h"
#include "core/priority.h"
#include "core/strings.h"

namespace pelora::bt {
namespace detail {

using Clock = std::chrono::steady_clock;

// Bytes of one streaming channel that may wait for the caller's writer; also
// the most window one channel is ever granted.
constexpr std::size_t kChannelBuffer = 16u << 20;
// Once the queue is this close to full, the I/O thread waits for the caller.
constexpr std::size_t kTopUpStep = kChannelBuffer / 8;
// The window all streaming channels of a connection share is sized for the
// rate a far link should carry (kLinkRate bytes a second) over the
// measured round trip, between kMinBudget and kChannelBuffer. sshd reads a
// command's output for as long as the window allows, also while its socket is
// full, and a backlog of many MiB per channel costs it more copying than the
// encryption itself: four 16 MiB windows on loopback cut four streams to a
// quarter of one. So the window is no larger than the round trip needs.
constexpr double kLinkRate = 160e6;
constexpr std::size_t kMinBudget = 2u << 20;
// No streaming channel gets less than this, however many share the budget.
constexpr std::size_t kMinChannelWindow = 256u << 10;
// Stdout is handed over in pieces of about this size.
constexpr std::size_t kChunk = 256u << 10;
// sshd's default MaxSessions.
constexpr std::size_t kMaxChannels = 10;
// Polls handled back to back before the loop looks at its channels again.
constexpr int kDrainPolls = 64;
// How long a killed command may take to close its channel.
constexpr auto kKillGrace = std::chrono::seconds(2);

const char* const kScriptCommand =
    "f=$(mktemp /tmp/pelora-XXXXXX.py) && cat > \"$f\" && python3 \"$f\"; rc=$?; rm -f \"$f\"; exit $rc";

// A libssh session and the socket it was given with SSH_OPTIONS_FD. Who
// closes the socket follows libssh 0.10's own rules: once ssh_connect ran,
// libssh closes it (at once when the handshake breaks, else in ssh_free),
// except that ssh_disconnect lets go of a given socket without closing it.
struct OwnedSession {
  ssh_session session = nullptr;
  int fd = -1;
  bool libsshCloses = false;
};

// ssh_connect on a session whose socket libssh is to close from now on.
int connectSession(OwnedSession& s) {
  s.libsshCloses = true;
  return ssh_connect(s.session);
}

void disconnectSession(OwnedSession& s) {
  bool held = s.libsshCloses && ssh_get_fd(s.session) == s.fd;
  ssh_disconnect(s.session);
  if (held && ssh_get_fd(s.session) != s.fd) s.libsshCloses = false;
}

// Frees a session and closes its socket unless libssh has done or will do so:
// the number alone may by now name another thread's file.
void freeSession(const OwnedSession& s) {
  ssh_free(s.session);
  if (s.fd >= 0 && !s.libsshCloses) close(s.fd);
}

core::Status tailBuffer::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (data.size() >= limit_) {
    buf_.assign(data.substr(data.size() - limit_));
  } else {
    buf_.append(data);
    if (buf_.size() > limit_) buf_.erase(0, buf_.size() - limit_);
  }
  return {};
}

std::string tailBuffer::Text() const {
  std::lock_guard lock(mu_);
  return buf_;
}

core::Status countingWriter::Write(std::string_view data) {
  auto st = inner_.Write(data);
  if (st) n += static_cast<std::int64_t>(data.size());
  return st;
}

// What a command does with its output.
enum class Mode {
  kCombined,  // Run: stdout and stderr into `output`, in arrival order
  kStream,    // StreamDetail: stdout through `chunks` to the caller; stderr into the tail
  kScript,    // RunPython: stdout into `output`; stderr into the tail
};

// One command, shared by the caller's thread and the I/O thread.
struct Channel {
  Channel(Mode m, std::string cmd, std::optional<std::string> in)
      : mode(m), command(std::move(cmd)), stdinData(std::move(in)) {}

  // Fixed at creation.
  const Mode mode;
  const std::string command;
  const std::optional<std::string> stdinData;

  tailBuffer stderrTail{kTailLimit};  // has its own lock

  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::string output;
  std::deque<std::string> chunks;
  std::size_t queued = 0;       // stdout bytes taken from libssh and not yet written by the caller
  bool wantRoom = false;        // the I/O thread waits for the queue to shrink
  bool stdoutEnded = false;     // every stdout byte is in `chunks`
  bool finished = false;        // the I/O thread is done; the fields below are final
  bool aborted = false;         // the caller gave up: kill and close
  bool callerCanceled = false;  // the caller's context ended (wakes its wait)
  std::optional<core::Error> openError, startError, stdinError, eofError, transportError;
  std::optional<int> exitStatus;
  std::string exitSignal;
};

// The I/O thread's view of a channel.
struct IoChannel {
  enum class State { kOpening, kExecuting, kRunning, kKilling };

  std::shared_ptr<Channel> shared;
  struct Connection* conn = nullptr;
  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct callbacks{};
  State state = State::kOpening;
  std::size_t stdinOffset = 0;
  bool stdinDone = false;
  bool remoteEof = false;
  bool remoteClosed = false;
  bool leftover = false;                    // stdout bytes left in libssh because the queue was full
  bool gotData = false;                     // wake the caller after this poll
  std::size_t sinceTopUp = kChannelBuffer;  // the first pump tops up at once
  Clock::time_point openSent{};
  std::optional<int> exitStatus;
  std::string exitSignal;
  Clock::time_point killDeadline{};
};

struct ProbeRequest {
  Clock::time_point deadline{};  // fixed at creation
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool alive = false;
};

// The connection: the session, its I/O thread and the request inbox.
struct Connection {
  explicit Connection(OwnedSession s);
  ~Connection();

  // Hands a command to the I/O thread; finishes it at once with an error when
  // the connection is gone.
  void Submit(const std::shared_ptr<Channel>& c);
  void Poke();
  bool Probe(std::chrono::milliseconds limit);
  void Stop();

 private:
  void loop();
  void takeInbox();
  void startWaiting();
  void step(IoChannel& io);
  void pumpStdout(IoChannel& io);
  std::size_t channelWindow() const;
  void appendStdout(IoChannel& io, const char* data, std::size_t len);
  void beginKill(IoChannel& io);
  void release(IoChannel& io);
  void finish(IoChannel& io);
  void failAll(const core::Error& err);
  void sendKeepalive();
  void checkProbes();
  std::string lastError() const;

  static int onData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* user);
  static void onEof(ssh_session, ssh_channel, void* user);
  static void onClose(ssh_session, ssh_channel, void* user);
  static void onExitStatus(ssh_session, ssh_channel, int status, void* user);
  static void onExitSignal(ssh_session, ssh_channel, const char* signal, int core, const char* errmsg, const char* lang,
                           void* user);
  static int onWake(socket_t fd, int revents, void* user);

  // Fixed after construction.
  OwnedSession owned_;
  ssh_session session_;
  int wakeFd_ = -1;

  std::mutex mu_;  // guards the inbox fields
  std::deque<std::shared_ptr<Channel>> inbox_;
  std::deque<std::shared_ptr<ProbeRequest>> probes_;
  bool stopping_ = false;
  std::optional<core::Error> dead_;  // set once the I/O thread stopped serving

  // I/O thread only.
  ssh_event event_ = nullptr;
  std::list<std::unique_ptr<IoChannel>> active_;
  std::deque<std::shared_ptr<Channel>> waiting_;
  bool openBlocked_ = false;  // the server refused a channel; wait for one of ours to close
  // The shortest channel-open round trip seen: the I/O thread's own delays
  // only lengthen a sample, so the least one is closest to the network's.
  std::optional<Clock::duration> minRtt_;
  std::unique_ptr<char[]> scratch_;
  // Probes waiting for the reply to the keepalive in flight (libssh allows
  // one global request at a time, so later probes share it).
  std::vector<std::shared_ptr<ProbeRequest>> probing_;
  bool keepaliveInFlight_ = false;

  std::thread thread_;  // last: started once the rest is ready
};

namespace {

void finishShared(Channel& c, const std::function<void(Channel&)>& set) {
  std::lock_guard lock(c.mu);
  set(c);
  c.finished = true;
  c.stdoutEnded = true;
  c.cv.notify_all();
}

}  // namespace

Connection::Connection(OwnedSession s) : owned_(s), session_(s.session) {
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ssh_set_blocking(session_, 0);
  event_ = ssh_event_new();
  if (wakeFd_ < 0 || event_ == nullptr || ssh_event_add_session(event_, session_) != SSH_OK ||
      ssh_event_add_fd(event_, wakeFd_, POLLIN, &Connection::onWake, this) != SSH_OK) {
    dead_ = core::Error("无法创建 SSH 连接的事件循环");
    return;
  }
  // Streams decrypted here feed backups; interactive work (listings,
  // probes) waits on them only when the machine has no cycle to spare.
  thread_ = std::thread([this] {
    core::LowerThreadPriority();
    loop();
  });
}

Connection::~Connection() {
  Stop();
  if (event_ != nullptr) {
    ssh_event_remove_fd(event_, wakeFd_);
    ssh_event_remove_session(event_, session_);
    ssh_event_free(event_);
  }
  freeSession(owned_);
  if (wakeFd_ >= 0) close(wakeFd_);
}

void Connection::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  Poke();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Connection::Poke() {
  if (wakeFd_ < 0) return;
  std::uint64_t one = 1;
  ssize_t ignored = write(wakeFd_, &one, sizeof one);
  (void)ignored;
}

void Connection::Submit(const std::shared_ptr<Channel>& c) {
  std::optional<core::Error> err;
  {
    std::lock_guard lock(mu_);
    if (dead_) {
      err = dead_;
    } else {
      inbox_.push_back(c);
    }
  }
  if (!err) {
    Poke();
    return;
  }
  finishShared(*c, [&](Channel& ch) { ch.openError = err; });
}

bool Connection::Probe(std::chrono::milliseconds limit) {
  auto p = std::make_shared<ProbeRequest>();
  p->deadline = Clock::now() + limit;
  {
    std::lock_guard lock(mu_);
    if (dead_) return false;
    probes_.push_back(p);
  }
  Poke();
  std::unique_lock lock(p->mu);
  // The I/O thread judges the probe at its deadline; the extra margin only
  // covers a loop that is busy with other channels.
  p->cv.wait_for(lock, limit + std::chrono::milliseconds(700), [&] { return p->done; });
  return p->done && p->alive;
}

int Connection::onWake(socket_t fd, int, void*) {
  std::uint64_t n;
  while (read(fd, &n, sizeof n) > 0) {
  }
  return 0;
}

std::string Connection::lastError() const {
  const char* e = ssh_get_error(session_);
  return (e != nullptr && *e != '\0') ? std::string(e) : std::string("未知错误");
}

void Connection::loop() {
  for (;;) {
    bool killing = false;
    for (auto& io : active_) killing = killing || io->state == IoChannel::State::kKilling;
    // Kills and probes have deadlines that the loop must notice in time.
    int rc = ssh_event_dopoll(event_, killing || !probing_.empty() ? 50 : 500);
    // libssh reads at most 4 KiB per poll. Drain what the socket holds before
    // the housekeeping below, which a batch needs only once.
    for (int i = 0; rc == SSH_OK && i < kDrainPolls; i++) rc = ssh_event_dopoll(event_, 0);
    // sshd leaves Nagle on for commands without a terminal, so a short reply
    // that follows another unacknowledged one waits for our ACK, which the
    // kernel would delay by 40 ms. Acknowledge at once instead.
    int one = 1;
    setsockopt(owned_.fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);

    bool stop;
    {
      std::lock_guard lock(mu_);
      stop = stopping_;
    }
    int status = ssh_get_status(session_);
    bool broken = !ssh_is_connected(session_) || (status & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
    if (stop || broken) {
      core::Error err = stop ? core::Error("SSH 连接已关闭") : core::Error("SSH 连接已断开: " + lastError());
      if (stop && !broken) {
        // Commands still running must not outlive the connection's owner.
        for (auto& io : active_) {
          if (io->state == IoChannel::State::kRunning) ssh_channel_request_send_signal(io->ch, "KILL");
        }
      }
      failAll(err);
      if (stop && !broken) {
        ssh_set_blocking(session_, 1);
        long secs = 2;
        ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &secs);
        disconnectSession(owned_);
      }
      return;
    }

    takeInbox();
    for (auto it = active_.begin(); it != active_.end();) {
      IoChannel& io = **it;
      step(io);
      if (io.ch == nullptr) {
        if (io.state != IoChannel::State::kOpening) openBlocked_ = false;
        it = active_.erase(it);
      } else {
        ++it;
      }
    }
    startWaiting();
    checkProbes();
    for (auto& io : active_) {
      if (io->gotData) {
        io->gotData = false;
        std::lock_guard lock(io->shared->mu);
        io->shared->cv.notify_all();
      }
    }
  }
}

void Connection::takeInbox() {
  std::deque<std::shared_ptr<ProbeRequest>> probes;
  {
    std::lock_guard lock(mu_);
    while (!inbox_.empty()) {
      waiting_.push_back(std::move(inbox_.front()));
      inbox_.pop_front();
    }
    probes.swap(probes_);
  }
  for (auto& p : probes) probing_.push_back(std::move(p));
  if (!probing_.empty() && !keepaliveInFlight_) sendKeepalive();
}

void Connection::sendKeepalive() {
  // In non-blocking mode this only sends the request and leaves it pending;
  // its result is always SSH_OK, so the reply is looked for in checkProbes.
  ssh_send_keepalive(session_);
  keepaliveInFlight_ = true;
}

void Connection::checkProbes() {
  if (probing_.empty() && !keepaliveInFlight_) return;
  bool replied = false;
  if (keepaliveInFlight_) {
    // libssh keeps one global request pending at a time and reports its
    // reply to whichever global-request call comes next; this public one
    // does exactly that while a request is pending, without sending
    // anything: SSH_AGAIN while no reply has come, otherwise the reply
    // (a refusal, the usual answer to a keepalive, is an error). Should the
    // reply have been taken already inside ssh_send_keepalive, it sends a
    // cancel request for no forwarding at all, which the server refuses:
    // just as good a sign of life.
    int rc = ssh_channel_cancel_forward(session_, nullptr, 0);
    if (rc != SSH_AGAIN) {
      keepaliveInFlight_ = false;
      replied = true;
    }
  }
  // A refusal still means alive; a transport error does not.
  bool alive =
      replied && ssh_is_connected(session_) && (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0;
  auto now = Clock::now();
  std::erase_if(probing_, [&](const std::shared_ptr<ProbeRequest>& p) {
    if (!replied && now < p->deadline) return false;
    std::lock_guard lock(p->mu);
    p->done = true;
    p->alive = alive && now < p->deadline;
    p->cv.notify_all();
    return true;
  });
}

void Connection::startWaiting() {
  while (!waiting_.empty() && !openBlocked_ && active_.size() < kMaxChannels) {
    auto shared = std::move(waiting_.front());
    waiting_.pop_front();
    {
      std::lock_guard lock(shared->mu);
      if (shared->aborted) {
        shared->finished = true;
        shared->stdoutEnded = true;
        shared->cv.notify_all();
        continue;
      }
    }
    ssh_channel ch = ssh_channel_new(session_);
    if (ch == nullptr) {
      auto err = core::Error(lastError());
      finishShared(*shared, [&](Channel& c) { c.openError = err; });
      continue;
    }
    auto io = std::make_unique<IoChannel>();
    io->shared = std::move(shared);
    io->conn = this;
    io->ch = ch;
    ssh_callbacks_init(&io->callbacks);
    io->callbacks.userdata = io.get();
    io->callbacks.channel_data_function = &Connection::onData;
    io->callbacks.channel_eof_function = &Connection::onEof;
    io->callbacks.channel_close_function = &Connection::onClose;
    io->callbacks.channel_exit_status_function = &Connection::onExitStatus;
    io->callbacks.channel_exit_signal_function = &Connection::onExitSignal;
    ssh_set_channel_callbacks(ch, &io->callbacks);
    IoChannel& ref = *io;
    ref.openSent = Clock::now();
    active_.push_back(std::move(io));
    step(ref);
    if (ref.ch == nullptr) active_.remove_if([&](const auto& p) { return p.get() == &ref; });
  }
}

// Advances one channel as far as it goes without waiting.
void Connection::step(IoChannel& io) {
  Channel& sh = *io.shared;
  bool aborted;
  {
    std::lock_guard lock(sh.mu);
    aborted = sh.aborted;
  }

  if (io.state == IoChannel::State::kOpening) {
    int rc = ssh_channel_open_session(io.ch);
    if (rc == SSH_AGAIN) return;
    if (rc != SSH_OK) {
      auto err = core::Error(lastError());
      std::size_t others = active_.size() - 1;
      release(io);
      if (others > 0 && !aborted) {
        // The server has no session to spare right now (its limit may be
        // lower than ours, or a closed session is not yet released): try
        // again once one of ours has closed.
        openBlocked_ = true;
        waiting_.push_front(io.shared);
      } else {
        finishShared(sh, [&](Channel& c) { c.openError = err; });
      }
      return;
    }
    auto rtt = Clock::now() - io.openSent;
    if (!minRtt_ || rtt < *minRtt_) minRtt_ = rtt;
    if (aborted) {
      release(io);
      finishShared(sh, [](Channel&) {});
      return;
    }
    io.state = IoChannel::State::kExecuting;
  }

  if (io.state == IoChannel::State::kExecuting) {
    // Once sent, the exec request must be seen through: a signal request
    // sent meanwhile would be taken for its reply.
    int rc = ssh_channel_request_exec(io.ch, sh.command.c_str());
    if (rc == SSH_AGAIN) return;
    if (rc != SSH_OK) {
      auto err = core::Error(lastError());
      release(io);
      finishShared(sh, [&](Channel& c) { c.startError = err; });
      return;
    }
    io.state = IoChannel::State::kRunning;
    if (aborted) {
      beginKill(io);
      return;
    }
  }

  if (io.state == IoChannel::State::kRunning) {
    if (aborted) {
      beginKill(io);
      return;
    }
    if (!sh.stdinData && !io.stdinDone) {
      // No input to give: end it at once, or a command that reads it (a
      // password prompt without a terminal, a "read" in a shell profile)
      // waits for ever. A failure here shows in the command's outcome.
      io.stdinDone = true;
      ssh_channel_send_eof(io.ch);
    }
    if (sh.stdinData && !io.stdinDone) {
      const std::string& in = *sh.stdinData;
      while (io.stdinOffset < in.size()) {
        int n = ssh_channel_write(io.ch, in.data() + io.stdinOffset,
                                  static_cast<uint32_t>(std::min<std::size_t>(in.size() - io.stdinOffset, 1u << 20)));
        if (n < 0) {
          auto err = core::Error(lastError());
          std::lock_guard lock(sh.mu);
          sh.stdinError = err;
          break;
        }
        if (n == 0) break;  // the server's window is full; go on after the next poll
        io.stdinOffset += static_cast<std::size_t>(n);
      }
      bool failed;
      {
        std::lock_guard lock(sh.mu);
        failed = sh.stdinError.has_value();
      }
      if (failed || io.stdinOffset >= in.size()) {
        io.stdinDone = true;
        if (ssh_channel_send_eof(io.ch) != SSH_OK) {
          auto err = core::Error(lastError());
          std::lock_guard lock(sh.mu);
          sh.eofError = err;
        }
      }
    }
    if (sh.mode == Mode::kStream && (io.leftover || !io.remoteClosed)) pumpStdout(io);
    if (io.remoteClosed && !io.leftover) finish(io);
    return;
  }

  // kKilling
  if (io.remoteClosed || Clock::now() >= io.killDeadline) {
    release(io);
    finishShared(sh, [](Channel&) {});
  }
}

// Moves stdout that libssh holds back into the queue and tops up the window
// while the queue has room.
void Connection::pumpStdout(IoChannel& io) {
  Channel& sh = *io.shared;
  std::size_t queued;
  {
    std::lock_guard lock(sh.mu);
    queued = sh.queued;
  }
  if (queued >= kChannelBuffer ||
      (!io.leftover && io.sinceTopUp >= kTopUpStep && queued + kTopUpStep > kChannelBuffer)) {
    std::lock_guard lock(sh.mu);
    sh.wantRoom = true;
    return;
  }
  if (!scratch_) scratch_.reset(new char[kChannelBuffer]);  // pages are touched only as far as used
  std::size_t room = kChannelBuffer - queued;
  std::size_t window = std::min(room, channelWindow());
  if (io.leftover) {
    int n = ssh_channel_read_nonblocking(io.ch, scratch_.get(), static_cast<uint32_t>(room), 0);
    if (n > 0) appendStdout(io, scratch_.get(), static_cast<std::size_t>(n));
    int more = ssh_channel_poll(io.ch, 0);
    io.leftover = more > 0;
    if (!io.leftover && io.remoteEof) {
      std::lock_guard lock(sh.mu);
      sh.stdoutEnded = true;
      sh.cv.notify_all();
    }
    return;
  }
  // Topping up after a quarter of the window arrived keeps the server from
  // running dry while the adjustment travels.
  if (io.remoteEof || io.sinceTopUp < window / 4) return;
  // A read asking for `window` bytes makes libssh grant a window of that
  // size; the data callback normally takes everything first, so it copies
  // nothing.
  io.sinceTopUp = 0;
  int n = ssh_channel_read_timeout(io.ch, scratch_.get(), static_cast<uint32_t>(window), 0, 0);
  if (n > 0) {
    appendStdout(io, scratch_.get(), static_cast<std::size_t>(n));
    io.leftover = ssh_channel_poll(io.ch, 0) > 0;
  }
}

// This channel's share of the connection's window budget.
std::size_t Connection::channelWindow() const {
  double rtt = minRtt_ ? std::chrono::duration<double>(*minRtt_).count() : 0;
  auto budget = std::clamp(static_cast<std::size_t>(rtt * kLinkRate), kMinBudget, kChannelBuffer);
  std::size_t streams = 0;
  for (const auto& io : active_) {
    if (io->shared->mode == Mode::kStream && io->state == IoChannel::State::kRunning) streams++;
  }
  return std::max(budget / std::max<std::size_t>(streams, 1), kMinChannelWindow);
}

void Connection::appendStdout(IoChannel& io, const char* data, std::size_t len) {
  Channel& sh = *io.shared;
  std::lock_guard lock(sh.mu);
  if (sh.chunks.empty() || sh.chunks.back().size() + len > std::max(kChunk, sh.chunks.back().capacity())) {
    sh.chunks.emplace_back();
    sh.chunks.back().reserve(std::max(kChunk, len));
  }
  sh.chunks.back().append(data, len);
  sh.queued += len;
  io.gotData = true;
}

int Connection::onData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* user) {
  auto& io = *static_cast<IoChannel*>(user);
  Channel& sh = *io.shared;
  const char* bytes = static_cast<const char*>(data);
  if (io.state == IoChannel::State::kKilling) return static_cast<int>(len);
  io.sinceTopUp += len;
  if (isStderr) {
    if (sh.mode == Mode::kCombined) {
      std::lock_guard lock(sh.mu);
      sh.output.append(bytes, len);
      io.gotData = true;
    } else {
      sh.stderrTail.Write(std::string_view(bytes, len));
    }
    return static_cast<int>(len);
  }
  if (sh.mode == Mode::kStream) {
    {
      std::lock_guard lock(sh.mu);
      if (sh.queued >= kChannelBuffer) {
        // Leave it in libssh: the window stays closed until the caller
        // catches up.
        io.leftover = true;
        sh.wantRoom = true;
        return 0;
      }
    }
    io.conn->appendStdout(io, bytes, len);
    return static_cast<int>(len);
  }
  std::lock_guard lock(sh.mu);
  sh.output.append(bytes, len);
  io.gotData = true;
  return static_cast<int>(len);
}

void Connection::onEof(ssh_session, ssh_channel, void* user) {
  auto& io = *static_cast<IoChannel*>(user);
  io.remoteEof = true;
  if (!io.leftover) {
    std::lock_guard lock(io.shared->mu);
    io.shared->stdoutEnded = true;
    io.gotData = true;
  }
}

void Connection::onClose(ssh_session, ssh_channel, void* user) {
  auto& io = *static_cast<IoChannel*>(user);
  io.remoteClosed = true;
  io.remoteEof = true;
}

void Connection::onExitStatus(ssh_session, ssh_channel, int status, void* user) {
  static_cast<IoChannel*>(user)->exitStatus = status;
}

void Connection::onExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*, void* user) {
  static_cast<IoChannel*>(user)->exitSignal = signal != nullptr ? signal : "?";
}

void Connection::beginKill(IoChannel& io) {
  ssh_channel_request_send_signal(io.ch, "KILL");
  io.state = IoChannel::State::kKilling;
  io.killDeadline = Clock::now() + kKillGrace;
}

// Closes and frees the libssh channel; the shared record lives on.
void Connection::release(IoChannel& io) {
  if (io.ch == nullptr) return;
  ssh_remove_channel_callbacks(io.ch, &io.callbacks);
  if (io.state != IoChannel::State::kOpening || ssh_channel_is_open(io.ch)) ssh_channel_close(io.ch);
  ssh_channel_free(io.ch);
  io.ch = nullptr;
}

void Connection::finish(IoChannel& io) {
  auto status = io.exitStatus;
  auto signal = io.exitSignal;
  release(io);
  finishShared(*io.shared, [&](Channel& c) {
    c.exitStatus = status;
    c.exitSignal = signal;
  });
}

void Connection::failAll(const core::Error& err) {
  std::deque<std::shared_ptr<ProbeRequest>> probes;
  {
    std::lock_guard lock(mu_);
    dead_ = err;
    while (!inbox_.empty()) {
      waiting_.push_back(std::move(inbox_.front()));
      inbox_.pop_front();
    }
    probes.swap(probes_);
  }
  for (auto& p : probing_) probes.push_back(std::move(p));
  probing_.clear();
  for (auto& p : probes) {
    std::lock_guard lock(p->mu);
    p->done = true;
    p->cv.notify_all();
  }
  for (auto& io : active_) {
    bool running = io->state != IoChannel::State::kOpening;
    release(*io);
    finishShared(*io->shared, [&](Channel& c) {
      if (running) {
        c.transportError = err;
      } else {
        c.openError = err;
      }
    });
  }
  active_.clear();
  for (auto& c : waiting_) finishShared(*c, [&](Channel& ch) { ch.openError = err; });
  waiting_.clear();
}

}  // namespace detail

using detail::Channel;
using detail::Mode;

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

// The way a finished command ended, as the cause of "远程命令失败: %w".
std::optional<core::Error> exitFailure(const Channel& c) {
  if (c.transportError) return c.transportError;
  if (!c.exitSignal.empty()) return core::Errorf("远程进程被信号 {} 终止", c.exitSignal);
  if (!c.exitStatus) return core::Error("远程命令结束时没有报告退出状态");
  if (*c.exitStatus != 0) return core::Errorf("退出码 {}", *c.exitStatus);
  return std::nullopt;
}

std::string shorten(const std::string& fp) { return fp.size() > 24 ? fp.substr(0, 24) + "…" : fp; }

}  // namespace

SSH::SSH(std::unique_ptr<detail::Connection> conn, std::string fingerprint)
    : conn_(std::move(conn)), fingerprint_(std::move(fingerprint)) {}

SSH::~SSH() = default;

const std::string& SSH::HostKeyFingerprint() const { return fingerprint_; }

core::Status SSH::Close() {
  conn_->Stop();
  return {};
}

bool SSH::alive(std::chrono::milliseconds limit) { return conn_->Probe(limit); }

namespace {

// A cancel callback that wakes the caller waiting on `c`.
auto wakeOnCancel(Channel& c) {
  return [&c] {
    std::lock_guard lock(c.mu);
    c.callerCanceled = true;
    c.cv.notify_all();
  };
}

// Has the I/O thread kill and close the command; the caller returns at once.
void abortChannel(detail::Connection& conn, Channel& c) {
  {
    std::lock_guard lock(c.mu);
    c.aborted = true;
  }
  conn.Poke();
}

// Waits for the command to finish or for `ctx` to end; true when it finished.
// On the end of `ctx` the command is aborted.
bool awaitFinish(detail::Connection& conn, Channel& c, const core::Context& ctx) {
  core::CancelGuard guard(ctx, wakeOnCancel(c));
  {
    std::unique_lock lock(c.mu);
    c.cv.wait(lock, [&] { return c.finished || c.callerCanceled; });
    if (c.finished) return true;
  }
  abortChannel(conn, c);
  return false;
}

}  // namespace

core::CommandResult SSH::Run(const core::Context& ctx, const std::string& command) {
  auto c = std::make_shared<Channel>(Mode::kCombined, command, std::nullopt);
  conn_->Submit(c);
  bool done = awaitFinish(*conn_, *c, ctx);
  std::lock_guard lock(c->mu);
  if (!done) return {c->output, core::Fail(ctx.ErrOrCanceled())};
  if (c->openError) return {c->output, core::Fail(core::Wrap("创建 SSH 会话失败", *c->openError))};
  std::optional<core::Error> failure = c->startError ? c->startError : exitFailure(*c);
  if (failure)
    return {c->output,
            core::Fail(core::Errorf("远程命令失败: {} ({})", failure->Text(), Digest(c->output)).Keep(*failure))};
  return {c->output, {}};
}

StreamResult SSH::StreamDetail(const core::Context& ctx, const std::string& command, core::Writer& out,
                               const std::optional<std::string>& stdinData) {
  auto c = std::make_shared<Channel>(Mode::kStream, command, stdinData);
  detail::countingWriter counter(out);
  core::CancelGuard guard(ctx, wakeOnCancel(*c));
  conn_->Submit(c);

  bool canceled = false;
  for (;;) {
    std::deque<std::string> got;
    {
      std::unique_lock lock(c->mu);
      c->cv.wait(lock, [&] { return c->callerCanceled || !c->chunks.empty() || c->stdoutEnded; });
      if (c->callerCanceled) {
        canceled = true;
        break;
      }
      if (c->chunks.empty()) break;  // every stdout byte was written
      got.swap(c->chunks);
    }
    for (auto& chunk : got) {
      auto st = counter.Write(chunk);
      bool poke = false;
      {
        std::lock_guard lock(c->mu);
        c->queued -= chunk.size();
        if (c->wantRoom && c->queued <= detail::kChannelBuffer - detail::kTopUpStep) {
          c->wantRoom = false;
          poke = true;
        }
      }
      if (poke) conn_->Poke();
      if (!st) {
        abortChannel(*conn_, *c);
        return {counter.n, "", core::Fail(core::Wrap("读取远程数据失败", st.error()))};
      }
      std::string().swap(chunk);
    }
  }

  std::unique_lock lock(c->mu);
  if (!canceled) c->cv.wait(lock, [&] { return c->callerCanceled || c->finished; });
  if (canceled || !c->finished) {
    lock.unlock();
    abortChannel(*conn_, *c);
    return {counter.n, "", core::Fail(ctx.ErrOrCanceled())};
  }
  if (c->openError) return {counter.n, "", core::Fail(core::Wrap("创建 SSH 会话失败", *c->openError))};
  if (c->startError) return {counter.n, "", core::Fail(core::Wrap("启动远程命令失败", *c->startError))};
  if (c->transportError) return {counter.n, "", core::Fail(core::Wrap("读取远程数据失败", *c->transportError))};
  std::string tail = c->stderrTail.Text();
  if (auto failure = exitFailure(*c)) {
    return {counter.n, tail,
            core::Fail(core::Errorf("远程命令失败: {} ({})", failure->Text(), Digest(tail)).Keep(*failure))};
  }
  return {counter.n, tail, {}};
}

core::CommandResult SSH::RunPython(const core::Context& ctx, const std::string& script) {
  auto c = std::make_shared<Channel>(Mode::kScript, detail::kScriptCommand, script);
  conn_->Submit(c);
  bool done = awaitFinish(*conn_, *c, ctx);
  std::lock_guard lock(c->mu);
  if (!done) return {c->output, core::Fail(ctx.ErrOrCanceled())};
  if (c->openError) return {c->output, core::Fail(core::Wrap("创建 SSH 会话失败", *c->openError))};
  if (c->startError) return {c->output, core::Fail(core::Wrap("启动远程脚本失败", *c->startError))};
  if (c->stdinError) return {c->output, core::Fail(core::Wrap("写入远程脚本失败", *c->stdinError))};
  if (c->eofError) return {c->output, core::Fail(core::Wrap("关闭远程 stdin 失败", *c->eofError))};
  if (auto failure = exitFailure(*c)) {
    return {c->output,
            core::Fail(
                core::Errorf("远程脚本失败: {} ({})", failure->Text(), Digest(c->stderrTail.Text())).Keep(*failure))};
  }
  return {c->output, {}};
}

core::Result<std::string> SSH::ReadFile(const core::Context& ctx, const std::string& path) {
  auto r = Run(ctx, "cat -- " + ShellQuote(path));
  if (!r.status) return core::Fail(r.status.error());
  return std::move(r.Output);
}

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'') {
      out += "'\\''";
    } else {
      out += ch;
    }
  }
  out += '\'';
  return out;
}

std::string Digest(std::string_view output) {
  auto lines = core::Split(core::TrimSpace(output), "\n");
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = core::TrimSpace(*it);
    if (line.empty() || core::HasPrefix(line, "tar: Error is not recoverable") ||
        core::HasPrefix(line, "tar: Error exit delayed")) {
      continue;
    }
    if (line.size() <= 300) return std::string(line);
    // Cut at a character boundary so the message stays valid UTF-8.
    std::size_t cut = 300;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    return std::string(line.substr(0, cut)) + "…";
  }
  return "无输出";
}

// ---------------------------------------------------------------------------
// Dial

namespace {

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
  return std::shared_ptr<SSH>(new SSH(std::move(conn), std::move(st->fingerprint)));
}

}  // namespace pelora::bt
