// The SSH class: commands on a connection's I/O thread, and how each ends for its caller.
//
// Every command is a Channel handed to the connection (ssh_connection.cpp);
// the caller's thread waits on it, writes streamed output (or reads an
// upload's input) itself, and on the end of its context marks it aborted and
// returns at once. What a finished command reports is decided in one place,
// `outcome`, from the channel's recorded errors and exit.

#include "bt/ssh.h"

#include <chrono>
#include <deque>
#include <utility>

#include "bt/ssh_connection.h"
#include "core/strings.h"

namespace pelora::bt {

using detail::Channel;
using detail::Mode;

namespace {

// Forwards every write to `inner` and counts the bytes it accepted.
class CountingWriter : public core::Writer {
 public:
  explicit CountingWriter(core::Writer& inner) : inner_(inner) {}
  core::Status Write(std::string_view data) override {
    auto st = inner_.Write(data);
    if (st) n += static_cast<std::int64_t>(data.size());
    return st;
  }
  std::int64_t n = 0;

 private:
  core::Writer& inner_;
};

const char* const kScriptCommand =
    "f=$(mktemp /tmp/pelora-XXXXXX.py) && cat > \"$f\" && python3 \"$f\"; rc=$?; rm -f \"$f\"; exit $rc";

// The way a finished command ended, as the cause of "远程命令失败: %w".
std::optional<core::Error> exitFailure(const Channel& c) {
  if (c.transportError) return c.transportError;
  if (!c.exitSignal.empty()) return core::Errorf("远程进程被信号 {} 终止", c.exitSignal);
  if (!c.exitStatus) return core::Error("远程命令结束时没有报告退出状态");
  if (*c.exitStatus != 0) return core::Errorf("退出码 {}", *c.exitStatus);
  return std::nullopt;
}

// How each kind of command words its failures. A step without its own text
// is not reported on its own: a failed exec or a broken connection then
// shows as the command's failure, and a failed write to standard input is
// left to the exit status, which tells its consequence.
struct FailureTexts {
  const char* failed;      // the command failed: "<failed>: <cause> (<line of output>)"
  const char* start;       // the exec request was refused
  const char* stdinWrite;  // standard input could not be written
  const char* stdinClose;  // standard input could not be closed
  const char* transport;   // the connection broke while the command ran
};

const FailureTexts& failureTexts(Mode mode) {
  static const FailureTexts kRun{"远程命令失败", nullptr, nullptr, nullptr, nullptr};
  static const FailureTexts kStream{"远程命令失败", "启动远程命令失败", nullptr, nullptr, "读取远程数据失败"};
  static const FailureTexts kScript{"远程脚本失败", "启动远程脚本失败", "写入远程脚本失败", "关闭远程 stdin 失败",
                                    nullptr};
  // An upload's input that cannot be written or closed is left to how the
  // command ends: killed, failed, or done without reading all of it.
  static const FailureTexts kUpload{"远程命令失败", "启动远程命令失败", nullptr, nullptr, "上传数据失败"};
  switch (mode) {
    case Mode::kCombined:
      return kRun;
    case Mode::kStream:
      return kStream;
    case Mode::kUpload:
      return kUpload;
    case Mode::kScript:
      break;
  }
  return kScript;
}

// The output a failure's line is picked from: Run's combined output; an
// upload's standard error, or its combined output when standard error says
// nothing (a script may report on stdout); otherwise the standard error tail.
std::string failureOutput(const Channel& c) {
  if (c.mode == Mode::kCombined) return c.output;
  std::string err = c.stderrTail.Text();
  if (c.mode == Mode::kUpload && core::TrimSpace(err).empty()) return c.outputTail.Text();
  return err;
}

// What a finished command reports to its caller; the failure's line of
// output comes from `failureOutput`. Call with `c.mu` held.
core::Status outcome(const Channel& c, const ErrorLineFunc& errorLine) {
  const FailureTexts& t = failureTexts(c.mode);
  if (c.openError) return core::Fail(core::Wrap("创建 SSH 会话失败", *c.openError));
  if (c.startError && t.start != nullptr) return core::Fail(core::Wrap(t.start, *c.startError));
  if (c.stdinError && t.stdinWrite != nullptr) return core::Fail(core::Wrap(t.stdinWrite, *c.stdinError));
  if (c.eofError && t.stdinClose != nullptr) return core::Fail(core::Wrap(t.stdinClose, *c.eofError));
  if (c.transportError && t.transport != nullptr) return core::Fail(core::Wrap(t.transport, *c.transportError));
  std::optional<core::Error> failure = c.startError ? c.startError : exitFailure(c);
  if (!failure) {
    if (c.mode != Mode::kUpload || c.inputWritten) return {};
    return core::Fail(core::Errorf("{} ({})", ErrInputUnread.Text(), errorLine(failureOutput(c))).Keep(ErrInputUnread));
  }
  std::string line = errorLine(failureOutput(c));
  return core::Fail(core::Errorf("{}: {} ({})", t.failed, failure->Text(), line).Keep(*failure));
}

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

// Runs a command whose output the channel gathers whole (Run, RunPython).
core::CommandResult runGathered(detail::Connection& conn, const ErrorLineFunc& errorLine, const core::Context& ctx,
                                const std::shared_ptr<Channel>& c) {
  conn.Submit(c);
  bool done = awaitFinish(conn, *c, ctx);
  std::lock_guard lock(c->mu);
  if (!done) return {c->output, core::Fail(ctx.ErrOrCanceled())};
  return {c->output, outcome(*c, errorLine)};
}

}  // namespace

SSH::SSH(std::unique_ptr<detail::Connection> conn, std::string fingerprint, ErrorLineFunc errorLine)
    : conn_(std::move(conn)), fingerprint_(std::move(fingerprint)), errorLine_(std::move(errorLine)) {}

SSH::~SSH() = default;

const std::string& SSH::HostKeyFingerprint() const { return fingerprint_; }

core::Status SSH::Close() {
  conn_->Stop();
  return {};
}

bool SSH::alive(std::chrono::milliseconds limit) { return conn_->Probe(limit); }

core::CommandResult SSH::Run(const core::Context& ctx, const std::string& command) {
  return runGathered(*conn_, errorLine_, ctx, std::make_shared<Channel>(Mode::kCombined, command, std::nullopt));
}

StreamResult SSH::StreamDetail(const core::Context& ctx, const std::string& command, core::Writer& out,
                               const std::optional<std::string>& stdinData) {
  auto c = std::make_shared<Channel>(Mode::kStream, command, stdinData);
  CountingWriter counter(out);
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
  // The tail goes back with the command's own ending only, not when it
  // never ran or its connection broke.
  bool ran = !c->openError && !c->startError && !c->transportError;
  return {counter.n, ran ? c->stderrTail.Text() : "", outcome(*c, errorLine_)};
}

UploadResult SSH::Upload(const core::Context& ctx, const std::string& command, std::string_view head, core::Reader& in,
                         const std::function<void(std::int64_t sent)>& progress) {
  constexpr auto kProgressEvery = std::chrono::milliseconds(100);
  using Clock = std::chrono::steady_clock;
  auto c = std::make_shared<Channel>(Mode::kUpload, command, std::string(head));
  core::CancelGuard guard(ctx, wakeOnCancel(*c));
  conn_->Submit(c);

  auto sentSoFar = [&] {
    std::lock_guard lock(c->mu);
    return c->sent;
  };
  std::int64_t reported = 0;
  auto nextReport = Clock::now() + kProgressEvery;
  // Reports a grown total once its time has come. Call without the lock.
  auto report = [&] {
    if (!progress || Clock::now() < nextReport) return;
    nextReport = Clock::now() + kProgressEvery;
    std::int64_t sent = sentSoFar();
    if (sent == reported) return;
    reported = sent;
    progress(sent);
  };
  // Waits on the channel until `done` holds, reporting progress meanwhile.
  auto waitUntil = [&](std::unique_lock<std::mutex>& lock, const auto& done) {
    while (!done()) {
      if (!progress) {
        c->cv.wait(lock);
      } else if (c->cv.wait_until(lock, nextReport) == std::cv_status::timeout) {
        lock.unlock();
        report();
        lock.lock();
      }
    }
  };
  auto result = [&](core::Status status) {
    UploadResult r{sentSoFar(), c->outputTail.Text(), c->stderrTail.Text(), std::move(status)};
    if (progress) progress(r.Sent);
    return r;
  };
  // The command has ended or can take no more input, or the caller gave up:
  // whatever is read from now on would go nowhere. Call with the lock.
  auto stopped = [&] { return c->callerCanceled || c->finished || c->stdinError.has_value(); };
  auto stoppedNow = [&] {
    std::lock_guard lock(c->mu);
    return stopped();
  };

  bool ended = false;
  while (!ended) {
    std::unique_ptr<char[]> buf;
    {
      std::unique_lock lock(c->mu);
      // Once full, the queue is let drain to half before the caller goes on:
      // one wake-up per many pieces, not one per piece.
      waitUntil(lock, [&] {
        if (stopped()) return true;
        if (c->wantInputRoom) return false;
        if (c->inputQueued + detail::kUploadPiece <= detail::kUploadQueue) return true;
        c->wantInputRoom = true;
        return false;
      });
      if (stopped()) break;
      if (!c->spare.empty()) {
        buf = std::move(c->spare.back());
        c->spare.pop_back();
      }
    }
    if (!buf) buf = std::make_unique_for_overwrite<char[]>(detail::kUploadPiece);
    // Whole pieces make few, large writes, which is what keeps pace with
    // OpenSSH's client.
    std::size_t size = 0;
    while (size < detail::kUploadPiece && !ended) {
      if (stoppedNow()) break;
      auto n = in.Read(buf.get() + size, detail::kUploadPiece - size);
      if (!n) {
        abortChannel(*conn_, *c);
        return result(core::Fail(n.error()));
      }
      size += *n;
      ended = *n == 0;
    }
    bool poke;
    {
      std::lock_guard lock(c->mu);
      if (stopped()) break;
      if (size > 0) {
        c->input.push_back({std::move(buf), size});
        c->inputQueued += size;
      }
      c->inputEnded = ended;
      poke = c->inputStarved;
      c->inputStarved = false;
    }
    if (poke) conn_->Poke();
    report();
  }

  {
    std::unique_lock lock(c->mu);
    waitUntil(lock, [&] { return c->callerCanceled || c->finished; });
    if (c->finished) {
      auto status = outcome(*c, errorLine_);
      lock.unlock();
      return result(std::move(status));
    }
  }
  abortChannel(*conn_, *c);
  return result(core::Fail(ctx.ErrOrCanceled()));
}

core::CommandResult SSH::RunPython(const core::Context& ctx, const std::string& script) {
  return runGathered(*conn_, errorLine_, ctx, std::make_shared<Channel>(Mode::kScript, kScriptCommand, script));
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

std::string LastOutputLine(std::string_view output, const std::function<bool(std::string_view line)>& skip) {
  auto lines = core::Split(core::TrimSpace(output), "\n");
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = core::TrimSpace(*it);
    if (line.empty() || (skip && skip(line))) continue;
    if (line.size() <= 300) return std::string(line);
    // Cut at a character boundary so the message stays valid UTF-8.
    std::size_t cut = 300;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    return std::string(line.substr(0, cut)) + "…";
  }
  return "无输出";
}

}  // namespace pelora::bt
