// The request and response records every HTTP handler of the service sees,
// and the handler type. The HTTP server (server.cpp, on Boost.Beast) parses a
// request into a Request, runs the route's handler (on a worker thread unless
// the route is marked inline), and writes the Response back on the
// connection's own strand. Handlers never touch sockets, so they are plain
// functions that tests can call directly.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"

namespace pelora::web {

struct Header {
  std::string name;
  std::string value;
};

// Names are compared without regard to ASCII case.
bool HeaderNameEquals(std::string_view a, std::string_view b);

class Request {
 public:
  explicit Request(core::Context ctx) : ctx(std::move(ctx)) {}

  std::string method;    // "GET", "POST", ...
  std::string target;    // as sent: path and query
  std::string path;      // the target's path, percent-decoded
  std::string rawQuery;  // after "?", undecoded; empty when none
  std::vector<web::Header> headers;
  std::string body;                                        // at most kMaxBody + 1 bytes were read
  bool bodyTruncated = false;                              // the body was longer than kMaxBody
  std::string remoteAddr;                                  // "host:port" of the connection's peer ("[v6]:port")
  std::map<std::string, std::string, std::less<>> params;  // {id} segments of the matched pattern
  // Ends when the client goes away, once the answer has been sent, or when
  // a shutdown's deadline passes with the request still under way.
  core::Context ctx;
  // Set while an inline route runs on an I/O thread: a handler that cannot
  // answer without blocking sets Response::defer, and the server runs it
  // again on a worker with this false.
  bool mayDefer = false;

  // The first header of that name, or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The first value of a query parameter, percent-decoded; nullopt when absent.
  std::optional<std::string> Query(std::string_view name) const;
  // A cookie's value, or nullopt.
  std::optional<std::string> Cookie(std::string_view name) const;

  static constexpr std::size_t kMaxBody = 1 << 20;  // 1 MiB
};

// A file sent as the body, streamed by the server in chunks with
// back-pressure; the descriptor is owned and closed by the server.
struct FileBody {
  int fd = -1;
  std::int64_t offset = 0;
  std::int64_t length = 0;
  ~FileBody();
};

// Where the frames of a live event stream come from. The transport knows
// only text: it writes each frame as it comes, a ": ping" comment every
// pingInterval (25 s), and ends the stream when the client goes away or the
// server shuts down.
//
// Every call comes from the connection's strand and must not block. Start is
// called once, just before anything is written (never for an answer that is
// not streamed: a HEAD request, a status other than 200); Next is then
// called until it has nothing, again after each wake and after each write
// completes; once started, Close is called once when the stream ends (a
// wake that still comes after it is ignored). Frames that become ready
// while a write is under way stay with the source, so the source decides
// what a reader that does not keep up loses.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // `wake` may be called from any thread, at any rate, whenever a frame may
  // be ready; it only schedules a call of Next, and never blocks.
  virtual void Start(std::function<void()> wake) = 0;
  // The next frame, ready to write ("event: x\ndata: {...}\n\n"), or
  // nullopt when none is waiting.
  virtual std::optional<std::string> Next() = 0;
  virtual void Close() = 0;
};

class Response {
 public:
  int status = 200;
  std::vector<web::Header> headers;
  std::string body;
  std::shared_ptr<FileBody> file;           // when set, body is ignored
  std::shared_ptr<FrameSource> events;  // a live event stream; when set, body is ignored
  // Run once by the server when the response has been written in full, or
  // when the connection ended before that. Runs on an I/O thread: it must
  // not block. The request log uses it to time a download to its end.
  std::function<void()> afterSend;
  // See Request::mayDefer; the rest of a deferred response is dropped.
  bool defer = false;

  // Replaces every header of that name by one with this value.
  void Set(std::string_view name, std::string value);
  // Adds a header (Set-Cookie may appear more than once).
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  std::string Get(std::string_view name) const;
};

using Handler = std::function<void(Request&, Response&)>;

// Splits a request target into its percent-decoded path and its raw query,
// as the server fills a Request. Accepts the origin form ("/p?q") and the
// absolute form ("http://host/p?q"); false for anything else or for a
// malformed escape in the path.
bool SplitTarget(std::string_view target, std::string& path, std::string& rawQuery);

}  // namespace pelora::web
