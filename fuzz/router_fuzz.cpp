// The router's path matching over the service's real route table: a method
// and a request target, split the way the server splits it, then matched.
//
// Promises checked: a redirect goes to a clean path that is itself answered
// without another redirect (no loops); a found route is of the request's
// method (or GET for HEAD), and its {id} segments are non-empty single
// segments; cleaning a path twice changes nothing.

#include <cstdint>
#include <string>

#include "shared_engine.h"
#include "support.h"
#include "web/api.h"
#include "web/router.h"

namespace {

using namespace pelora;

struct Fixture {
  web::Router router;
  // Set by the handler of whichever route ran.
  const web::Request* served = nullptr;

  Fixture() {
    web::Api api{fuzz::SharedEngine()};
    // The pages and assets the front puts before the API.
    std::vector<std::string> patterns = {"GET /healthz", "GET /login", "GET /manifest.webmanifest", "GET /assets/",
                                         "GET /"};
    for (const auto& r : web::ApiRoutes(api)) patterns.push_back(r.pattern);
    for (const auto& p : patterns) {
      auto ok = router.Handle(p, [this](web::Request& req, web::Response&) { served = &req; });
      if (!ok) fuzz::Violated("route refused", ok.error().Text());
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fx;
  fuzz::Input in(data, size);
  static const char* kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"};
  const std::uint8_t pick = in.Byte();
  std::string method = pick < 7 * 32 ? kMethods[pick % 7] : std::string(in.Field());
  std::string target(in.Rest());

  web::Request req(core::Context::Background());
  req.method = method;
  req.target = target;
  if (!web::SplitTarget(target, req.path, req.rawQuery)) return 0;

  const std::string clean = web::CleanURLPath(req.path);
  if (web::CleanURLPath(clean) != clean) fuzz::Violated("CleanURLPath is not idempotent", req.path);
  if (clean.empty() || clean.front() != '/') fuzz::Violated("clean path not rooted", clean);

  auto m = fx.router.Find(method, req.path, req.rawQuery);
  switch (m.kind) {
    case web::Router::Match::kRedirect: {
      std::string path, query;
      if (!web::SplitTarget(m.location, path, query)) fuzz::Violated("redirect location unreadable", m.location);
      if (query != req.rawQuery) fuzz::Violated("redirect lost the query", m.location);
      auto again = fx.router.Find(method, path, query);
      if (again.kind == web::Router::Match::kRedirect) {
        fuzz::Violated("redirect loop", req.path + " -> " + m.location + " -> " + again.location);
      }
      break;
    }
    case web::Router::Match::kFound: {
      const auto& r = *m.route;
      if (r.method != method && !(method == "HEAD" && r.method == "GET")) {
        fuzz::Violated("route of another method", method + " " + req.path + " took " + r.pattern);
      }
      web::Response res;
      fx.served = nullptr;
      fx.router.Serve(req, res);
      if (fx.served != &req) fuzz::Violated("Serve did not run the route Find chose", r.pattern);
      for (const auto& [name, value] : req.params) {
        if (value.empty() || value.find('/') != std::string::npos) {
          fuzz::Violated("bad {" + name + "} segment", req.path + " as " + r.pattern);
        }
      }
      break;
    }
    case web::Router::Match::kMethodNotAllowed:
      if (m.allow.empty()) fuzz::Violated("405 without Allow", req.path);
      break;
    case web::Router::Match::kNotFound:
      break;
  }
  return 0;
}
