// The administrator account: status, first set-up, sign-in and -out, and a
// new password. Hashing, sessions and the rate limit are the manager's; this
// file maps its results to statuses and sets the session cookie.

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

std::string cookieAttributes(const Api& api) {
  return std::string("; Path=/; HttpOnly") + (api.secureCookie ? "; Secure" : "") + "; SameSite=Strict";
}

void setSessionCookie(const Api& api, Response& res, const std::string& token) {
  res.Add("Set-Cookie", std::string(kSessionCookie) + "=" + token + cookieAttributes(api) +
                            "; Max-Age=" + std::to_string(kCookieMaxAge.count()));
}

void clearSessionCookie(const Api& api, Response& res) {
  res.Add("Set-Cookie", std::string(kSessionCookie) + "=" + cookieAttributes(api) + "; Max-Age=0");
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
  if (auth.IsConfigured()) return writeErr(res, 409, "访问密码已设置");
  PasswordRequest body;
  if (auto ok = readJSON(req, body); !ok) return writeErr(res, 400, ok.error().Text());
  if (auto ok = auth.SetPassword(body.password); !ok) return writeErr(res, 400, ok.error().Text());
  auto token = auth.Login(clientKey(req, api.trustProxy), body.password);
  if (!token) return writeErr(res, 500, token.error().Text());
  setSessionCookie(api, res, *token);
  writeOK(res);
}

void login(const Api& api, Request& req, Response& res) {
  PasswordRequest body;
  if (auto ok = readJSON(req, body); !ok) return writeErr(res, 400, ok.error().Text());
  auto token = api.eng.Auth().Login(clientKey(req, api.trustProxy), body.password);
  if (!token) {
    const core::Error& err = token.error();
    int status = 401;
    if (err.Is(auth::ErrNotConfigured)) {
      status = 409;
    } else if (err.Is(auth::ErrTooManyAttempts)) {
      status = 429;
    }
    return writeErr(res, status, err.Text());
  }
  setSessionCookie(api, res, *token);
  writeOK(res);
}

void logout(const Api& api, Request& req, Response& res) {
  if (auto token = req.Cookie(kSessionCookie)) api.eng.Auth().Logout(*token);
  clearSessionCookie(api, res);
  writeOK(res);
}

void changePassword(const Api& api, Request& req, Response& res) {
  ChangeRequest body;
  if (auto ok = readJSON(req, body); !ok) return writeErr(res, 400, ok.error().Text());
  auth::Manager& auth = api.eng.Auth();
  if (auto ok = auth.ChangePassword(body.current, body.next); !ok) return writeErr(res, 400, ok.error().Text());
  auto token = auth.Login(clientKey(req, api.trustProxy), body.next);
  if (!token) return writeErr(res, 500, token.error().Text());
  setSessionCookie(api, res, *token);
  writeOK(res);
}

}  // namespace pelora::web::endpoints
