// The HTTP front: the service's one request handler.

#include "web/front.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>

#include "core/log.h"
#include "core/strings.h"
#include "version/version.h"
#include "web/embedded.h"
#include "web/frame_ancestor.h"

namespace pelora::web {

namespace {

// ---- Assets ----

struct TypeRow {
  // Lower case and with its dot, because typeOf lower-cases the ending before it compares.
  std::string_view ext;
  std::string_view ctype;
  // False for images and fonts whose formats are compressed already; gzip would gain next to
  // nothing on them.
  bool compress;
};

constexpr std::array kTypes = {
    TypeRow{".html", "text/html; charset=utf-8", true},
    TypeRow{".css", "text/css; charset=utf-8", true},
    TypeRow{".js", "text/javascript; charset=utf-8", true},
    TypeRow{".json", "application/json; charset=utf-8", true},
    TypeRow{".webmanifest", "application/manifest+json; charset=utf-8", true},
    TypeRow{".svg", "image/svg+xml", true},
    TypeRow{".txt", "text/plain; charset=utf-8", true},
    TypeRow{".png", "image/png", false},
    TypeRow{".jpg", "image/jpeg", false},
    TypeRow{".webp", "image/webp", false},
    TypeRow{".ico", "image/x-icon", false},
    TypeRow{".woff2", "font/woff2", false},
};

// Judges by the last dot of the last path segment: "js/app.min.js" gives ".js", while
// "v1.2/readme" has no ending and gives null. The pointer leads into kTypes and stays valid for
// the whole run.
const TypeRow* typeOf(std::string_view key) {
  std::size_t sep = key.find_last_of("/\\");
  std::string_view base = sep == std::string_view::npos ? key : key.substr(sep + 1);
  std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return nullptr;
  std::string ext = core::ToLower(base.substr(dot));
  for (const auto& row : kTypes) {
    if (row.ext == ext) return &row;
  }
  return nullptr;
}

// A Host value ("name", "name:port", "[v6]:port") split into its name,
// lower-cased without brackets or a final dot, and its port ("" when none);
// nullopt for a malformed value.
struct HostValue {
  std::string name;
  std::string port;
};

std::optional<HostValue> parseHostValue(std::string_view v) {
  v = core::TrimSpace(v);
  HostValue hv;
  // A Host header may leave out the port; everything else splits as an
  // address does.
  if (v.starts_with('[') && v.find(']') == v.size() - 1) {
    hv.name = core::ToLower(v.substr(1, v.size() - 2));
  } else if (!v.starts_with('[') && v.find(':') == std::string_view::npos) {
    hv.name = core::ToLower(v);
  } else {
    auto split = core::SplitHostPort(v);
    if (!split) return std::nullopt;
    hv.name = core::ToLower(split->host);
    hv.port = std::move(split->port);
  }
  // An empty port passes this loop; originMatchesHostValue later puts the scheme's default in its
  // place.
  for (char c : hv.port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // A final dot only marks a name as fully qualified, so "example.org." has to equal
  // "example.org". A bare "." becomes empty and is refused on the next line.
  if (hv.name.ends_with('.')) hv.name.pop_back();
  if (hv.name.empty()) return std::nullopt;
  return hv;
}

bool isIPLiteral(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// The dot in the suffix keeps the match to whole labels: "app.localhost" passes, "mylocalhost"
// does not.
bool isLocalhost(std::string_view name) { return name == "localhost" || name.ends_with(".localhost"); }

std::string cleanAssetKey(std::string_view rest) {
  // Built by appending: g++ 12 warns falsely (-Wrestrict) about "/" + …
  // in an optimised build.
  std::string path = "/";
  path += rest;
  std::string key = CleanURLPath(path);
  // The size test spares a bare "/", which then gives an empty key, and serveAsset answers that
  // with 404. The leading slash goes last, since asset keys have none ("js/app.js").
  if (key.size() > 1 && key.back() == '/') key.pop_back();
  return key.substr(1);
}

}  // namespace

std::string_view assetContentType(std::string_view key) {
  const TypeRow* row = typeOf(key);
  // Together with the nosniff header, the fallback type keeps a browser from guessing what an
  // unlisted file is.
  return row ? row->ctype : "application/octet-stream";
}

bool assetCompressible(std::string_view key) {
  const TypeRow* row = typeOf(key);
  return row && row->compress;
}

// White space separates like a comma: "a.example, b.example" becomes three fields, and the empty
// middle one is skipped. One bad entry fails the whole setting, so New fails instead of running
// with part of the list.
core::Result<std::vector<std::string>> parseAllowedHosts(std::string_view setting) {
  std::vector<std::string> names;
  std::string text(setting);
  for (char& c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') c = ',';
  }
  for (const auto& field : core::Split(text, ",")) {
    if (field.empty()) continue;
    auto hp = parseHostValue(field);
    // 253 characters is the longest a DNS name can be in text form.
    bool ok = hp && hp->name.size() <= 253;
    // Addresses skip the character test, which would refuse the colons of an IPv6 one.
    if (ok && !isIPLiteral(hp->name)) {
      for (char c : hp->name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') ok = false;
      }
    }
    if (!ok) return core::Fail(core::Errorf("QB_ALLOWED_HOSTS 中的主机名不合法: {}", core::Quote(field)));
    // A port in an entry must be well formed but is not kept: the entry stands for the name on
    // every port.
    names.push_back(std::move(hp->name));
  }
  return names;
}

namespace {

// hostAllowed and originMatches on a Host value parsed once: the request
// check asks both of the same header.

bool hostValueAllowed(std::string_view raw, const std::optional<HostValue>& host,
                      const std::vector<std::string>& allowed) {
  // Must come before the nullopt test: a blank Host parses to nullopt as well and would be refused
  // there. Browsers send a Host, so a blank one comes from some other client.
  if (core::TrimSpace(raw).empty()) return true;
  if (!host) return false;
  // A literal address or a localhost name can't be another site's DNS name pointed at this
  // machine, so neither needs an entry in the list.
  if (isIPLiteral(host->name) || isLocalhost(host->name)) return true;
  return std::find(allowed.begin(), allowed.end(), host->name) != allowed.end();
}

// An origin matches in two ways: its name is on the allowed list, whatever its port and whatever
// the Host says, or its name and port both equal those of the Host.
bool originMatchesHostValue(std::string_view origin, const std::optional<HostValue>& host,
                            const std::vector<std::string>& allowed) {
  origin = core::TrimSpace(origin);
  std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;  // "null" among others
  std::string scheme = core::ToLower(origin.substr(0, sep));
  std::string_view authority = origin.substr(sep + 3);
  // An origin is no more than scheme, host and port. A longer value is refused rather than cut
  // down to fit.
  if ((scheme != "http" && scheme != "https") || authority.find_first_of("/?#@") != std::string_view::npos) {
    return false;
  }
  auto o = parseHostValue(authority);
  if (!o) return false;
  if (std::find(allowed.begin(), allowed.end(), o->name) != allowed.end()) return true;
  if (!host) return false;
  const std::string defaultPort = scheme == "https" ? "443" : "80";
  return o->name == host->name &&
         (o->port.empty() ? defaultPort : o->port) == (host->port.empty() ? defaultPort : host->port);
}

}  // namespace

bool hostAllowed(std::string_view host, const std::vector<std::string>& allowed) {
  return hostValueAllowed(host, parseHostValue(host), allowed);
}

bool originMatches(std::string_view origin, std::string_view host, const std::vector<std::string>& allowed) {
  return originMatchesHostValue(origin, parseHostValue(host), allowed);
}

// A form on another site can't set a header of its own, and a script there can do so only after a
// CORS preflight, so the marker shows that the request came from the application's own pages. GET,
// HEAD and OPTIONS pass unchecked, so their handlers must not change anything.
std::optional<std::pair<int, std::string>> writeRefusal(const Request& req) {
  if (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS") return std::nullopt;
  if (req.Header("X-Requested-With") != kRequestMarker) return std::pair{403, std::string("请求来源校验失败")};
  // A truncated body counts as a body even if nothing of it was kept.
  if (!req.body.empty() || req.bodyTruncated) {
    std::string type = req.Header("Content-Type");
    // Parameters are cut off first, so "application/json; charset=utf-8" passes. Without a ";"
    // find gives npos and substr takes the whole value.
    if (core::ToLower(core::TrimSpace(std::string_view(type).substr(0, type.find(';')))) != "application/json") {
      return std::pair{415, std::string("请求内容必须是 JSON（Content-Type: application/json）")};
    }
  }
  return std::nullopt;
}

// Compares whole coding names after dropping parameters: "br, GZIP;q=0.8" matches, "x-gzip" and
// "*" do not.
bool acceptsGzip(std::string_view header) {
  for (const auto& part : core::Split(header, ",")) {
    std::string_view coding = core::TrimSpace(std::string_view(part).substr(0, part.find(';')));
    if (core::ToLower(coding) == "gzip") return true;
  }
  return false;
}

// Names the API requests that Serve neither times nor logs. "/api/runs/7" and "/api/runs/7/logs"
// are quiet for GET; "/api/runs/" and "/api/runs/7/x" are not.
bool quietPath(std::string_view method, std::string_view path) {
  if (path == "/api/events") return true;
  if (method != "GET" || !path.starts_with("/api/runs/")) return false;
  std::string_view rest = path.substr(std::string_view("/api/runs/").size());
  if (rest.ends_with("/logs")) rest.remove_suffix(std::string_view("/logs").size());
  return !rest.empty() && rest.find('/') == std::string_view::npos;
}

// The crossorigin attribute is part of the match: a preload for fetch without it would not be
// reused, and the browser would load the same address twice.
constexpr const char* kFirstReads =
    "</api/overview>; rel=preload; as=fetch; crossorigin, </api/servers>; rel=preload; as=fetch; crossorigin";

bool authed(const Request& req, auth::Manager& auth) {
  auto token = req.Cookie(kSessionCookie);
  return token && auth.Validate(*token);
}

Front::Front(engine::Engine& eng, bool trustProxy, bool secureCookie)
    : auth_(eng.Auth()), api_{eng, trustProxy, secureCookie} {}

core::Result<std::unique_ptr<Front>> Front::New(engine::Engine& eng, bool trustProxy, bool secureCookie,
                                                std::string_view frameAncestors, std::string_view allowedHosts) {
  std::unique_ptr<Front> s(new Front(eng, trustProxy, secureCookie));
  auto hosts = parseAllowedHosts(allowedHosts);
  if (!hosts) return core::Fail(hosts.error());
  s->allowedHosts_ = std::move(*hosts);

  // The build hashed and compressed every file already (embedded.h).
  for (const auto& file : EmbeddedFiles()) {
    // Checked before the ETag is cut from the digest: substr would quietly take a shorter one, and
    // a weak tag could survive a change of the file.
    if (file.sha256.size() != 64) {
      return core::Fail(core::Wrap("读取界面资源失败", core::Errorf("{}: no digest", file.path)));
    }
    Asset a;
    a.ctype = std::string(assetContentType(file.path));
    // Formatted for the same false -Wrestrict as in cleanAssetKey.
    a.etag = fmt::format("\"{}\"", file.sha256.substr(0, 32));
    // A view on the embedded bytes, not a copy; serveAsset copies them only when it fills a body.
    a.data = std::string_view(reinterpret_cast<const char*>(file.data), file.size);
    // For the other types gz stays empty, which tells serveAsset to send the file as it is.
    if (assetCompressible(file.path)) a.gz = std::string_view(reinterpret_cast<const char*>(file.gzip), file.gzipSize);
    s->assets_.emplace(std::string(file.path), a);
  }

  auto origin = frameAncestor(frameAncestors);
  if (!origin) return core::Fail(origin.error());
  s->allowFrameAncestor_ = std::move(*origin);

  // The handlers keep this raw pointer. Returning the unique_ptr moves only the pointer, not the
  // Front, so it stays valid while the Front lives.
  Front* self = s.get();
  auto spa = [self](Request& req, Response& res) { self->serveAsset("index.html", req, res); };
  std::vector<Route> table;
  // The two flags that close each route are gate and inlineOK. The first is false for what must
  // work without a session: the health check, the login page and the files that page loads.
  table.push_back({"GET /healthz",
                   [](Request&, Response& res) {
                     writeJSON(res, 200, core::OrderedJson{{"ok", true}, {"version", version::kVersion}});
                   },
                   false, true});
  table.push_back({"GET /login", spa, false, true});
  table.push_back({"GET /manifest.webmanifest",
                   [self](Request& req, Response& res) { self->serveAsset("manifest.webmanifest", req, res); }, false,
                   true});
  table.push_back({"GET /assets/",
                   [self](Request& req, Response& res) {
                     std::string_view rest = std::string_view(req.path).substr(std::string_view("/assets/").size());
                     self->serveAsset(cleanAssetKey(rest), req, res);
                   },
                   false, true});
  // Only a signed-in browser gets this far (the gate sends the others to
  // /login), so the overview, its usual first page, can have its first reads
  // on the way with the modules (the application's NAV names them too).
  table.push_back({"GET /",
                   [self](Request& req, Response& res) {
                     self->serveAsset("index.html", req, res);
                     // Comes after serveAsset because the status is only known then. A 304 gets
                     // the header too: the browser reuses its stored page but still needs the
                     // first reads.
                     if (res.status == 200 || res.status == 304) res.Set("Link", kFirstReads);
                   },
                   true, true});
  for (auto& r : ApiRoutes(s->api_)) table.push_back(std::move(r));
  for (auto& r : table) {
    if (auto ok = s->Handle(std::move(r)); !ok) return core::Fail(ok.error());
  }
  return s;
}

// Picks the guard for a route. A gated one needs a session and then passes writeRefusal, an open
// GET or HEAD runs bare, and any other open route passes writeRefusal alone.
core::Status Front::Handle(Route route) {
  Handler h;
  if (route.gate) {
    h = requireAuth(std::move(route.handler));
  } else if (route.pattern.starts_with("GET ") || route.pattern.starts_with("HEAD ")) {
    h = std::move(route.handler);
  } else {
    // Signing in and the first set-up have no session to check, but a page
    // of another site must not be able to send them either.
    h = [inner = std::move(route.handler)](Request& req, Response& res) {
      if (auto refusal = writeRefusal(req)) return writeErr(res, refusal->first, refusal->second);
      inner(req, res);
    };
  }
  return mux_.Handle(route.pattern, std::move(h), route.inlineOK);
}

// The session is checked before the write rules, so a signed-out caller learns that it must sign
// in, not that a header is missing.
Handler Front::requireAuth(Handler inner) const {
  return [this, inner = std::move(inner)](Request& req, Response& res) {
    if (authed(req, auth_)) {
      if (auto refusal = writeRefusal(req)) return writeErr(res, refusal->first, refusal->second);
      inner(req, res);
      return;
    }
    // A script can act on a 401 in JSON, whereas a redirect would hand it the login page as if
    // that were its answer.
    if (req.path.starts_with("/api/")) {
      writeErr(res, 401, "未登录或登录已过期");
      return;
    }
    res.Set("Location", "/login");
    if (req.method == "GET" || req.method == "HEAD") {
      res.Set("Content-Type", "text/html; charset=utf-8");
      res.body = "<a href=\"/login\">See Other</a>.\n\n";
    }
    // 303 makes the browser fetch /login with GET, whatever method it used here.
    res.status = 303;
  };
}

void Front::securityHeaders(Response& res) const {
  res.Set("X-Content-Type-Options", "nosniff");
  res.Set("Referrer-Policy", "same-origin");
  res.Set("Permissions-Policy", "camera=(), microphone=(), geolocation=()");
  std::string frame;
  if (allowFrameAncestor_.empty()) {
    res.Set("X-Frame-Options", "DENY");
    frame = "frame-ancestors 'none'";
  } else {
    // X-Frame-Options has no widely supported way to admit one foreign origin and would block the
    // panel, so the policy's frame-ancestors does the work alone.
    res.Del("X-Frame-Options");
    frame = "frame-ancestors 'self' " + allowFrameAncestor_;
  }
  res.Set("Content-Security-Policy",
          "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
          "connect-src 'self'; " +
              frame + "; base-uri 'none'; form-action 'self'");
}

// When this returns false, `res` already holds the refusal and the request must go no further.
bool Front::addressedHere(const Request& req, Response& res) const {
  // Health checkers of containers and orchestrators call with whatever name
  // they know the service by, and the answer holds nothing to steal.
  if (req.path == "/healthz") return true;
  auto refuse = [&](int status, const std::string& message) {
    if (req.path.starts_with("/api/")) {
      writeErr(res, status, message);
    } else {
      res.status = status;
      res.Set("Content-Type", "text/plain; charset=utf-8");
      res.body = message + "\n";
    }
    return false;
  };
  const std::string host = req.Header("Host");
  const auto parsedHost = parseHostValue(host);
  if (!hostValueAllowed(host, parsedHost, allowedHosts_)) {
    // Limits how much of a caller's header reaches the log and the answer.
    std::string shown(core::TruncateRunes(core::TrimSpace(host), 100));
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    auto last = lastHostRefusalLog_.load();
    // Keeps the log to one line a minute across threads. The exchange succeeds only for the thread
    // that still finds the value it read; the others skip the line but refuse all the same.
    if (now - last > std::chrono::nanoseconds(std::chrono::minutes(1)).count() &&
        lastHostRefusalLog_.compare_exchange_strong(last, now)) {
      core::Logf("拒绝了主机名 {} 的请求（来自 {}）：通过域名访问时请设置 QB_ALLOWED_HOSTS", core::Quote(shown),
                 req.remoteAddr);
    }
    return refuse(421, "主机名 " + core::Quote(shown) +
                           " 不在允许之列：请用 IP 地址或 localhost 访问，或把这个名字加入环境变量 "
                           "QB_ALLOWED_HOSTS（多个以逗号分隔）后重启服务");
  }
  // Checked only when present, since browsers leave Origin out of ordinary page loads.
  if (req.HasHeader("Origin") && !originMatchesHostValue(req.Header("Origin"), parsedHost, allowedHosts_)) {
    return refuse(403, "请求来源与访问地址不符");
  }
  return true;
}

// Every answer gets the security headers first, so refusals carry them too, and no handler runs
// before the address check has passed. Pages, assets and quiet paths then go straight to the mux;
// other API requests are timed as well.
void Front::Serve(Request& req, Response& res) const {
  securityHeaders(res);
  if (!addressedHere(req, res)) return;
  if (!req.path.starts_with("/api/") || quietPath(req.method, req.path)) {
    mux_.Serve(req, res);
    return;
  }
  auto start = std::chrono::steady_clock::now();
  mux_.Serve(req, res);
  if (res.defer) return;  // timed and logged when it runs again
  // Holds copies of the method, path and status: for a download it runs after this call has
  // returned, when `req` may be gone.
  auto log = [method = req.method, path = req.path, start, status = res.status] {
    auto took = std::chrono::steady_clock::now() - start;
    // Quick, successful reads leave no line. A write, a status from 400 up or anything slower than
    // two seconds does.
    if ((method == "GET" || method == "HEAD") && status < 400 && took <= std::chrono::seconds(2)) return;
    auto ms = std::chrono::round<std::chrono::milliseconds>(took);
    core::Logf("{} {} -> {} ({})", method, path, status, core::FormatDuration(ms));
  };
  if (res.file) {
    // A download is timed to its last byte, as its handler would be had it
    // copied the file itself.
    res.afterSend = [log, next = std::move(res.afterSend)] {
      if (next) next();
      log();
    };
  } else {
    log();
  }
}

bool Front::Inline(const Request& req) const { return mux_.Inline(req); }

// Looks the key up in the table built by New and nowhere else, so no request path ever reaches the
// file system.
void Front::serveAsset(std::string_view key, const Request& req, Response& res) const {
  auto it = key.empty() ? assets_.end() : assets_.find(std::string(key));
  if (it == assets_.end()) {
    res.Set("Content-Type", "text/plain; charset=utf-8");
    res.Set("X-Content-Type-Options", "nosniff");
    res.status = 404;
    res.body = "404 page not found\n";
    return;
  }
  const Asset& a = it->second;
  res.Set("Content-Type", a.ctype);
  res.Set("ETag", a.etag);
  // "no-cache" lets the browser store the file but makes it ask each time, so a new build shows at
  // once and an unchanged file costs only a 304.
  res.Set("Cache-Control", "no-cache");
  // Tells caches to keep the gzip and the plain form apart.
  res.Set("Vary", "Accept-Encoding");
  if (req.Header("If-None-Match") == a.etag) {
    res.status = 304;
    return;
  }
  std::string_view body = a.data;
  if (!a.gz.empty() && acceptsGzip(req.Header("Accept-Encoding"))) {
    res.Set("Content-Encoding", "gzip");
    body = a.gz;
  }
  // The length is that of the chosen form, and it is set for HEAD as well, which must report what
  // a GET would send.
  res.Set("Content-Length", std::to_string(body.size()));
  res.status = 200;
  if (req.method != "HEAD") res.body = std::string(body);
}

}  // namespace pelora::web
