// SSH connections to managed servers and the pool that shares them.
//
// An SSH object is one authenticated connection. It is safe to use from many
// threads at once: every command runs on its own channel of the connection,
// and one slow consumer never holds up the others. Commands beyond the
// server's per-connection session limit wait for a free channel.
//
// Every call that talks to the server takes a Context; when it ends, the
// remote command is sent the "KILL" signal, its channel is closed, and the
// call returns the context's error with whatever was gathered so far.
//
// The Pool keeps one live connection per managed server and hands it to
// concurrent users; every successful Get is paired with one Release.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/io.h"

namespace pelora::bt {

// Picks the line of a failed command's output that its error message shows,
// as in "远程命令失败: 退出码 1 (<line>)".
using ErrorLineFunc = std::function<std::string(std::string_view output)>;

// The parameters of one dial.
struct SSHTarget {
  std::string Host;                // host name, IPv4 or IPv6 address, without port
  int Port = 0;                    // 0 means 22
  std::string User;                // empty means "root"
  std::string Password;            // empty means no password authentication
  std::string PrivateKey;          // PEM/OpenSSH key text without pass phrase; empty means none
  std::string HostKeyFingerprint;  // "SHA256:…" recorded at first contact; empty: none yet
  // The connection's summary of a failed command's output. Which lines say
  // nothing depends on the commands run (tar's closing remarks, for the
  // backups), so the layer that runs them supplies it; empty: LastOutputLine.
  ErrorLineFunc ErrorLine;
};

// clang-format off
inline const core::Error ErrHostKeyMismatch = core::Error::Sentinel(
    "SSH 主机密钥与首次连接时记录的不一致，可能被中间人劫持或服务器已重装。确认无误后请在服务器设置中点击「重新信任主机密钥」");
// clang-format on

// The outcome of StreamDetail: bytes accepted by the writer, the last 8192
// bytes of the command's standard error, and how the command ended.
struct StreamResult {
  std::int64_t Bytes = 0;
  std::string StderrTail;
  core::Status status;
};

// A command that was given input ended well before it had read all of it:
// a restore that stops early has restored only part of its archive.
inline const core::Error ErrInputUnread = core::Error::Sentinel("远程命令未读完输入即结束");

// The outcome of Upload: bytes of `in` the server's channel accepted, the
// command's output (stdout and stderr in arrival order, the last 16 KiB),
// the last 8192 bytes of its standard error, and how it ended.
struct UploadResult {
  std::int64_t Sent = 0;
  std::string OutputTail;
  std::string StderrTail;
  core::Status status;
};

namespace detail {
class Connection;  // the I/O thread and the libssh session it alone owns
struct PoolSlot;   // the pool's bookkeeping for a pooled connection
}  // namespace detail

class Pool;

// One open connection. Thread-safe: many commands at once from many threads.
class SSH : public core::CommandRunner, public std::enable_shared_from_this<SSH> {
 public:
  ~SSH() override;
  SSH(const SSH&) = delete;
  SSH& operator=(const SSH&) = delete;

  // The fingerprint of the host key the server presented during this dial.
  const std::string& HostKeyFingerprint() const;

  // Closes the connection; commands still running fail. Idempotent.
  core::Status Close();

  // Runs one shell command; Output is stdout and stderr in arrival order.
  // The command's standard input is closed at once.
  core::CommandResult Run(const core::Context& ctx, const std::string& command) override;

  // Runs one command and copies its standard output into `out` (on the
  // calling thread, never held whole in memory). `stdinData`, when present
  // (even empty), is written to the command's standard input and the input
  // is closed before any output is read; keep it small. Without it the
  // input is closed at once, so a command that reads it never waits.
  StreamResult StreamDetail(const core::Context& ctx, const std::string& command, core::Writer& out,
                            const std::optional<std::string>& stdinData);

