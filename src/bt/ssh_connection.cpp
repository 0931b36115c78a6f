// The I/O thread of an SSH connection and the state machine of its channels.
//
// A libssh session must never be touched by two threads at once, and a
// thread that blocks inside libssh holds up every channel of the session. So
// each connection has one I/O thread that alone owns the session after the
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
// Uploads run the other way: the caller reads its source into pieces and
// queues them (at most kUploadQueue bytes, then it waits), and the I/O thread
// writes them with ssh_channel_write. In non-blocking mode that call takes
// only what the server's window allows and returns the count, 0 while the
// window is shut, so the thread never waits on a window: the server's window
// adjustment arrives on the socket and wakes the loop. A window adjustment
// can also be taken in by any other libssh call of the same pass, with no
// trace for us, so the uploads are written last in each pass; only when an
// upload that found its window shut was followed by another one does the
// loop look again after a short while. Each upload writes at most
// kUploadBurst bytes a pass, so that one fast upload never holds up the
// other channels.
//
// Cancellation: the caller marks its channel aborted and returns at once with
// what it has. The I/O thread then sends the "KILL" signal request (OpenSSH's
// sshd kills the remote process group: checked with ps against 9.2), waits
// up to kKillGrace for the server to close the channel, and closes and frees
// it. Closing without the signal would leave a quiet remote process running.
//
// Liveness: a probe asks the I/O thread to send keepalive@openssh.com with a
// reply wanted, without blocking (probes that arrive while one is in flight
// share it: libssh keeps one global request pending at a time). The thread
// goes on serving every channel, polling at least every 50 ms while a probe
// waits, and after each poll asks libssh whether the reply has come. Any
// reply, the server's usual refusal included, with the transport still up,
// makes the waiting probes alive; a probe whose deadline passes first is
// dead, and its keepalive stays in flight for later probes to share.

#include "bt/ssh_connection.h"

#include <libssh/callbacks.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "core/priority.h"

namespace pelora::bt::detail {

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
// The most one upload writes in one pass of the loop.
constexpr std::size_t kUploadBurst = 1u << 20;
// How soon the loop looks again at an upload whose window adjustment another
// upload's write may have taken in.
constexpr int kWindowRecheckMs = 20;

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

core::Status TailBuffer::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (data.size() >= limit_) {
    buf_.assign(data.substr(data.size() - limit_));
  } else {
    buf_.append(data);
    if (buf_.size() > limit_) buf_.erase(0, buf_.size() - limit_);
  }
  return {};
}

std::string TailBuffer::Text() const {
  std::lock_guard lock(mu_);
  return buf_;
}

// The I/O thread's view of a channel.
struct IoChannel {
  enum class State { kOpening, kExecuting, kRunning, kKilling };

