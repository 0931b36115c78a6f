// The connection behind an SSH object: its session, its I/O thread, its commands.
//
// Internal to the SSH layer (it needs libssh's headers, which only this
// module's sources see). ssh_connection.cpp runs the thread and the channel
// state machine, ssh_dial.cpp makes the session, ssh.cpp turns a finished
// command into its caller's result.
#pragma once

#include <libssh/libssh.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bt/ssh_detail.h"
#include "core/error.h"

namespace pelora::bt::detail {

using Clock = std::chrono::steady_clock;

// Bytes of one streaming channel that may wait for the caller's writer; also
// the most window one channel is ever granted.
inline constexpr std::size_t kChannelBuffer = 16u << 20;
// Once the queue is this close to full, the I/O thread waits for the caller.
inline constexpr std::size_t kTopUpStep = kChannelBuffer / 8;
// An upload's standard input is read in pieces of this size, and at most
// kUploadQueue bytes of them wait for the I/O thread.
inline constexpr std::size_t kUploadPiece = 256u << 10;
inline constexpr std::size_t kUploadQueue = kChannelBuffer / 4;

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
int connectSession(OwnedSession& s);
void disconnectSession(OwnedSession& s);
// Frees a session and closes its socket unless libssh has done or will do so.
void freeSession(const OwnedSession& s);

// What a command does with its output.
enum class Mode {
  kCombined,  // Run: stdout and stderr into `output`, in arrival order
  kStream,    // StreamDetail: stdout through `chunks` to the caller; stderr into the tail
  kScript,    // RunPython: stdout into `output`; stderr into the tail
  kUpload,    // Upload: stdin from `input`; both streams into `outputTail`, stderr also into the tail
};

// A piece of an upload's standard input: kUploadPiece bytes of room, `size`
// of them filled.
struct InputPiece {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
};

// One command, shared by the caller's thread and the I/O thread.
struct Channel {
  Channel(Mode m, std::string cmd, std::optional<std::string> in)
      : mode(m), command(std::move(cmd)), stdinData(std::move(in)) {}

  // Fixed at creation.
  const Mode mode;
  const std::string command;
  const std::optional<std::string> stdinData;  // for kUpload: the head, sent before `input`

  TailBuffer stderrTail{kTailLimit};        // has its own lock
  TailBuffer outputTail{kOutputTailLimit};  // kUpload only; has its own lock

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

  // kUpload: standard input on its way from the caller to the I/O thread.
  std::deque<InputPiece> input;                // filled pieces, oldest first
  std::vector<std::unique_ptr<char[]>> spare;  // written pieces' memory, for the caller to fill again
  std::size_t inputQueued = 0;                 // bytes handed over and not yet written
  bool inputEnded = false;                     // the caller has queued its last piece
  bool inputStarved = false;                   // the I/O thread found `input` empty: poke it for the next piece
  bool wantInputRoom = false;                  // the caller waits for `inputQueued` to drop to half
  bool inputWritten = false;                   // every byte of the input went to the channel
  std::int64_t sent = 0;                       // bytes of `input` (not the head) the channel took
};

struct IoChannel;     // the I/O thread's view of a channel
struct ProbeRequest;  // one liveness probe waiting for its verdict

// The connection: the session, its I/O thread and the request inbox. The
// public methods are safe from any thread; libssh is only ever called from
// the I/O thread (and, before it starts and after it ended, by the owner).
class Connection {
 public:
  // Takes over an authenticated session and starts the I/O thread.
  explicit Connection(OwnedSession s);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Hands a command to the I/O thread; finishes it at once with an error when
  // the connection is gone.
  void Submit(const std::shared_ptr<Channel>& c);
  // Wakes the I/O thread to look at its channels again.
  void Poke();
  // Sends keepalive@openssh.com and waits for the I/O thread's verdict:
  // alive when a reply arrived within `limit` and the transport is up.
  bool Probe(std::chrono::milliseconds limit);
  // Ends the I/O thread (running commands fail) and disconnects. Idempotent.
  void Stop();

 private:
  void loop();
  void takeInbox();
  void startWaiting();
  void step(IoChannel& io);
  void writeStdinData(IoChannel& io);
  std::optional<int> writeInputs();
  bool writeInput(IoChannel& io, bool& called);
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
  // How soon the next poll must return, when sooner than its usual limit:
  // uploads with more to write, or whose window may have opened unseen.
  std::optional<int> nextPoll_;
  // Probes waiting for the reply to the keepalive in flight (libssh allows
  // one global request at a time, so later probes share it).
  std::vector<std::shared_ptr<ProbeRequest>> probing_;
  bool keepaliveInFlight_ = false;

  std::thread thread_;  // last: started once the rest is ready
};

}  // namespace pelora::bt::detail
