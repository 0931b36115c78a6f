// The JSON API: its routes, and the small functions every endpoint shares
// (body decoding, the answer forms, path identifiers, time limits, the
// client's address).
//
// Endpoints are plain handlers over Request and Response (http.h). The HTTP
// front (front.h) puts them on its router, wraps the gated ones in the
// sign-in gate, and runs them on its worker pool unless a route is marked
// inline (inline handlers must not block: no store, disk or network work).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "engine/engine.h"
#include "web/http.h"

namespace pelora::web {

// The request marker: the value of "X-Requested-With" that the browser
// application sends on every state-changing request and the gate demands.
inline constexpr std::string_view kRequestMarker = "pelora-backup";
inline constexpr std::string_view kSessionCookie = "zq_session";

// What the endpoints work with; outlives every request.
// Answers of the busiest reads (overview, run list) kept between requests
// and labelled with the store's generation (api_handlers.h).
struct ReadCache;
std::shared_ptr<ReadCache> NewReadCache();

struct Api {
  engine::Engine& eng;
  bool trustProxy = false;
  bool secureCookie = false;
  std::shared_ptr<ReadCache> reads = NewReadCache();
};

struct Route {
  std::string pattern;  // "METHOD /path", "{id}" segments, a trailing "/" covers a subtree
  Handler handler;
  bool gate = true;       // behind the sign-in gate
  bool inlineOK = false;  // may run on an I/O thread (never blocks)
};

// Every API route of the account, server, job, run, event, overview,
// settings, file-browser, feedback and update endpoints, in the route
// table's order.
std::vector<Route> ApiRoutes(const Api& api);

// ---- Shared helpers ----

// Content-Type JSON, the status, the value and one line feed; <, > and &
// escaped.
void writeJSON(Response& res, int status, const core::OrderedJson& value);
// The same for a value already written as JSON text.
void writeJSONText(Response& res, int status, std::string json);
// {"error": message}
void writeErr(Response& res, int status, std::string_view message);

// The status that answers `err`, from what it is (through any number of
// wraps): the kinds of core/error.h (invalid 400, not found 404, conflict
// 409, upstream 502) and the fixed errors of the modules that tag none
// (the file browser's refusals 400; sign-in: wrong password 401, too many
// attempts 429; no feedback receiver 503).
// `unkinded` for an error that is none of these: 500, an internal failure,
// unless an endpoint knows better of every error its call can return.
int statusFor(const core::Error& err, int unkinded = 500);
// {"error": err's text} with statusFor(err, unkinded).
void writeError(Response& res, const core::Error& err, int unkinded = 500);

// Decodes the request body into `target` strictly (unknown keys and wrong
// types refused), reading at most 1 MiB. Every failure is core::ErrInvalid.
core::Status readJSONBody(const Request& req, core::Json& out);
template <typename T>
core::Status readJSON(const Request& req, T& target) {
  core::Json j;
  if (auto ok = readJSONBody(req, j); !ok) return ok;
  if (auto err = core::DecodeValue(j, target)) return core::Fail(core::Invalid("json: " + *err));
  return {};
}

// The {id} segment as a signed base-10 64-bit integer; core::ErrInvalid
// when it is not one.
core::Result<std::int64_t> pathID(const Request& req);
// A child of the request's context that ends after `limit`.
core::Context ctxTimeout(const Request& req, std::chrono::milliseconds limit);
// The entry the nearest proxy wrote into the forwarding header `name`: the
// rightmost of its last line, trimmed; everything left of it came from the
// client. Empty when there is none. Only for a trusted proxy's headers.
std::string_view nearestProxyEntry(const Request& req, std::string_view name);
// The client address that keys the sign-in rate limit.
std::string clientKey(const Request& req, bool trustProxy);
// True when the request carries a valid session cookie.
bool authed(const Request& req, auth::Manager& auth);

}  // namespace pelora::web
