// The method-aware router of the HTTP front.
//
// A pattern is a method, a blank and a path: "GET /api/runs/{id}/logs". A
// "{name}" element matches one non-empty path segment and is handed to the
// handler in Request::params; a path ending in "/" covers its whole subtree
// ("GET /assets/", and "GET /" covers every path). When several patterns
// match, the most specific wins: comparing segment by segment from the left,
// a literal beats a "{name}", which beats the rest of a subtree. A GET
// pattern also answers HEAD. A path that only patterns of other methods match
// is answered 405 with an "Allow" header; a path no pattern matches, 404.
// A path that is not clean ("//", "." or ".." elements) is redirected (301) to
// its clean form, and "/dir" to "/dir/" when only the subtree "/dir/" would
// take it exactly.
//
// The table is filled once before serving; afterwards it is read-only and
// safe from any thread. Matching walks the table without allocating.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "web/http.h"

namespace pelora::web {

class Router {
 public:
  struct Route {
    std::string pattern;  // as registered
    std::string method;
    struct Segment {
      std::string text;  // the literal, or the wildcard's name
      bool wildcard = false;
    };
    std::vector<Segment> segments;  // the path's elements, without the trailing "/" of a subtree
    bool subtree = false;
    Handler handler;
    bool inlineOK = false;  // never blocks: may run on an I/O thread
  };

  // Adds a route. Fails for a malformed pattern or a pattern that has the
  // same method and shape as one already registered.
  core::Status Handle(std::string_view pattern, Handler handler, bool inlineOK = false);

  struct Match {
    enum Kind { kFound, kRedirect, kMethodNotAllowed, kNotFound };
    Kind kind = kNotFound;
    const Route* route = nullptr;  // kFound
    std::string location;          // kRedirect: where to
    std::string allow;             // kMethodNotAllowed: "GET, HEAD, POST"
  };
  // What the router does with a request for `method` and the decoded `path`
  // (the raw query is kept on redirects).
  Match Find(std::string_view method, std::string_view path, std::string_view rawQuery = {}) const;

  // Runs the matched route's handler with its {name} segments in
  // req.params, or answers the redirect, 405 or 404 itself (plain text).
  void Serve(Request& req, Response& res) const;

  // True when serving the request never blocks: the matched route is marked
  // inline, or the router answers it itself.
  bool Inline(const Request& req) const;

  const std::vector<Route>& Routes() const { return routes_; }

 private:
  const Route* best(std::string_view method, std::string_view path) const;

  std::vector<Route> routes_;
};

// The path with "." and ".." elements and doubled slashes removed, rooted at
// "/", a trailing "/" kept (Go's cleanPath of net/http).
std::string CleanURLPath(std::string_view path);

}  // namespace pelora::web
