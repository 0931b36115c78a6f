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
#include "engine/events.h"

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

// A live event stream: the server subscribes (handing over the function that
// wakes its writer), writes `first` at once, then each event as it comes and
// ": ping" every 25 s, and unsubscribes when the client goes away.
struct EventStreamBody {
  std::function<std::shared_ptr<engine::Subscription>(std::function<void()> wake)> subscribe;
  std::string first;  // already framed ("event: hello\ndata: {...}\n\n")
};

class Response {
 public:
  int status = 200;
  std::vector<web::Header> headers;
  std::string body;
  std::shared_ptr<FileBody> file;           // when set, body is ignored
  std::shared_ptr<EventStreamBody> events;  // when set, body is ignored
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
