// The account endpoints: set-up, sign-in and its limit, sign-out, a new
// password, and the session cookie.

#include <vector>

#include "api_fixture.h"
#include "testutil.h"
#include "version/version.h"

namespace pelora::web {
namespace {

using testing::ApiTest;
using testing::Call;

// Drives the account endpoints through the fixture's call() and checks the answer's status and
// error text together with the state left in the engine. The static helpers build requests with a
// JSON body, a client address or a session cookie, and cookieToken() reads the token back out of
// an answer, so one call's session can be handed to the next. Password, sessions and failure
// counts live in the engine, eng, which tests also reach directly to set a password or validate a
// token. A password has to exist before a sign-in can succeed, and limits filled earlier in a test
// still apply later in it.
class AccountTest : public ApiTest {
 protected:
  // A JSON body sent the way the browser application sends it.
  static Call jsonBody(const core::Json& value, const std::string& remote = "127.0.0.1:50000") {
    Call c;
    c.body = core::DumpJson(value);
    // Failed sign-ins are counted per client address, so a test that fills a limit passes an
    // address of its own and leaves the default one usable.
    c.remote = remote;
    c.headers.push_back({"Content-Type", "application/json"});
    c.headers.push_back({"X-Requested-With", std::string(kRequestMarker)});
    return c;
  }
  static Call password(const std::string& pw, const std::string& remote = "127.0.0.1:50000") {
    return jsonBody(core::Json{{"password", pw}}, remote);
  }
  static bool secureCookie(const Response& res) {
    const std::string cookie = res.Get("Set-Cookie");
    // The separators on both sides mean that another attribute has to follow Secure, as SameSite
    // does here. An answer without a cookie also gives false, so callers check the status first.
    return cookie.find("; Secure;") != std::string::npos;
  }
  // The token of the response's session cookie ("" when cleared), or nullopt
  // when none was set.
  static std::optional<std::string> cookieToken(const Response& res) {
    for (const auto& h : res.headers) {
      if (!HeaderNameEquals(h.name, "Set-Cookie")) continue;
      // The equals sign belongs to the prefix, so a cookie whose name merely begins with the
      // session cookie's name is passed over.
      const std::string prefix = std::string(kSessionCookie) + "=";
      if (h.value.rfind(prefix, 0) != 0) continue;
      // For "zq_session=abc; Path=/" the prefix is 11 long and the semicolon is at 14, which
      // leaves the 3 characters "abc". A cleared cookie has its semicolon at 11 and gives "". With
      // no semicolon the length is huge and substr stops at the end.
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
  // Comparing the whole object also catches an added key, which matters for an answer given before
  // sign-in.
  EXPECT_EQ(st, (core::Json{{"configured", false}, {"authed", false}, {"version", version::kVersion}}));

  // Five characters are one short of the minimum; the accepted "123456" below sits exactly on it.
  EXPECT_ANSWER(call("POST /api/auth/setup", password("12345")), 400, "密码至少 6 位");
  EXPECT_FALSE(eng->Auth().IsConfigured());
  // The password itself would do here, so the refusal comes from the extra key. The check after it
  // shows that nothing was stored before the body was judged.
  EXPECT_ANSWER(call("POST /api/auth/setup", withBody(R"({"password":"123456","x":1})")), 400, "");
  EXPECT_FALSE(eng->Auth().IsConfigured());

  auto res = call("POST /api/auth/setup", password("123456"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(body(res), (core::Json{{"ok", true}}));
  auto token = cookieToken(res);
  ASSERT_TRUE(token && !token->empty());
  // The full text is pinned, so a dropped or reordered attribute fails here. Max-Age is 30 days:
  // 30 × 86400 = 2592000 seconds.
  EXPECT_EQ(res.Get("Set-Cookie"), "zq_session=" + *token + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=2592000");
  st = status(withCookie(*token));
  EXPECT_EQ(st["configured"], true);
  EXPECT_EQ(st["authed"], true);

  // Whoever asks, a second set-up is refused and the password stays.
  EXPECT_ANSWER(call("POST /api/auth/setup", password("other-password")), 409, "访问密码已设置");
  // The 409 alone would not show that the stored password survived; signing in with the first one
  // does.
  EXPECT_EQ(call("POST /api/auth/login", password("123456")).status, 200);
}

TEST_F(AccountTest, LoginStatuses) {
  // With no password stored no guess can be right, so the answer is a conflict and not 401.
  EXPECT_ANSWER(call("POST /api/auth/login", password("whatever")), 409, "尚未设置访问密码");
  // Setting the password through the engine opens no session, so the token checked below can only
  // come from the sign-in.
  ASSERT_TRUE(eng->Auth().SetPassword("correct-horse"));
  EXPECT_ANSWER(call("POST /api/auth/login", withBody("not json")), 400, "");
  EXPECT_ANSWER(call("POST /api/auth/login", withBody(R"({"password":1})")), 400, "");

  auto ok = call("POST /api/auth/login", password("correct-horse"));
  EXPECT_EQ(ok.status, 200);
  ASSERT_TRUE(cookieToken(ok));
  // Asks the engine as well, since a well-formed cookie does not prove that its session exists.
  EXPECT_TRUE(eng->Auth().Validate(*cookieToken(ok)));

  // Five failures from one client block it, even with the right password;
  // another client is not affected.
  const std::string attacker = "198.51.100.7:4000";
  // Each failure up to the limit is still answered 401; the block shows on the attempt after the
  // last one.
  for (std::size_t i = 0; i < auth::kMaxFailures; ++i) {
    EXPECT_ANSWER(call("POST /api/auth/login", password("wrong", attacker)), 401, "密码不正确");
  }
  EXPECT_ANSWER(call("POST /api/auth/login", password("correct-horse", attacker)), 429, "尝试次数过多，请稍后再试");
  // The port is the same and the address is the next one up, so clients are told apart by address.
  EXPECT_EQ(call("POST /api/auth/login", password("correct-horse", "198.51.100.8:4000")).status, 200);
}

TEST_F(AccountTest, LogoutEndsTheSessionAndClearsTheCookie) {
  ASSERT_TRUE(eng->Auth().SetPassword("123456"));
  auto token = cookieToken(call("POST /api/auth/login", password("123456")));
  ASSERT_TRUE(token);
  auto res = call("POST /api/auth/logout", withCookie(*token));
  EXPECT_EQ(res.status, 200);
  // A browser replaces a cookie only when name and path match, so the clearing cookie repeats
  // Path=/. Max-Age=0 makes it expire at once.
  EXPECT_EQ(res.Get("Set-Cookie"), "zq_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  // Clearing the cookie affects only the browser; the session must also end in the engine, or a
  // kept copy of the token would go on working.
  EXPECT_FALSE(eng->Auth().Validate(*token));
  EXPECT_EQ(status(withCookie(*token))["authed"], false);
}

TEST_F(AccountTest, SecureCookieWhenConfigured) {
  ASSERT_TRUE(eng->Auth().SetPassword("123456"));
  // The flags are trustProxy and the Secure setting, in the order the case table further down
  // uses. This second Api shares the fixture's engine, so the password set above holds for it too.
  Api secure{*eng, false, true};
  auto res = callWith(secure, "POST /api/auth/login", password("123456"));
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.Get("Set-Cookie").find("; HttpOnly; Secure; SameSite=Strict"), std::string::npos);
  // No session is sent, yet the answer still carries a clearing cookie, with Secure on it.
  res = callWith(secure, "POST /api/auth/logout");
  EXPECT_NE(res.Get("Set-Cookie").find("; Secure;"), std::string::npos);
}

TEST_F(AccountTest, ConcurrentSetupsHaveOneWinnerAndTheOthersConflict) {
  constexpr int kRacers = 8;
  // Sized before the threads start, so each writes its own element and no lock is needed; growing
  // the vector from the threads would be a data race.
  std::vector<Response> answers(kRacers);
  testutil::RunTogether(
      kRacers, [&](int i) { answers[i] = call("POST /api/auth/setup", password("password-" + std::to_string(i))); });

  int winner = -1;
  for (int i = 0; i < kRacers; ++i) {
    if (answers[i].status == 200) {
      EXPECT_EQ(winner, -1) << "two set-ups won: " << winner << " and " << i;
      winner = i;
    } else {
      EXPECT_ANSWER(answers[i], 409, "访问密码已设置");
      // A loser must not receive a session, or it would be signed in under a password it did not
      // set.
      EXPECT_FALSE(cookieToken(answers[i]));
    }
  }
  ASSERT_NE(winner, -1);
  // If the winner had no cookie, the empty token makes this check fail instead of reading an empty
  // optional.
  EXPECT_EQ(status(withCookie(cookieToken(answers[winner]).value_or("")))["authed"], true);
  EXPECT_EQ(call("POST /api/auth/login", password("password-" + std::to_string(winner))).status, 200);
  // The next index, wrapping from 7 to 0, is never the winner. Its 401 shows that a losing
  // password did not overwrite the winning one.
  const int loser = (winner + 1) % kRacers;
  EXPECT_ANSWER(call("POST /api/auth/login", password("password-" + std::to_string(loser))), 401, "密码不正确");
}

// Secure is added for QB_COOKIE_SECURE, or for HTTPS as a trusted proxy
// reports it; the clearing cookie of a sign-out follows the same rule.
TEST_F(AccountTest, SecureCookieBehindATrustedHTTPSProxy) {
  struct Case {
    const char* name;
    bool trustProxy;
    bool secureSetting;
    std::vector<Header> headers;
    // Expected alike of the cookies from set-up, sign-in and password change and of the clearing
    // one.
    bool secure;
  } cases[] = {
      {"trusted proxy over https", true, false, {{"X-Forwarded-Proto", "https"}}, true},
      {"plain", false, false, {}, false},
      {"case and blanks", true, false, {{"x-forwarded-proto", " HTTPS "}}, true},
      {"trusted proxy over http", true, false, {{"X-Forwarded-Proto", "http"}}, false},
      {"no header behind the proxy", true, false, {}, false},
      {"untrusted header", false, false, {{"X-Forwarded-Proto", "https"}}, false},
      {"nearest proxy's entry counts", true, false, {{"X-Forwarded-Proto", "https, http"}}, false},
      {"last line counts", true, false, {{"X-Forwarded-Proto", "http"}, {"X-Forwarded-Proto", "https"}}, true},
      {"setting wins over http", true, true, {{"X-Forwarded-Proto", "http"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own Api but the same engine, so the password set in the first case
    // carries over to the rest.
    Api a{*eng, c.trustProxy, c.secureSetting};
    auto withHeaders = [&](Call call) {
      // Appended in the case's order, which "last line counts" depends on.
      call.headers.insert(call.headers.end(), c.headers.begin(), c.headers.end());
      return call;
    };
    // Set-up (the first case only: it works once), then sign-in, password
    // change and sign-out.
    if (!eng->Auth().IsConfigured()) {
      auto res = callWith(a, "POST /api/auth/setup", withHeaders(password("first-pass")));
      ASSERT_EQ(res.status, 200) << res.body;
      EXPECT_EQ(secureCookie(res), c.secure) << "setup";
    }
    auto res = callWith(a, "POST /api/auth/login", withHeaders(password("first-pass")));
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(secureCookie(res), c.secure) << "login";
    // The new password equals the old one, so the next case can sign in with "first-pass" again.
    res = callWith(a, "POST /api/auth/password",
                   withHeaders(jsonBody(core::Json{{"current", "first-pass"}, {"next", "first-pass"}})));
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(secureCookie(res), c.secure) << "password change";
    // The argument is evaluated before res is overwritten, so this signs out the session that came
    // with the password change.
    res = callWith(a, "POST /api/auth/logout", withHeaders(withCookie(cookieToken(res).value_or(""))));
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(secureCookie(res), c.secure) << "logout";
  }
}

// The failure cap over all clients must not cost a signed-in administrator
// the password change: the new session comes with the change, not from a
// sign-in that the cap would refuse after the old sessions had ended.
TEST_F(AccountTest, PasswordChangeIsNotRefusedWhileGuessesFillTheSharedCap) {
  // So that fifty guesses take no time.
  ASSERT_TRUE(eng->Store().SetSecret(auth::kPasswordKey, testutil::kCheapSecret1Hash));
  // The seeded hash belongs to "secret1". This session has to be opened before the loop, because
  // afterwards every sign-in is refused.
  auto admin = cookieToken(call("POST /api/auth/login", password("secret1")));
  ASSERT_TRUE(admin);
  for (std::size_t i = 0; i < auth::kMaxGlobalFailures; ++i) {
    // Spreads the guesses so that no address reaches its own limit: with five failures per client,
    // guesses 0 to 3 come from .0, 4 to 7 from .1, and the fiftieth from .12. Each is therefore a
    // plain 401.
    const std::string remote = fmt::format("198.51.100.{}:4000", i / (auth::kMaxFailures - 1));
    EXPECT_ANSWER(call("POST /api/auth/login", password("wrong", remote)), 401, "密码不正确");
  }
  // An address with no failures and the right password is refused, which proves that the shared
  // cap is what blocks here.
  EXPECT_ANSWER(call("POST /api/auth/login", password("secret1", "203.0.113.9:4000")), 429, "尝试次数过多，请稍后再试");

  Call change = jsonBody(core::Json{{"current", "secret1"}, {"next", "second-pass"}});
  change.headers.push_back({"Cookie", std::string(kSessionCookie) + "=" + *admin});
  auto res = call("POST /api/auth/password", change);
  EXPECT_EQ(res.status, 200) << res.body;
  auto fresh = cookieToken(res);
  ASSERT_TRUE(fresh && !fresh->empty());
  EXPECT_TRUE(eng->Auth().Validate(*fresh));
  // Even the session that asked for the change ends, so the caller has to go on with the fresh
  // token.
  EXPECT_FALSE(eng->Auth().Validate(*admin));
}

TEST_F(AccountTest, ChangePasswordKeepsTheCallerSignedInOnly) {
  ASSERT_TRUE(eng->Auth().SetPassword("first-pass"));
  auto other = cookieToken(call("POST /api/auth/login", password("first-pass")));
  ASSERT_TRUE(other);

  auto change = [&](const std::string& current, const std::string& next) {
    // No session cookie is sent and the handler still runs, so the answers below come from the
    // password check and not from a sign-in gate.
    Call c;
    c.body = core::DumpJson(core::Json{{"current", current}, {"next", next}});
    return call("POST /api/auth/password", c);
  };
  // A wrong password maps to 401 by default, as at sign-in; this endpoint answers 400 with the
  // same text.
  EXPECT_ANSWER(change("wrong-pass", "second-pass"), 400, "密码不正确");
  EXPECT_ANSWER(change("first-pass", "short"), 400, "密码至少 6 位");
  // Neither refusal may end a session; that happens only once a change succeeds.
  EXPECT_TRUE(eng->Auth().Validate(*other));

  auto res = change("first-pass", "second-pass");
  EXPECT_EQ(res.status, 200);
  auto fresh = cookieToken(res);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(eng->Auth().Validate(*fresh));
  EXPECT_FALSE(eng->Auth().Validate(*other));
  // Wrong current passwords are not counted as sign-in failures.
  for (int i = 0; i < 6; ++i) change("nope-nope", "third-pass");
  // Six wrong tries are more than the five that block a client, so this would be 429 if they
  // counted. It also shows that "second-pass" was stored and "third-pass" was not.
  EXPECT_EQ(call("POST /api/auth/login", password("second-pass")).status, 200);
}

}  // namespace
}  // namespace pelora::web
