// Cookie and header parsing, through the whole HTTP front: a request made of
// a method, a target and any header lines goes through the security
// headers, the request log, the router, the sign-in gate and the asset
// server; the header readers (cookies, query, client address, gzip
// acceptance, the frame-ancestor setting) are also called directly.
//
// Nobody is signed in, so only the open routes run. Sign-in and first
// set-up are left to the request-body target: here they would hash a
// password for every input.
//
// Promises checked: every answer carries the security headers; an API path
// refused at the gate answers the JSON error form; nothing answers 5xx.

#include <cstdint>
#include <memory>
#include <string>

#include "core/json.h"
#include "shared_engine.h"
#include "support.h"
#include "web/frame_ancestor.h"
#include "web/front.h"
#include "web/router.h"

namespace {

using namespace pelora;

std::unique_ptr<web::Front> makeFront(bool trustProxy, std::string_view frameAncestors) {
  auto s = web::Front::New(fuzz::SharedEngine(), trustProxy, false, frameAncestors);
  if (!s) fuzz::Violated("front did not build", s.error().Text());
  return std::move(*s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto plain = makeFront(false, "");
  static auto proxied = makeFront(true, "http://localhost:8899");
  fuzz::Input in(data, size);
  const std::uint8_t flags = in.Byte();
  static const char* kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS"};

  web::Request req(core::Context::Background());
  req.method = (flags & 7) < 6 ? kMethods[flags & 7] : std::string(in.Field());
  req.target = std::string(in.Field());
  req.remoteAddr = (flags & 8) ? std::string(in.Field()) : "127.0.0.1:40000";
  while (!in.Empty()) {
    std::string_view line = in.Field();
    std::size_t colon = line.find(':');
    req.headers.push_back({std::string(line.substr(0, colon)),
                           colon == std::string_view::npos ? std::string() : std::string(line.substr(colon + 1))});
  }

  // The readers on their own.
  (void)req.Cookie("zq_session");
  (void)req.Query("path");
  (void)web::clientKey(req, true);
  (void)web::clientKey(req, false);
  (void)web::acceptsGzip(req.Header("Accept-Encoding"));
  (void)web::frameAncestor(req.Header("Origin"));

  if (!web::SplitTarget(req.target, req.path, req.rawQuery)) return 0;
  const std::string clean = web::CleanURLPath(req.path);
  if (req.method == "POST" && (clean == "/api/auth/login" || clean == "/api/auth/setup")) return -1;

  const web::Front& front = (flags & 16) ? *proxied : *plain;
  web::Response res;
  front.Serve(req, res);

  for (const char* h : {"X-Content-Type-Options", "Referrer-Policy", "Content-Security-Policy"}) {
    if (res.Get(h).empty()) fuzz::Violated("answer without a security header", h);
  }
  if (res.status >= 500)
    fuzz::Violated("server error on an open route", req.method + " " + req.target + "\n" + res.body);
  if (res.status == 401) {
    auto j = core::ParseJson(res.body);
    if (!j || !j->is_object() || !j->contains("error")) fuzz::Violated("401 not in the JSON error form", res.body);
  }
  return 0;
}
