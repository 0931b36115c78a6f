// The one way this program makes an HTTP request: a libcurl easy handle with
// the house policy fixed and the caller's choices on top.
//
// Fixed for every transfer, so no caller can forget one:
//   - http and https only, for the request and for any redirect target;
//   - no redirect is followed (a caller that follows them checks each hop
//     itself); no proxy, whatever the environment says;
//   - a fresh connection, closed after the transfer (an address guard must
//     see every connection it allows);
//   - no "Expect: 100-continue" pause before a body, no signals;
//   - cancellation through the caller's core::Context (see Perform).
//
// Chosen by the caller: URL, method, headers and body (held, or read from a
// source of known length as it is sent), the connect and total
// time limits, what becomes of the response body (collected up to a cap, or
// streamed to a receiver), and the hooks of the outbound address guard
// (pinned addresses, a check of every socket before it is opened, a watch
// called between polls).
//
// An Easy is one request: configure it, call Perform once, read the
// results. It is neither copyable nor movable (libcurl keeps pointers into
// it) and must be used by one thread at a time; separate Easy objects are
// independent and may run concurrently.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace pelora::curl {

// Whether a body receiver wants more of the body. kEnough ends the transfer
// quietly: Perform then succeeds with what was read.
enum class Flow { kMore, kEnough };

// What Perform does when a collected body outgrows its cap.
enum class Overflow {
  kFail,      // Perform fails with "响应内容超过 N 字节的上限"
  kTruncate,  // keep the first `cap` bytes, stop reading, set Truncated()
};

class Easy {
 public:
  // Receives each chunk of the body as it arrives. An error ends the
  // transfer and Perform returns it unchanged.
  using BodyReceiver = std::function<core::Result<Flow>(std::string_view chunk)>;
  // Fills at most `n` bytes of `buf` with the next part of a request body
  // and returns how many it filled. An error ends the transfer and Perform
  // returns it unchanged.
  using BodySource = std::function<core::Result<std::size_t>(char* buf, std::size_t n)>;
  // Judges the final response status (the first >= 200) once its head has
  // arrived; false ends the transfer quietly before any of the body is read.
  using HeadCheck = std::function<bool(long status)>;
  // Judges the address curl is about to open a socket to. An error refuses
  // the connection: no socket is opened and Perform returns the error.
  using ConnectGuard = std::function<std::optional<core::Error>(const sockaddr* address)>;
  // Called between polls of a running transfer (see SetWatch). An error ends
  // the transfer and Perform returns it.
  using Watch = std::function<std::optional<core::Error>()>;

  // Makes the handle. Fails only when libcurl cannot be used (not
  // installed, out of memory): then `*this` is false and Perform fails with
  // the reason's text.
  Easy();
  ~Easy();
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;

  explicit operator bool() const { return handle_ != nullptr; }

  // ---- the request (before Perform) ----

  void SetURL(std::string url) { url_ = std::move(url); }
  // "GET" (the default), "POST" (the body is sent, even when empty), "HEAD"
  // (no body is read), or any other verb, sent with the body when there is
  // one.
  void SetMethod(std::string method) { method_ = std::move(method); }
  void SetBody(std::string body) {
    body_ = std::move(body);
    source_ = nullptr;
  }
  // Sends `length` bytes read from `source` as the body, as curl sends them,
  // so a body of any size needs no more memory than curl's upload buffer.
  // The method must not be "GET" or "HEAD". The source runs on the thread
  // of Perform; a source that ends before `length` bytes fails the transfer
  // with "请求内容在 N 字节处提前结束", one that throws with "内部错误: <what>".
  // Replaces a body set by SetBody.
  void SetBodySource(BodySource source, std::int64_t length) {
    source_ = std::move(source);
    sourceLength_ = length;
    body_.clear();
  }
  // One "Name: value" line; "Name:" removes a header curl would send.
  void AddHeader(std::string line) { headers_.push_back(std::move(line)); }