  std::shared_ptr<Channel> shared;
  Connection* conn = nullptr;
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
  InputPiece piece;                         // kUpload: the piece being written
  std::size_t pieceOffset = 0;              // bytes of `piece` written
  bool windowShut = false;                  // kUpload: the last write found the server's window shut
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
    int timeout = killing || !probing_.empty() ? 50 : 500;
    if (nextPoll_) timeout = std::min(timeout, *nextPoll_);
    int rc = ssh_event_dopoll(event_, timeout);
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
    nextPoll_ = writeInputs();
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
    // An upload's input is written in writeInputs, after every other call.
    if (sh.mode != Mode::kUpload) writeStdinData(io);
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

// Gives a command its fixed standard input, or ends the input at once when
// there is none.
void Connection::writeStdinData(IoChannel& io) {
  Channel& sh = *io.shared;
  if (io.stdinDone) return;
  if (!sh.stdinData) {
    // No input to give: end it at once, or a command that reads it (a
    // password prompt without a terminal, a "read" in a shell profile)
    // waits for ever. A failure here shows in the command's outcome.
    io.stdinDone = true;
    ssh_channel_send_eof(io.ch);
    return;
  }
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

// Writes every running upload's input as far as the windows allow; returns
// how soon the loop must look again, if sooner than it would.
std::optional<int> Connection::writeInputs() {
  std::optional<int> next;
  auto within = [&](int ms) { next = std::min(next.value_or(ms), ms); };
  bool shutBefore = false;  // an upload found its window shut, and libssh has run since
  for (auto& p : active_) {
    IoChannel& io = *p;
    if (io.shared->mode != Mode::kUpload || io.state != IoChannel::State::kRunning || io.stdinDone) continue;
    bool called = false;
    if (writeInput(io, called)) within(0);
    if (called && shutBefore) within(kWindowRecheckMs);
    if (called && io.windowShut) shutBefore = true;
  }
  // A close taken in by these writes is acted on in the next pass, at once.
  for (auto& p : active_) {
    if (p->shared->mode == Mode::kUpload && p->state == IoChannel::State::kRunning && p->remoteClosed) within(0);
  }
  return next;
}

// Writes the head, then the caller's pieces, while the server's window takes
// them, at most kUploadBurst bytes; ends the input after the last piece.
// Returns true when the burst ran out with more to write; sets `called` once
// it has called libssh.
bool Connection::writeInput(IoChannel& io, bool& called) {
  Channel& sh = *io.shared;
  io.windowShut = false;
  auto fail = [&] {
    auto err = core::Error(lastError());
    io.stdinDone = true;
    // A command still reading must not wait for ever: its end shows what it
    // made of the cut input.
    ssh_channel_send_eof(io.ch);
    std::lock_guard lock(sh.mu);
    sh.stdinError = err;
    sh.cv.notify_all();
    return false;
  };
  const std::string& head = *sh.stdinData;
  while (io.stdinOffset < head.size()) {
    called = true;
    int n = ssh_channel_write(io.ch, head.data() + io.stdinOffset, static_cast<uint32_t>(head.size() - io.stdinOffset));
    if (n < 0) return fail();
    if (n == 0) {
      io.windowShut = true;
      return false;
    }
    io.stdinOffset += static_cast<std::size_t>(n);
  }
  std::size_t burst = 0;
  for (;;) {
    if (!io.piece.data) {
      std::lock_guard lock(sh.mu);
      if (sh.input.empty()) {
        if (!sh.inputEnded) {
          sh.inputStarved = true;  // the caller pokes the loop with its next piece
          return false;
        }
        sh.inputWritten = true;
        break;
      }
      io.piece = std::move(sh.input.front());
      sh.input.pop_front();
      io.pieceOffset = 0;
    }
    if (burst >= kUploadBurst) return true;
    std::size_t len = std::min(io.piece.size - io.pieceOffset, kUploadBurst - burst);
    called = true;
    int n = ssh_channel_write(io.ch, io.piece.data.get() + io.pieceOffset, static_cast<uint32_t>(len));
    if (n < 0) return fail();
    auto wrote = static_cast<std::size_t>(n);
    io.pieceOffset += wrote;
    burst += wrote;
    {
      std::lock_guard lock(sh.mu);
      sh.sent += n;
      sh.inputQueued -= wrote;
      if (io.pieceOffset >= io.piece.size) {
        sh.spare.push_back(std::move(io.piece.data));
        io.piece = {};
      }
      if (sh.wantInputRoom && sh.inputQueued <= kUploadQueue / 2) {
        sh.wantInputRoom = false;
        sh.cv.notify_all();
      }
    }
    if (wrote < len) {
      io.windowShut = true;  // the server's adjustment wakes the loop
      return false;
    }
  }
  called = true;
  io.stdinDone = true;
  if (ssh_channel_send_eof(io.ch) != SSH_OK) {
    auto err = core::Error(lastError());
    std::lock_guard lock(sh.mu);
    sh.eofError = err;
  }
  return false;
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
  if (sh.mode == Mode::kUpload) {
    std::string_view text(bytes, len);
    sh.outputTail.Write(text);
    if (isStderr) sh.stderrTail.Write(text);
    return static_cast<int>(len);
  }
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

}  // namespace pelora::bt::detail