  // Runs one command with its standard input streamed from `in`, read on
  // the calling thread in pieces of 256 KiB and never held whole: at most a
  // few MiB wait for the connection, and the caller blocks while they do.
  // `head`, when not empty, is sent before the first byte of `in` (a
  // password line the command reads first; it does not count in Sent). The
  // input is closed once `in` ends. `progress`, when set, is called on the
  // calling thread with the running total of Sent, at most every 100 ms or
  // so while it grows, and once at the end.
  //
  // The command must read its input to the end. One that ends first stops
  // the upload at once (`in` is read no further): a non-zero exit is
  // "远程命令失败: 退出码 N (<line>)", a zero one ErrInputUnread with the
  // same line. The line comes from standard error, or from the combined
  // output when standard error has none. Input already handed to the
  // server (up to its channel window, 2 MiB with OpenSSH) may still be
  // unread when a command ends, so one that stops within the last stretch of
  // its input goes unnoticed; one that stops earlier never does.
  // An error of `in` kills the command and is returned as it is; a broken
  // connection is "上传数据失败: <cause>".
  UploadResult Upload(const core::Context& ctx, const std::string& command, std::string_view head, core::Reader& in,
                      const std::function<void(std::int64_t sent)>& progress = {});

  // Runs a Python 3 script sent on standard input (never on the command
  // line). Output is the script's standard output only.
  core::CommandResult RunPython(const core::Context& ctx, const std::string& script);

  // Reads one remote file with "cat".
  core::Result<std::string> ReadFile(const core::Context& ctx, const std::string& path);

 private:
  friend core::Result<std::shared_ptr<SSH>> DialSSH(const core::Context&, std::chrono::milliseconds, const SSHTarget&);
  friend class Pool;
  SSH(std::unique_ptr<detail::Connection> conn, std::string fingerprint, ErrorLineFunc errorLine);

  // Sends keepalive@openssh.com with a reply wanted and waits for the
  // connection's I/O thread to judge it: alive when any reply (a refusal
  // too) arrives within `limit` and the transport is still up.
  bool alive(std::chrono::milliseconds limit);

  const std::unique_ptr<detail::Connection> conn_;
  const std::string fingerprint_;
  const ErrorLineFunc errorLine_;
  // Set by the Pool for connections it made; guarded by the pool's lock.
  std::shared_ptr<detail::PoolSlot> slot_;
};

// Opens and authenticates a connection. `connectTimeout` bounds the TCP
// connect and the handshake; the context may end the dial earlier, in which
// case its error is returned at once and a late connection is closed.
core::Result<std::shared_ptr<SSH>> DialSSH(const core::Context& ctx, std::chrono::milliseconds connectTimeout,
                                           const SSHTarget& target);

// The last line of `output` that is not empty once trimmed and that `skip`
// (when given) does not reject, trimmed and cut to 300 bytes at a character
// boundary (then "…"); "无输出" when there is none.
std::string LastOutputLine(std::string_view output, const std::function<bool(std::string_view line)>& skip = {});

// `s` in single quotes for a POSIX shell, each ' written as '\''.
std::string ShellQuote(std::string_view s);

// One shared live connection per server identifier. All methods are safe to
// call from any thread; no network work happens under the pool's lock.
class Pool {
 public:
  using DialFunc = std::function<core::Result<std::shared_ptr<SSH>>(const core::Context&, std::chrono::milliseconds,
                                                                    const SSHTarget&)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  Pool();
  // For tests: a dial function and a clock in place of DialSSH and steady_clock.
  Pool(DialFunc dial, Clock clock);
  ~Pool();  // closes every pooled connection
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The server's shared live connection (probed first), dialling one when
  // there is none or the pooled one is dead. Pair each success with Release.
  core::Result<std::shared_ptr<SSH>> Get(const core::Context& ctx, std::int64_t serverID,
                                         std::chrono::milliseconds timeout, const SSHTarget& target);
  // Gives a connection back; null or unpooled connections are ignored.
  void Release(const std::shared_ptr<SSH>& conn);
  // Takes the server's entry out; its connection closes once nobody holds it.
  void Drop(std::int64_t serverID);
  // Closes unheld entries last handed out more than `maxIdle` ago; returns
  // how many.
  int CloseIdle(std::chrono::milliseconds maxIdle);
  // Closes every pooled connection at once, held or not.
  void CloseAll();

 private:
  const DialFunc dial_;
  const Clock clock_;

  std::mutex mu_;  // guards conns_ and every slot's refs, lastUsed and dead
  std::map<std::int64_t, std::shared_ptr<SSH>> conns_;
};

}  // namespace pelora::bt
