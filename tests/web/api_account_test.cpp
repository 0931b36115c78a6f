// The account endpoints: set-up, sign-in and its limit, sign-out, a new
// password, and the session cookie.

#include "api_fixture.h"
#include "version/version.h"

namespace pelora::web {
namespace {

using testing::ApiTest;
using testing::Call;

class AccountTest : public ApiTest {
 protected:
  static Call password(const std::string& pw, const std::string& remote = "127.0.0.1:50000") {
    Call c;
    c.body = core::DumpJson(core::Json{{"password", pw}});
    c.remote = remote;
    return c;
  }
  // The token of the response's session cookie ("" when cleared), or nullopt
  // when none was set.
  static std::optional<std::string> cookieToken(const Response& res) {
    for (const auto& h : res.headers) {
      if (!HeaderNameEquals(h.name, "Set-Cookie")) continue;
      const std::string prefix = std::string(kSessionCookie) + "=";
      if (h.value.rfind(prefix, 0) != 0) continue;
      return h.value.substr(prefix.size(), h.value.find(';') - prefix.size());
    }
    return std::nullopt;
  }
  static Call withCookie(const std::string& token) {
    Call c;
    c.headers.push_back({"Cookie", std::string(kSessionCookie) + "=" + token});
    return c;
  }
  core::Json status(const Call& c = {}) { return body(call("GET /api/auth/status", c)); }
};

TEST_F(AccountTest, SetupOnceThenSignedIn) {
  auto st = status();
  EXPECT_EQ(st, (core::Json{{"configured", false}, {"authed", false}, {"version", version::kVersion}}));

  EXPECT_ANSWER(call("POST /api/auth/setup", password("12345")), 400, "密码至少 6 位");
  EXPECT_FALSE(eng->Auth().IsConfigured());
  EXPECT_ANSWER(call("POST /api/auth/setup", withBody(R"({"password":"123456","x":1})")), 400, "");
  EXPECT_FALSE(eng->Auth().IsConfigured());

  auto res = call("POST /api/auth/setup", password("123456"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(body(res), (core::Json{{"ok", true}}));
  auto token = cookieToken(res);
  ASSERT_TRUE(token && !token->empty());
  EXPECT_EQ(res.Get("Set-Cookie"), "zq_session=" + *token + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=2592000");
  st = status(withCookie(*token));
  EXPECT_EQ(st["configured"], true);
  EXPECT_EQ(st["authed"], true);

  // Whoever asks, a second set-up is refused and the password stays.
  EXPECT_ANSWER(call("POST /api/auth/setup", password("other-password")), 409, "访问密码已设置");
  EXPECT_EQ(call("POST /api/auth/login", password("123456")).status, 200);
}

TEST_F(AccountTest, LoginStatuses) {
  EXPECT_ANSWER(call("POST /api/auth/login", password("whatever")), 409, "尚未设置访问密码");
  ASSERT_TRUE(eng->Auth().SetPassword("correct-horse"));
  EXPECT_ANSWER(call("POST /api/auth/login", withBody("not json")), 400, "");
  EXPECT_ANSWER(call("POST /api/auth/login", withBody(R"({"password":1})")), 400, "");

  auto ok = call("POST /api/auth/login", password("correct-horse"));
  EXPECT_EQ(ok.status, 200);
  ASSERT_TRUE(cookieToken(ok));
  EXPECT_TRUE(eng->Auth().Validate(*cookieToken(ok)));

  // Five failures from one client block it, even with the right password;
  // another client is not affected.
  const std::string attacker = "198.51.100.7:4000";
  for (std::size_t i = 0; i < auth::kMaxFailures; ++i) {
    EXPECT_ANSWER(call("POST /api/auth/login", password("wrong", attacker)), 401, "密码不正确");
  }
  EXPECT_ANSWER(call("POST /api/auth/login", password("correct-horse", attacker)), 429, "尝试次数过多，请稍后再试");
  EXPECT_EQ(call("POST /api/auth/login", password("correct-horse", "198.51.100.8:4000")).status, 200);
}

TEST_F(AccountTest, LogoutEndsTheSessionAndClearsTheCookie) {
  ASSERT_TRUE(eng->Auth().SetPassword("123456"));
  auto token = cookieToken(call("POST /api/auth/login", password("123456")));
  ASSERT_TRUE(token);
  auto res = call("POST /api/auth/logout", withCookie(*token));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Get("Set-Cookie"), "zq_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  EXPECT_FALSE(eng->Auth().Validate(*token));
  EXPECT_EQ(status(withCookie(*token))["authed"], false);
}

TEST_F(AccountTest, SecureCookieWhenConfigured) {
  ASSERT_TRUE(eng->Auth().SetPassword("123456"));
  Api secure{*eng, false, true};
  auto res = callWith(secure, "POST /api/auth/login", password("123456"));
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.Get("Set-Cookie").find("; HttpOnly; Secure; SameSite=Strict"), std::string::npos);
  res = callWith(secure, "POST /api/auth/logout");
  EXPECT_NE(res.Get("Set-Cookie").find("; Secure;"), std::string::npos);
}

TEST_F(AccountTest, ChangePasswordKeepsTheCallerSignedInOnly) {
  ASSERT_TRUE(eng->Auth().SetPassword("first-pass"));
  auto other = cookieToken(call("POST /api/auth/login", password("first-pass")));
  ASSERT_TRUE(other);

  auto change = [&](const std::string& current, const std::string& next) {
    Call c;
    c.body = core::DumpJson(core::Json{{"current", current}, {"next", next}});
    return call("POST /api/auth/password", c);
  };
  EXPECT_ANSWER(change("wrong-pass", "second-pass"), 400, "密码不正确");
  EXPECT_ANSWER(change("first-pass", "short"), 400, "密码至少 6 位");
  EXPECT_TRUE(eng->Auth().Validate(*other));

  auto res = change("first-pass", "second-pass");
  EXPECT_EQ(res.status, 200);
  auto fresh = cookieToken(res);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(eng->Auth().Validate(*fresh));
  EXPECT_FALSE(eng->Auth().Validate(*other));
  // Wrong current passwords are not counted as sign-in failures.
  for (int i = 0; i < 6; ++i) change("nope-nope", "third-pass");
  EXPECT_EQ(call("POST /api/auth/login", password("second-pass")).status, 200);
}

}  // namespace
}  // namespace pelora::web
