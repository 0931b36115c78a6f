// The sign-in side over real HTTP: the guess limit under many parallel
// clients, the marker header on every state-changing route of the real
// route table, and the session cookie's attributes as the program sets them.

#include <latch>

#include "front_fixture.h"
#include "service.h"

namespace pelora::web {
namespace {

using testing::Conn;
using testing::Fetch;
using testing::FilledPath;
using testing::Front;
using testing::HttpReply;
using testing::RequestText;

TEST(BruteForce, LimitHoldsUnderTwentyParallelClients) {
  Front front;
  ASSERT_TRUE(front.eng);
  ASSERT_TRUE(front.eng->Auth().SetPassword("correct horse"));

  // Twenty clients guess at the same moment, each claiming another address
  // (the forwarding headers count only behind a trusted proxy).
  constexpr int kClients = 20;
  // Each thread writes its own element, so the vector needs no lock; the counts read it after the
  // joins.
  std::vector<int> statuses(kClients);
  std::latch ready(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      Conn c(front.port);
      const std::string body = "{\"password\":\"guess-" + std::to_string(i) + "\"}";
      const std::string request =
          RequestText("POST", "/api/auth/login",
                      {{"Content-Type", "application/json"},
                       {"X-Requested-With", std::string(kRequestMarker)},
                       {"X-Forwarded-For", "10.0.0." + std::to_string(i)}},
                      body);
      // The request text is built before this wait, so the sends leave together. The latch count
      // equals the number of clients: if one thread did not arrive, the others would wait forever.
      ready.arrive_and_wait();
      c.Send(request);
      statuses[i] = c.Read().status;
    });
  }
  // The joins come before the counts so that all answers are in, and because destroying a thread
  // that is still joinable ends the program.
  for (auto& t : clients) t.join();
  // Exactly five guesses get as far as a wrong-password answer and 20 - 5 = 15 are turned away. A
  // limiter that looked first and counted later could let a sixth through, and one that believed
  // the forwarding header would give each client a budget of its own.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), 5);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), kClients - 5);

  // The right password is refused too while the block lasts.
  auto r = Fetch(front.port, "POST", "/api/auth/login",
                 {{"Content-Type", "application/json"}, {"X-Requested-With", std::string(kRequestMarker)}},
                 "{\"password\":\"correct horse\"}");
  EXPECT_EQ(r.status, 429) << r.body;
  EXPECT_FALSE(r.Has("Set-Cookie"));
}

// Walks the route table instead of a fixed list, so a route added later is tested without touching
// this code. Each gated route is called signed in but with a missing or wrong marker, and the
// state is compared before and after.
TEST(Marker, RequiredOnEveryStateChangingRoute) {
  Front front;
  ASSERT_TRUE(front.eng);
  const std::string cookie = front.SignIn();
  auto& eng = *front.eng;
  // Real records give the filled-in paths something to act on, so a request that slipped through
  // could show in the snapshot.
  const auto server = engine::testing::addPlainServer(eng);
  const auto job = engine::testing::addJob(eng, server, "job", {{"site", "www", "/var/www", ""}});
  auto run = eng.Store().StartRun(job, "manual");
  ASSERT_TRUE(run);
  ASSERT_TRUE(eng.Store().FinishRun(*run, "success", "成功 1 项", 10, 1, 0));
  const auto kept = std::filesystem::path(eng.DestRoot()) / "keep.tar.gz";
  std::filesystem::create_directories(kept.parent_path());
  testutil::WriteFile(kept, "archive");

  auto get = [&](const std::string& target) { return Fetch(front.port, "GET", target, {{"Cookie", cookie}}).body; };
  auto snapshot = [&] {
    return get("/api/servers") + get("/api/jobs") + get("/api/settings") + get("/api/runs") + get("/api/files?path=");
  };
  const std::string before = snapshot();

  int walked = 0;
  for (const auto& route : ApiRoutes(Api{eng})) {
    // A pattern is the method, one space and the path: "POST /api/x" gives "POST", and the path
    // starts at 4 + 1 = 5.
    const std::string method = route.pattern.substr(0, route.pattern.find(' '));
    std::string path = route.pattern.substr(method.size() + 1);
    if (method == "GET" || method == "HEAD") continue;
    if (!route.gate) {
      // Signing in and the one-time set-up happen before there is a session
      // to forge a request with; nothing else may skip the gate.
      EXPECT_TRUE(route.pattern == "POST /api/auth/login" || route.pattern == "POST /api/auth/setup")
          << route.pattern << " changes state without the gate";
      continue;
    }
    path = FilledPath(path, server, job, *run);
    if (path.starts_with("/api/files")) path += "?path=keep.tar.gz";
    // The empty string means that the header is left out; the other values are sent as they stand.
    // Other capitals or an extra character at the end must not pass.
    for (const char* marker : {"", "Pelora-Backup", "pelora-backup2", "XMLHttpRequest"}) {
      std::vector<std::pair<std::string, std::string>> headers = {{"Cookie", cookie},
                                                                  {"Content-Type", "application/json"}};
      if (*marker) headers.emplace_back("X-Requested-With", marker);
      auto r = Fetch(front.port, method, path, headers, "{}");
      EXPECT_EQ(r.status, 403) << route.pattern << " with marker \"" << marker << "\": " << r.body;
      // The exact body tells this refusal from a 403 given for another reason.
      EXPECT_EQ(r.body, "{\"error\":\"请求来源校验失败\"}\n") << route.pattern;
    }
    ++walked;
  }
  // Without a lower bound, an empty route table would let the loop pass having tested nothing.
  EXPECT_GE(walked, 20) << "the walk found too few routes";

  // Nothing changed: records, settings, history, files, password, session.
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(testutil::ReadFile(kept), "archive");
  // The snapshot shows neither the password nor the session, so both are tried directly.
  EXPECT_TRUE(eng.Auth().Login("check", "correct horse"));
  EXPECT_NE(Fetch(front.port, "GET", "/api/auth/status", {{"Cookie", cookie}}).body.find("\"authed\":true"),
            std::string::npos);
}

