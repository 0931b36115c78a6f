// The method-aware router of the HTTP front.

#include "web/router.h"

#include <algorithm>

#include "core/strings.h"

namespace pelora::web {

namespace {

// Walks `path` (rooted, clean) along the route's segments. With `params`,
// records the wildcard segments.
bool matchPath(const Router::Route& r, std::string_view path,
               std::map<std::string, std::string, std::less<>>* params = nullptr) {
  // Only the root slash is dropped, so `path` must not be empty. For "/a/" the slash after "a"
  // leaves `ended` false with an empty rest, while "/a" sets it; the final test depends on that
  // difference.
  std::string_view rest = path.substr(1);
  bool ended = false;  // the path's last element has been consumed
  for (const auto& seg : r.segments) {
    if (ended) return false;
    std::size_t slash = rest.find('/');
    std::string_view elem = rest.substr(0, slash);
    if (slash == std::string_view::npos) {
      ended = true;
      rest = {};
    } else {
      rest = rest.substr(slash + 1);
    }
    if (seg.wildcard) {
      if (elem.empty()) return false;
      if (params) (*params)[seg.text] = std::string(elem);
    } else if (elem != seg.text) {
      return false;
    }
  }
  // A subtree needs a slash after its last segment, so "/assets/" and "/assets/x" match "/assets/"
  // but "/assets" does not. Any other route must have used up the whole path.
  return r.subtree ? !ended : ended;
}

// The kind of element a route has at position i: a literal, a wildcard,
// the rest of a subtree, or nothing.
int rankAt(const Router::Route& r, std::size_t i) {
  if (i < r.segments.size()) return r.segments[i].wildcard ? 2 : 3;
  return r.subtree ? 1 : 0;
}

// True when `a` is more specific than `b` (both matching the same path).
bool moreSpecific(const Router::Route& a, const Router::Route& b) {
  std::size_t n = std::max(a.segments.size(), b.segments.size());
  // The loop runs one position past the longer route, so that its end is ranked too. For "/a/b",
  // the routes "/a/{x}" and "/a/" tie at 3 on position 0, then 2 beats 1 and the wildcard wins.
  for (std::size_t i = 0; i <= n; ++i) {
    int ra = rankAt(a, i), rb = rankAt(b, i);
    if (ra != rb) return ra > rb;
    if (ra <= 1) break;
  }
  return false;
}

// Wildcard names are left out of the comparison: "/runs/{id}" and "/runs/{name}" match the same
// paths, and moreSpecific could not choose between them.
bool sameShape(const Router::Route& a, const Router::Route& b) {
  if (a.method != b.method || a.subtree != b.subtree || a.segments.size() != b.segments.size()) return false;
  for (std::size_t i = 0; i < a.segments.size(); ++i) {
    const auto &x = a.segments[i], &y = b.segments[i];
    if (x.wildcard != y.wildcard || (!x.wildcard && x.text != y.text)) return false;
  }
  return true;
}

// A subtree route matches a path exactly when the path is the subtree's own
// folder ("/assets/" for "GET /assets/").
bool exactMatch(const Router::Route& r, std::string_view path) {
  if (!r.subtree) return true;
  if (path.empty() || path.back() != '/') return false;
  // Counts slashes instead of comparing text, so the path must already have matched the route.
  // "/assets/" has 2 for 1 segment; "/assets/css/" has 3 and lies deeper.
  return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) == r.segments.size() + 1;
}

bool isClean(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  std::size_t start = 1;
  while (start <= p.size()) {
    std::size_t slash = p.find('/', start);
    std::string_view elem = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (elem == "." || elem == "..") return false;
    // The last element leaves the loop before the empty check, so a trailing slash, or "/" alone,
    // still counts as clean.
    if (slash == std::string_view::npos) break;
    if (elem.empty()) return false;  // "//"
    start = slash + 1;
  }
  return true;
}

// Escapes a path for a Location header: what a path may hold as it is stays.
std::string escapePath(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are read unsigned, as 0xE4 must index kHex with 14 and 4, not with a negative number.
  // "?" is not in the kept set, so a decoded one cannot start a query.
  for (unsigned char c : p) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

void plainError(Response& res, int status, std::string_view text) {
  res.Del("Content-Length");
  res.Set("Content-Type", "text/plain; charset=utf-8");
  res.Set("X-Content-Type-Options", "nosniff");
  res.status = status;
  res.body = std::string(text) + "\n";
}

}  // namespace

// Keeps the elements on a stack: ".." pops one, or does nothing at the root. "/a/./b//../c/"
// pushes a and b, pops b, pushes c and gives "/a/c/". The result passes isClean, so a redirect to
// it is not cleaned again.
std::string CleanURLPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> elems;
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t slash = p.find('/', start);
    std::string_view elem = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (elem == "..") {
      if (!elems.empty()) elems.pop_back();
    } else if (!elem.empty() && elem != ".") {
      elems.push_back(elem);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string out;
  for (auto e : elems) {
    out.push_back('/');
    out.append(e);
  }
  if (out.empty()) return "/";
  if (p.back() == '/') out.push_back('/');
  return out;
}

core::Status Router::Handle(std::string_view pattern, Handler handler, bool inlineOK) {
  std::size_t blank = pattern.find(' ');
  if (blank == std::string_view::npos || blank == 0) return core::Fail(core::Errorf("路由格式不正确: {}", pattern));
  Route r;
  r.pattern = std::string(pattern);
  r.method = std::string(pattern.substr(0, blank));
  std::string_view path = pattern.substr(blank + 1);
  if (!path.starts_with('/') || !isClean(path)) return core::Fail(core::Errorf("路由格式不正确: {}", pattern));
  r.subtree = path.ends_with('/');
  std::string_view body = path.substr(1);
  // For "GET /" the body is already empty, and cutting a character from an empty view is
  // undefined.
  if (r.subtree) body.remove_suffix(body.empty() ? 0 : 1);
  for (const auto& elem : core::Split(body, "/")) {
    if (elem.empty()) {
      if (body.empty()) break;
      return core::Fail(core::Errorf("路由格式不正确: {}", pattern));
    }
    Route::Segment seg;
    if (elem.size() > 2 && elem.front() == '{' && elem.back() == '}') {
      seg.wildcard = true;
      seg.text = elem.substr(1, elem.size() - 2);
    } else {
      seg.text = elem;
    }
    r.segments.push_back(std::move(seg));
  }
  for (const auto& other : routes_) {
    if (sameShape(other, r)) return core::Fail(core::Errorf("路由重复: {} 与 {}", pattern, other.pattern));
  }
  r.handler = std::move(handler);
  r.inlineOK = inlineOK;
  // Match::route points into this vector, and growing it can move the routes; hence no
  // registration once requests are being matched.
  routes_.push_back(std::move(r));
  return {};
}

const Router::Route* Router::best(std::string_view method, std::string_view path) const {
  auto bestOf = [&](std::string_view m) -> const Route* {
    const Route* found = nullptr;
    for (const auto& r : routes_) {
      if (r.method != m || !matchPath(r, path)) continue;
      if (!found || moreSpecific(r, *found)) found = &r;
    }
    return found;
  };
  const Route* r = bestOf(method);
  // GET is asked only when no HEAD route matches at all, so a broad "HEAD /" wins over a closer
  // "GET /a".
  if (!r && method == "HEAD") r = bestOf("GET");
  return r;
}

Router::Match Router::Find(std::string_view method, std::string_view path, std::string_view rawQuery) const {
  std::string cleaned;
  std::string_view clean = path;
  if (!isClean(path)) {
    cleaned = CleanURLPath(path);
    clean = cleaned;
  }
  Match m;
  auto redirect = [&](std::string to) {
    m.kind = Match::kRedirect;
    // The path is decoded and has to be escaped again; the raw query is still in its sent form and
    // is appended unchanged.
    m.location = escapePath(to);
    if (!rawQuery.empty()) {
      m.location += '?';
      m.location += rawQuery;
    }
    return m;
  };

  const Route* r = best(method, clean);
  // "/dir" for a subtree registered as "/dir/": send the client there.
  if ((!r || !exactMatch(*r, clean)) && !clean.ends_with('/')) {
    // With only "/dir/" and "/" registered, "/dir" matches "/" inexactly and is sent to "/dir/".
    // "/dir/x" stays, because "/dir/x/" lies below "/dir/" and is no exact match.
    std::string withSlash = std::string(clean) + "/";
    if (const Route* r2 = best(method, withSlash); r2 && exactMatch(*r2, withSlash)) return redirect(withSlash);
  }
  // Comes after the slash test so that "//dir" reaches "/dir/" in one redirect instead of two.
  if (clean != path) return redirect(std::string(clean));
  if (r) {
    m.kind = Match::kFound;
    m.route = r;
    return m;
  }

  std::vector<std::string_view> methods;
  for (const auto& other : routes_) {
    if (matchPath(other, clean)) methods.push_back(other.method);
  }
  if (methods.empty()) {
    m.kind = Match::kNotFound;
    return m;
  }
  // best lets GET routes answer HEAD, so Allow must name it. The sort below also brings duplicates
  // together, which std::unique needs.
  if (std::find(methods.begin(), methods.end(), "GET") != methods.end()) methods.push_back("HEAD");
  std::sort(methods.begin(), methods.end());
  methods.erase(std::unique(methods.begin(), methods.end()), methods.end());
  m.kind = Match::kMethodNotAllowed;
  for (auto mm : methods) {
    if (!m.allow.empty()) m.allow += ", ";
    m.allow += mm;
  }
  return m;
}

void Router::Serve(Request& req, Response& res) const {
  Match m = Find(req.method, req.path, req.rawQuery);
  switch (m.kind) {
    case Match::kFound:
      for (const auto& seg : m.route->segments) {
        if (seg.wildcard) {
          // Find returns kFound only for a path that was already clean, so req.path matches here
          // again. One call records every wildcard, hence the break; routes without one skip the
          // second walk.
          matchPath(*m.route, req.path, &req.params);
          break;
        }
      }
      m.route->handler(req, res);
      return;
    case Match::kRedirect:
      res.Set("Location", m.location);
      if (req.method == "GET" || req.method == "HEAD") {
        res.Set("Content-Type", "text/html; charset=utf-8");
        res.body = "<a href=\"" + htmlEscape(m.location) + "\">Moved Permanently</a>.\n\n";
      }
      res.status = 301;
      return;
    case Match::kMethodNotAllowed:
      res.Set("Allow", m.allow);
      plainError(res, 405, "Method Not Allowed");
      return;
    case Match::kNotFound:
      plainError(res, 404, "404 page not found");
      return;
  }
}

bool Router::Inline(const Request& req) const {
  Match m = Find(req.method, req.path, req.rawQuery);
  // The route is null for the other kinds, so the kind must be tested first.
  return m.kind != Match::kFound || m.route->inlineOK;
}

}  // namespace pelora::web
