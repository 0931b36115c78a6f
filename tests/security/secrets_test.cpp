// After a whole administrator's road through the built program (set-up, a
// wrong guess, a server with every kind of credential, a run of a site and a
// PostgreSQL database, a password change), no password, key or session token
// shows in the process log, in any answer of the API, or in clear anywhere in
// the bytes of the database files.

#include "engine_fixture.h"
#include "service.h"
#include "web/api.h"

namespace pelora::faults {
namespace {

namespace fs = std::filesystem;

std::string tokenOf(const HttpReply& r) {
  const std::string set = r.Header("Set-Cookie");
  const auto eq = set.find('=');
  return set.substr(eq + 1, set.find(';') - eq - 1);
}

TEST_F(ServiceTest, NoSecretInTheLogTheApiOrTheDatabaseFile) {
  PELORA_REQUIRE_PEER("PELORA_TEST_PG_PORT");
  OwnSshd sshd(home.path() / "sshd");
  ASSERT_TRUE(sshd.ok());
  const std::string pgPassword = *testutil::PeerEnv("PELORA_TEST_PG_PASSWORD");
  const std::string psql = "PGOPTIONS='-c client_min_messages=warning' psql -X -q -At -h '" +
                           *testutil::PeerEnv("PELORA_TEST_PG_SOCKDIR") + "' -p " +
                           *testutil::PeerEnv("PELORA_TEST_PG_PORT") + " -U postgres";
  ASSERT_TRUE(shell(psql + " -d postgres -c 'DROP DATABASE IF EXISTS secret_app' -c 'CREATE DATABASE secret_app'"));
  ASSERT_TRUE(shell(psql + " -d secret_app -c 'CREATE TABLE t AS SELECT 1 AS id'"));
  struct Drop {
    std::string psql;
    ~Drop() { (void)shell(psql + " -d postgres -c 'DROP DATABASE IF EXISTS secret_app'"); }
  } drop{psql};

  std::vector<std::string> secrets = {"fault-admin",        "Wr0ng-guess-9a2b", "Adm1n-next-77d1",
                                      "panel-KEY-3c9e41d0", pgPassword,         sshd.env("PELORA_TEST_SSH_PASSWORD")};
  // A piece from the middle of the private key's body.
  const auto keyLines = core::Split(testutil::ReadFile(sshd.env("PELORA_TEST_SSH_KEY")), "\n");
  ASSERT_GE(keyLines.size(), 4u);
  secrets.push_back(keyLines[2].substr(0, 40));
  secrets.push_back(tokenOf(api.Call("POST", "/api/auth/login", R"({"password":"fault-admin"})")));
  EXPECT_EQ(web::testing::Fetch(svc.Port(), "POST", "/api/auth/login",
                                {{"Content-Type", "application/json"},
                                 {"X-Requested-With", std::string(web::kRequestMarker)}},
                                R"({"password":"Wr0ng-guess-9a2b"})")
                .status,
            401);

  core::Json server = sshd.ServerBody("web", pgPassword);
  server["sshPassword"] = sshd.env("PELORA_TEST_SSH_PASSWORD");
  server["panelUrl"] = "http://192.0.2.1:8888";
  server["panelKey"] = "panel-KEY-3c9e41d0";
  const auto serverID = addServer(server);
  const fs::path www = home.path() / "www";
  fs::create_directories(www);
  testutil::WriteFile(www / "index.html", "<h1>hi</h1>");
  ASSERT_TRUE(shell("chmod -R a+rX '" + www.string() + "'"));
  const auto jobID = addJob(serverID, {{{"kind", "site"}, {"name", "www"}, {"path", www.string()}},
                                       {{"kind", "database"}, {"name", "secret_app"}, {"dbType", "postgres"}}});
  const auto runID = api.Run(jobID);
  auto view = api.WaitFinished(runID);
  ASSERT_EQ(view["run"]["status"], "success") << view.dump();

  auto changed = api.Call("POST", "/api/auth/password", R"({"current":"fault-admin","next":"Adm1n-next-77d1"})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  secrets.push_back(tokenOf(changed));
  api.SignIn("Adm1n-next-77d1");
  secrets.push_back(api.Cookie().substr(api.Cookie().find('=') + 1));

  // Every read of the API, with the records' own identifiers.
  std::vector<std::pair<std::string, std::string>> answers;
  engine::testing::EngineHome scratch;  // only to build the route table
  auto eng = scratch.open();
  ASSERT_TRUE(eng);
  for (const auto& route : web::ApiRoutes(web::Api{*eng})) {
    if (!route.pattern.starts_with("GET ") || route.pattern == "GET /api/events") continue;
    const std::string path = web::testing::FilledPath(route.pattern.substr(4), serverID, jobID, runID);
    if (path == "/api/files/download") continue;  // the archives themselves
    auto r = api.Call("GET", path);
    EXPECT_NE(r.status, 401) << path;  // a signed-out answer would hold no secret to find
    answers.emplace_back(path, r.body);
  }
  ASSERT_GE(answers.size(), 15u);

  EXPECT_EQ(svc.Kill(SIGTERM), 0);
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& e : fs::directory_iterator(svc.Data())) {
    if (e.path().filename().string().starts_with("pelora.db")) {
      files.emplace_back(e.path().string(), testutil::ReadFile(e.path()));
    }
  }
  ASSERT_FALSE(files.empty());
  const std::string log = svc.Log();

  for (const auto& secret : secrets) {
    ASSERT_GE(secret.size(), 8u);
    EXPECT_EQ(log.find(secret), std::string::npos) << "the log shows " << secret << ":\n" << log;
    for (const auto& [path, body] : answers) {
      EXPECT_EQ(body.find(secret), std::string::npos) << path << " shows " << secret;
    }
    for (const auto& [name, bytes] : files) {
      EXPECT_EQ(bytes.find(secret), std::string::npos) << name << " holds " << secret << " in clear";
    }
  }
}

}  // namespace
}  // namespace pelora::faults
