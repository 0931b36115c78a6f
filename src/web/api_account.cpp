// The administrator account: status, first set-up, sign-in and -out, and a
// new password. Hashing, sessions and the rate limit are the manager's; this
// file answers with their results and sets the session cookie.

#include "core/strings.h"
#include "version/version.h"
#include "web/api.h"
#include "web/api_handlers.h"

namespace pelora::web::endpoints {

namespace {

// The session's own lifetime, so the cookie and the session end together.
constexpr auto kCookieMaxAge = std::chrono::duration_cast<std::chrono::seconds>(auth::kSessionLifetime);

struct PasswordRequest {
  std::string password;
};
void DecodeFields(core::ObjectReader& r, PasswordRequest& p) { r.Field("password", p.password); }

struct ChangeRequest {
  std::string current;
  std::string next;
};
void DecodeFields(core::ObjectReader& r, ChangeRequest& c) { r.Field("current", c.current).Field("next", c.next); }

// Whether the browser reached the service over HTTPS through a trusted
// proxy. As for the client address, only the entry the nearest proxy wrote
// counts. Without QB_TRUST_PROXY the header is the client's own word and is
// ignored.
bool forwardedHTTPS(const Api& api, const Request& req) {
  return api.trustProxy && core::ToLower(nearestProxyEntry(req, "X-Forwarded-Proto")) == "https";
}

std::string cookieAttributes(const Api& api, const Request& req) {
  const bool secure = api.secureCookie || forwardedHTTPS(api, req);
  return std::string("; Path=/; HttpOnly") + (secure ? "; Secure" : "") + "; SameSite=Strict";
}

void setSessionCookie(const Api& api, const Request& req, Response& res, const std::string& token) {
  res.Add("Set-Cookie", std::string(kSessionCookie) + "=" + token + cookieAttributes(api, req) +
                            "; Max-Age=" + std::to_string(kCookieMaxAge.count()));
}

void clearSessionCookie(const Api& api, const Request& req, Response& res) {
  res.Add("Set-Cookie", std::string(kSessionCookie) + "=" + cookieAttributes(api, req) + "; Max-Age=0");
}

}  // namespace

void authStatus(const Api& api, Request& req, Response& res) {
  auth::Manager& auth = api.eng.Auth();
  core::OrderedJson j = core::OrderedJson::object();
  j["configured"] = auth.IsConfigured();
  j["authed"] = authed(req, auth);
  j["version"] = version::kVersion;
  writeJSON(res, 200, j);
}

void setupAccount(const Api& api, Request& req, Response& res) {
  auth::Manager& auth = api.eng.Auth();
  if (auth.IsConfigured()) return writeError(res, auth::ErrAlreadyConfigured);
  PasswordRequest body;
  if (auto ok = readJSON(req, body); !ok) return writeError(res, ok.error());
  // The check above is only the cheap answer for a configured service; two
  // set-ups at once both pass it, and the manager lets exactly one through.
  auto token = auth.SetInitialPassword(body.password);
  // The manager's other refusals (a short password, and its own failures
  // alike) carry no kind: the form is refused.
  if (!token) return writeError(res, token.error(), 400);
  setSessionCookie(api, req, res, *token);
  writeOK(res);
}

void login(const Api& api, Request& req, Response& res) {
  PasswordRequest body;
  if (auto ok = readJSON(req, body); !ok) return writeError(res, ok.error());
  auto token = api.eng.Auth().Login(clientKey(req, api.trustProxy), body.password);
  // Whatever else stops a sign-in (a stored hash that cannot be read) is a
  // refused sign-in too.
  if (!token) return writeError(res, token.error(), 401);
  setSessionCookie(api, req, res, *token);
  writeOK(res);
}

void logout(const Api& api, Request& req, Response& res) {
  if (auto token = req.Cookie(kSessionCookie)) api.eng.Auth().Logout(*token);
  clearSessionCookie(api, req, res);
  writeOK(res);
}

void changePassword(const Api& api, Request& req, Response& res) {
  ChangeRequest body;
  if (auto ok = readJSON(req, body); !ok) return writeError(res, ok.error());
  // The caller's new session comes with the change itself, not from a
  // sign-in: a sign-in could be refused by the failure limits (a guessing
  // attack elsewhere) after the password had already changed and every
  // session, the caller's included, had ended.
  auto token = api.eng.Auth().ChangePassword(body.current, body.next);
  // Every refusal is the form's, a wrong current password included: 401
  // would tell the browser application that its session had ended.
  if (!token) return writeErr(res, 400, token.error().Text());
  setSessionCookie(api, req, res, *token);
  writeOK(res);
}

}  // namespace pelora::web::endpoints