struct CookieCase {
  const char* name;
  std::vector<std::string> env;
  bool secure;
};

class Cookie : public ::testing::TestWithParam<CookieCase> {};

// Collects the answers that set or clear the session cookie and holds all four to the same
// attributes, logout included.
TEST_P(Cookie, EverySessionCookieIsHttpOnlyAndStrict) {
  const auto& c = GetParam();
  testutil::TempDir home;
  faults::Service svc(home.path() / "data", c.env);
  ASSERT_TRUE(svc.Start()) << svc.Log();
  faults::Client api(svc.Port());

  std::vector<std::pair<std::string, HttpReply>> answers;
  answers.emplace_back("setup", api.Call("POST", "/api/auth/setup", "{\"password\":\"first-pass\"}"));
  answers.emplace_back("login", api.Call("POST", "/api/auth/login", "{\"password\":\"first-pass\"}"));
  api.SignIn("first-pass");
  answers.emplace_back("password",
                       api.Call("POST", "/api/auth/password", "{\"current\":\"first-pass\",\"next\":\"second-pass\"}"));
  api.SignIn("second-pass");
  answers.emplace_back("logout", api.Call("POST", "/api/auth/logout"));
  for (const auto& [what, r] : answers) {
    const std::string set = r.Header("Set-Cookie");
    EXPECT_EQ(r.status, 200) << what << ": " << r.body;
    EXPECT_TRUE(set.starts_with("zq_session=")) << what << ": " << set;
    for (const char* attribute : {"; Path=/", "; HttpOnly", "; SameSite=Strict"}) {
      EXPECT_NE(set.find(attribute), std::string::npos) << what << " lacks " << attribute << ": " << set;
    }
    // Comparing with the expected flag checks both directions: Secure must be present when
    // switched on and absent otherwise.
    EXPECT_EQ(set.find("; Secure") != std::string::npos, c.secure) << what << ": " << set;
    EXPECT_EQ(set.find("Domain"), std::string::npos) << what << ": " << set;
  }
}

// The setting is trimmed and read without regard to case, so " Yes " switches it on, while
// "enabled" is not an accepted word and leaves it off.
INSTANTIATE_TEST_SUITE_P(Settings, Cookie,
                         ::testing::Values(CookieCase{"plain", {}, false},
                                           CookieCase{"secure", {"QB_COOKIE_SECURE= Yes "}, true},
                                           CookieCase{"not_truthy", {"QB_COOKIE_SECURE=enabled"}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelora::web