  // The bound of the connection (TCP and TLS together; zero leaves curl's
  // default of 300 s) and of the whole transfer (zero: none, only the
  // context's). curl's own limits, reported by Code() as
  // CURLE_OPERATION_TIMEDOUT with curl's text.
  void SetTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds total) {
    connectLimit_ = connect;
    totalLimit_ = total;
  }

  // ---- the response body (the default: collect 1 MiB, fail beyond) ----

  // Collects the body in Body(), at most `cap` bytes.
  void CollectBody(std::size_t cap, Overflow overflow) {
    cap_ = cap;
    overflow_ = overflow;
    receiver_ = nullptr;
  }
  // Streams the body to `receiver` instead; nothing is collected. The
  // receiver runs on the thread of Perform; an exception it throws becomes
  // the error "内部错误: <what>".
  void StreamBody(BodyReceiver receiver) { receiver_ = std::move(receiver); }
  void SetHeadCheck(HeadCheck check) { headCheck_ = std::move(check); }

  // ---- the outbound address guard ----

  // CURLOPT_RESOLVE entries ("host:port:address"): curl connects there and
  // resolves nothing itself for these host names.
  void AddResolve(std::string entry) { resolve_.push_back(std::move(entry)); }
  // Checks every socket curl would open; the socket is then opened here
  // (close-on-exec) and Connected() can tell when its TCP connection is up.
  void SetConnectGuard(ConnectGuard guard) { guard_ = std::move(guard); }
  // Runs `watch` between polls, at least every `every` (the default is 1 s;
  // a cancelled context ends the wait at once whatever it is).
  void SetWatch(std::chrono::milliseconds every, Watch watch) {
    tick_ = every;
    watch_ = std::move(watch);
  }

  // ---- the transfer ----

  // Runs the request on the calling thread until it ends, fails, or `ctx`
  // ends. An ended context sends nothing; a context that ends meanwhile
  // stops the transfer within moments with ctx.ErrOrCanceled() (its
  // identity kept). Other errors: the first of the body receiver's, the
  // guard's or the watch's errors, the body cap's (Overflow::kFail), or
  // curl's own text for a transport failure (Code() then tells which).
  // An HTTP error status is not an error here: read Status().
  core::Status Perform(const core::Context& ctx);

  // ---- results (after Perform) ----

  // The response's status as curl last read it; 0 when none arrived.
  long Status() const;
  // A final head (status >= 200) arrived: a failure now broke off the body.
  bool HeadersDone() const { return headersDone_; }
  const std::string& Body() const& { return collected_; }
  std::string TakeBody() { return std::move(collected_); }
  // The body was longer than the cap of Overflow::kTruncate.
  bool Truncated() const { return truncated_; }
  // The value of a header of the final response head (name matched without
  // regard to case, surrounding blanks trimmed); empty when it is missing.
  // A repeated header gives its first value.
  std::string Header(std::string_view name) const;
  // Every header line of the final response head, "Name: value" without
  // the line break, in the order received.
  const std::vector<std::string>& HeaderLines() const { return headerLines_; }
  // The Location of a 3xx answer as an absolute URL; empty when none.
  std::string RedirectURL() const;
  // curl's code when the transport failed; 0 (CURLE_OK) after success and
  // when this side ended the transfer (context, receiver, guard, watch, cap).
  int Code() const { return code_; }
  // The system's errno of a failed connect, 0 when none.
  long OsErrno() const;

  // While Perform runs (from a Watch): whether the guarded socket's TCP
  // connection is up (only with a connect guard, for a single address), and
  // whether the TLS handshake has completed.
  bool Connected() const;
  bool TlsDone() const;

 private:
  friend struct Callbacks;  // curl's C callbacks, in easy.cpp
  void stop(core::Error why);
  int run(const core::Context& ctx);

  void* handle_ = nullptr;  // CURL*

  // The request, as configured.
  std::string url_;
  std::string method_ = "GET";
  std::string body_;
  BodySource source_;
  std::int64_t sourceLength_ = 0;
  std::vector<std::string> headers_;
  std::vector<std::string> resolve_;
  std::chrono::milliseconds connectLimit_{0};
  std::chrono::milliseconds totalLimit_{0};
  std::size_t cap_ = 1 << 20;
  Overflow overflow_ = Overflow::kFail;
  BodyReceiver receiver_;
  HeadCheck headCheck_;
  ConnectGuard guard_;
  std::chrono::milliseconds tick_{1000};
  Watch watch_;

  // What the transfer found; touched by curl's callbacks on the thread of
  // Perform only.
  std::string collected_;
  std::vector<std::string> headerLines_;  // of the head being read, then of the final one
  std::int64_t sent_ = 0;                 // bytes the body source gave so far
  bool truncated_ = false;
  bool headersDone_ = false;
  bool quietStop_ = false;  // a receiver, head check or truncation had enough
  int socket_ = -1;  // the socket the guard allowed
  int code_ = 0;
  std::optional<core::Error> stopped_;  // why this side ended the transfer
  char errbuf_[256] = {};               // CURL_ERROR_SIZE
};

}  // namespace pelora::curl
