// The HTTP front: the service's one handler.
//
// Front holds the engine, the route table (the API of api.h plus the pages,
// the embedded browser application and the health check) and the three
// settings read at start. Its handler adds the security headers to every
// response, logs the API requests that matter, and hands the request to the
// router; gated routes pass the sign-in gate first. The embedded assets come
// hashed and compressed from the build and are served from memory.
//
// Built once by the service assembly; read-only afterwards and safe from any
// thread. It never touches a socket: the transport of server.h carries its
// answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"
#include "engine/engine.h"
#include "web/api.h"
#include "web/http.h"
#include "web/router.h"

namespace pelora::web {

// One embedded file of the browser application.
struct Asset {
  std::string ctype;
  std::string etag;       // "\"<32 hex digits>\"": the first 16 bytes of the SHA-256 digest
  std::string_view data;  // the file as embedded
  std::string_view gz;    // gzip at level 9; empty for types sent as they are
};

class Front {
 public:
  // Loads the assets, checks the frame-ancestor and allowed-host settings
  // and fills the router. Errors: "读取界面资源失败: …" or the messages of
  // frameAncestor and parseAllowedHosts.
  static core::Result<std::unique_ptr<Front>> New(engine::Engine& eng, bool trustProxy, bool secureCookie,
                                                  std::string_view frameAncestors,
                                                  std::string_view allowedHosts = "");

  // The composed handler: security headers, the Host and Origin checks,
  // then the request log, then the router.
  void Serve(Request& req, Response& res) const;
  // True when serving the request never blocks (the transport may run it on
  // an I/O thread); false sends it to the worker pool.
  bool Inline(const Request& req) const;

  // Adds a route the way the API's are added (gate, inline mark). For tests;
  // only before serving starts.
  core::Status Handle(Route route);

  const std::string& AllowFrameAncestor() const { return allowFrameAncestor_; }
  const std::unordered_map<std::string, Asset>& Assets() const { return assets_; }

 private:
  Front(engine::Engine& eng, bool trustProxy, bool secureCookie);

  Handler requireAuth(Handler inner) const;
  // False after writing the refusal of a request whose Host or Origin is
  // not this service's.
  bool addressedHere(const Request& req, Response& res) const;
  void securityHeaders(Response& res) const;
  void serveAsset(std::string_view key, const Request& req, Response& res) const;

  auth::Manager& auth_;
  const Api api_;  // the endpoints keep a reference to it
  std::string allowFrameAncestor_;
  std::vector<std::string> allowedHosts_;
  // When a refused Host was last logged (steady-clock ticks): at most one
  // line a minute, however many requests a misdirected client sends.
  mutable std::atomic<std::int64_t> lastHostRefusalLog_{0};
  std::unordered_map<std::string, Asset> assets_;
  Router mux_;
};

// The host names of a QB_ALLOWED_HOSTS value (separated by commas or
// blanks), lower-cased, without a port or a final dot; or why the setting is
// refused.
core::Result<std::vector<std::string>> parseAllowedHosts(std::string_view setting);

// True when a Host header value names this service. A page that a DNS name
// rebound to this machine sends that name, so only names that cannot be
// rebound pass without being listed: IP literals and localhost (with the
// names under .localhost, which browsers never resolve through DNS). An
// absent Host (no browser sends none) passes.
bool hostAllowed(std::string_view host, const std::vector<std::string>& allowed);

// True when an Origin header value ("https://name:port") is the host that
// the request was sent to, or an allowed name (a reverse proxy may pass on
// another Host than the one the browser used).
bool originMatches(std::string_view origin, std::string_view host, const std::vector<std::string>& allowed);

// The status and message refusing a state-changing request (any method but
// GET and HEAD) that lacks the request marker, or whose body is not
// declared as JSON; nullopt when it may go on. A cross-site page can send
// neither without the browser asking this service first, which it never
// allows.
std::optional<std::pair<int, std::string>> writeRefusal(const Request& req);

// True when an Accept-Encoding value lists gzip (parameters ignored, so
// "gzip;q=0" counts too).
bool acceptsGzip(std::string_view acceptEncoding);

// The polled and streamed API requests the request log leaves out: anything
// to /api/events, and a GET of /api/runs/<id> or /api/runs/<id>/logs.
bool quietPath(std::string_view method, std::string_view path);

// The Content-Type for an asset key by its extension, and whether such files
// are sent gzip-compressed.
std::string_view assetContentType(std::string_view key);
bool assetCompressible(std::string_view key);

}  // namespace pelora::web
