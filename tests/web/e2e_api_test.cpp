// The administrator's whole road over real HTTP against the sshd test peer:
// set a password, sign in, add a server, test it, trust its key, read what it
// holds, create a job, run it while following the event stream, download and
// check the archive, delete it, sign out.

#include <atomic>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "front_fixture.h"

namespace pelora::web {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using testing::Fetch;
using testing::Front;
using testing::HttpReply;
namespace fs = std::filesystem;

// Percent-encodes byte by byte: a space becomes %20, and the two UTF-8 bytes of "é" become %C3%A9.
// The slash stays as it is, which a query allows.
std::string queryEscape(std::string_view s) {
  std::string out;
  // The bytes must be unsigned: std::isalnum is undefined for negative values other than EOF, and
  // a negative number would not format as two hex digits.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// GoogleTest builds a new fixture for each test, so each has its own front end and starts signed
// out. The cookie is empty until the test copies it from the set-up answer; from then on api()
// sends it with every request.
class ApiEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    PELORA_REQUIRE_PEER("PELORA_TEST_SSH_PORT");
    // A fatal failure in SetUp keeps the test body from running, so the tests can count on an
    // engine and a real port.
    ASSERT_TRUE(front.eng);
    ASSERT_GT(front.port, 0);
  }

  // A request as the browser application makes it: the session cookie, the
  // marker on writes, JSON in and out.
  HttpReply api(std::string_view method, const std::string& target, const core::Json& body = nullptr,
                std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<std::pair<std::string, std::string>> headers = std::move(extra);
    if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
    // Everything but GET counts as a write here. Without this header the gate answers 403, which
    // FromSetupToSignOut checks with a bare Fetch.
    if (method != "GET") headers.emplace_back("X-Requested-With", std::string(kRequestMarker));
    std::string text;
    // Null, the default, stands for no body and no Content-Type. An empty JSON object is not null
    // and would be sent.
    if (!body.is_null()) {
      headers.emplace_back("Content-Type", "application/json");
      text = body.dump();
    }
    return Fetch(front.port, method, target, headers, text);
  }
  // The sshd peer as a plain host, with its key in the body.
  HttpReply addPeerServer() {
    // The environment gives the port as text, but the endpoint takes only a number for sshPort,
    // hence the conversion. The variables must be set, as they are dereferenced directly. The body
    // carries the text of the key file, not its path.
    return api("POST", "/api/servers",
               {{"name", "Web 01"},
                {"kind", "generic"},
                {"host", *testutil::PeerEnv("PELORA_TEST_SSH_HOST")},
                {"sshPort", std::stoi(*testutil::PeerEnv("PELORA_TEST_SSH_PORT"))},
                {"sshUser", *testutil::PeerEnv("PELORA_TEST_SSH_USER")},
                {"mode", "ssh"},
                {"sshKey", testutil::ReadFile(*testutil::PeerEnv("PELORA_TEST_SSH_KEY"))}});
  }
  // A body that does not parse becomes null instead of throwing, so the comparison that follows
  // fails and reports it.
  static core::Json json(const HttpReply& r) {
    auto j = core::ParseJson(r.body);
    return j ? *j : core::Json();
  }

  Front front;
  std::string cookie;
};

TEST_F(ApiEndToEnd, FromSetupToSignOut) {
  // Set-up signs the administrator in.
  auto r = api("GET", "/api/auth/status");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json(r)["configured"], false);
  r = api("POST", "/api/auth/setup", {{"password", "e2e-password"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string setCookie = r.Header("Set-Cookie");
  ASSERT_TRUE(setCookie.starts_with("zq_session=")) << setCookie;
  // Keeps only the name and value, as a browser sends them back: "zq_session=abc; Path=/" becomes
  // "zq_session=abc".
  cookie = setCookie.substr(0, setCookie.find(';'));
  EXPECT_EQ(json(api("GET", "/api/auth/status"))["authed"], true);
  // A write without the marker is stopped at the gate.
  EXPECT_EQ(Fetch(front.port, "POST", "/api/jobs/run-all", {{"Cookie", cookie}}).status, 403);

  r = addPeerServer();
  ASSERT_EQ(r.status, 201) << r.body;
  const std::int64_t serverID = json(r)["id"];
  const std::string sid = std::to_string(serverID);

  r = api("POST", "/api/servers/" + sid + "/test");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json(r)["ok"], true) << r.body;
  auto servers = json(api("GET", "/api/servers"));
  ASSERT_EQ(servers.size(), 1u);
  // The server was created without a host key, so the fingerprint seen here was pinned by the
  // connection test.
  EXPECT_TRUE(servers[0]["hostKey"].get<std::string>().starts_with("SHA256:"));
  EXPECT_EQ(servers[0]["hasKey"], true);
  EXPECT_EQ(servers[0]["status"], "ok");
  // Searches the whole dumped entry, so the key text would be found in whichever field it turned
  // up.
  EXPECT_EQ(servers[0].dump().find("PRIVATE KEY"), std::string::npos);

  r = api("POST", "/api/servers/" + sid + "/trust-hostkey");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json(api("GET", "/api/servers"))[0]["hostKey"], "");

  // The pin was cleared just before, so this also shows that discovery works on a server with no
  // pinned key.
  r = api("GET", "/api/servers/" + sid + "/remote");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(json(r)["sites"].is_array());
  EXPECT_TRUE(json(r)["databases"].is_array());

  // A job of one site folder on the peer.
  engine::testing::PublicDir src;
  const fs::path www = src.path() / "www";
  fs::create_directories(www / "sub");
  testutil::WriteFile(www / "index.html", "<h1>hello</h1>");
  testutil::WriteFile(www / "sub" / "data.txt", std::string(20000, 'x'));
  // Gives every account read access, so the files do not have to belong to the peer's user. The
  // capital X adds the execute bit to directories, which makes them searchable, but not to plain
  // files that lack it.
  ASSERT_EQ(std::system(("chmod -R a+rX '" + www.string() + "'").c_str()), 0);
  r = api("POST", "/api/jobs",
          {{"serverId", serverID},
           {"name", "Nightly"},
           {"targets", {{{"kind", "site"}, {"name", "www"}, {"path", www.string()}}}},
           {"interval", "manual"},
           {"keepCount", 3},
           {"enabled", true}});
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string jid = std::to_string(json(r)["id"].get<std::int64_t>());

  // Follow the event stream while the job runs.
  Conn stream(front.port);
  ASSERT_TRUE(stream.ok());
  ASSERT_TRUE(stream.Send(testing::RequestText("GET", "/api/events", {{"Cookie", cookie}})));
  std::string seen;
  // Everything received is kept in seen, so a text split over two reads is still found, and one
  // that has already arrived is found without reading again. Reading in slices of 500 ms lets the
  // loop check its deadline; a closed stream ends it early.
  auto waitFor = [&](const std::string& needle, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (seen.find(needle) == std::string::npos && std::chrono::steady_clock::now() < end) {
      seen += stream.ReadSome(500ms);
      if (stream.eof()) break;
    }
    return seen.find(needle) != std::string::npos;
  };
  // Waiting for the greeting before starting the run makes sure that the stream is live, so the
  // finishing event cannot be missed.
  ASSERT_TRUE(waitFor("event: hello\ndata: {\"version\":", 10s)) << seen;
  EXPECT_NE(seen.find("text/event-stream"), std::string::npos);

  r = api("POST", "/api/jobs/" + jid + "/run");
  ASSERT_EQ(r.status, 202) << r.body;
  const std::int64_t runID = json(r)["runId"];
  // Matches the exact text, including field order and the lack of spaces. For run 5 of job 2 the
  // data line is {"runId":5,"jobId":2,"status":"success"}.
  const std::string finished = "event: run.finished\ndata: {\"runId\":" + std::to_string(runID) + ",\"jobId\":" + jid +
                               ",\"status\":\"success\"}";
  ASSERT_TRUE(waitFor(finished, 120s)) << seen;
  stream.Close();

  // The run's archive, through the file browser.
  r = api("GET", "/api/runs/" + std::to_string(runID));
  ASSERT_EQ(r.status, 200) << r.body;
  auto run = json(r);
  EXPECT_EQ(run["run"]["status"], "success");
  ASSERT_EQ(run["items"].size(), 1u);
  const std::string rel = run["items"][0].value("relPath", "");
  ASSERT_FALSE(rel.empty()) << r.body;
  const std::string file = run["items"][0]["file"];
  // The archive is read from disk now, as the reference for both downloads; the file itself is
  // deleted further down.
  const std::string onDisk = testutil::ReadFile(file);

  // Lists the folder that holds the archive: for "a/b/c" the query asks for "a/b".
  auto listing = json(api("GET", "/api/files?path=" + queryEscape(rel.substr(0, rel.rfind('/')))));
  ASSERT_EQ(listing["entries"].size(), 1u);
  EXPECT_EQ(listing["entries"][0]["path"], rel);

  r = api("GET", "/api/files/download?path=" + queryEscape(rel));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, onDisk);
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(onDisk.size()));
  EXPECT_TRUE(r.Header("Content-Disposition").starts_with("attachment; filename=\""))
      << r.Header("Content-Disposition");
  // Asks for everything from offset 10 on, so the answer is a 206 whose body lacks the first ten
  // bytes.
  r = api("GET", "/api/files/download?path=" + queryEscape(rel), nullptr, {{"Range", "bytes=10-"}});
  ASSERT_EQ(r.status, 206);
  EXPECT_EQ(r.body, onDisk.substr(10));

  r = api("POST", "/api/files/verify?path=" + queryEscape(rel));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json(r)["ok"], true) << r.body;
  // The job's tree has two files and the folders www and sub; three is a lower bound that leaves
  // room for one of them having no entry.
  EXPECT_GE(json(r)["entries"].get<int>(), 3);

  r = api("DELETE", "/api/files?path=" + queryEscape(rel));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(fs::exists(file));
  // The run's record outlives its archive: the item stays listed and is marked as gone.
  EXPECT_EQ(json(api("GET", "/api/runs/" + std::to_string(runID)))["items"][0]["fileGone"], true);

  // Signing out ends the session.
  const std::string old = cookie;
  r = api("POST", "/api/auth/logout");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.Header("Set-Cookie").starts_with("zq_session=;")) << r.Header("Set-Cookie");
  // Sends the old cookie once more. A 401 shows that the session ended on the server, not merely
  // that the browser was told to drop its cookie.
  EXPECT_EQ(Fetch(front.port, "GET", "/api/jobs", {{"Cookie", old}}).status, 401);
}

// Fifty clients reading what the application reads while a backup runs and
// a connection test waits on a host that never answers: nobody waits behind
// either of them.
TEST_F(ApiEndToEnd, FiftyClientsAreServedDuringARunAndAStalledTest) {
  auto r = api("POST", "/api/auth/setup", {{"password", "e2e-password"}});
  ASSERT_EQ(r.status, 200) << r.body;
  cookie = r.Header("Set-Cookie").substr(0, r.Header("Set-Cookie").find(';'));

  r = addPeerServer();
  ASSERT_EQ(r.status, 201) << r.body;
  const std::int64_t serverID = json(r)["id"];
  testutil::SilentPort silent;
  r = api("POST", "/api/servers",
          {{"name", "Silent"},
           {"kind", "generic"},
           {"host", "127.0.0.1"},
           {"sshPort", silent.port()},
           {"sshUser", "root"},
           {"mode", "ssh"},
           {"sshPassword", "secret-1"}});
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string silentID = std::to_string(json(r)["id"].get<std::int64_t>());

  // Incompressible data, so the run takes a while.
  engine::testing::PublicDir src;
  std::mt19937_64 rng(7);
  nlohmann::json targets = nlohmann::json::array();
  for (const char* name : {"a", "b", "c"}) {
    fs::create_directories(src.path() / name);
    std::string data(12 << 20, '\0');
    // 12 << 20 is 12,582,912 bytes, a multiple of 8, so the loop fills each file to its last byte.
    // Three files make 36 MiB, the same on every run because the seed is fixed.
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(data.data() + i, &v, 8);
    }
    testutil::WriteFile(src.path() / name / "blob.bin", data);
    targets.push_back({{"kind", "site"}, {"name", name}, {"path", (src.path() / name).string()}});
  }
  ASSERT_EQ(std::system(("chmod -R a+rX '" + src.path().string() + "'").c_str()), 0);
  r = api("POST", "/api/jobs",
          {{"serverId", serverID}, {"name", "Big"}, {"targets", targets}, {"interval", "manual"}, {"enabled", true}});
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string jid = std::to_string(json(r)["id"].get<std::int64_t>());

  r = api("POST", "/api/jobs/" + jid + "/run");
  ASSERT_EQ(r.status, 202) << r.body;
  const std::string run = "/api/runs/" + std::to_string(json(r)["runId"].get<std::int64_t>());
  // Sent over a raw connection without waiting for the answer, so the connection test stays
  // pending while the clients below do their reads.
  Conn stalled(front.port);
  ASSERT_TRUE(
      stalled.Send(testing::RequestText("POST", "/api/servers/" + silentID + "/test",
                                        {{"Cookie", cookie}, {"X-Requested-With", std::string(kRequestMarker)}})));
  // The run has to be under way before the clients start, or their timings would say nothing about
  // reads during a backup.
  EXPECT_EQ(json(api("GET", run))["run"]["status"], "running");

  const std::vector<std::string> reads = {"/api/overview", "/api/runs?limit=50", "/api/jobs", "/api/servers", run};
  std::atomic<int> failed{0};
  std::atomic<std::int64_t> slowestMs{0};
  std::vector<std::thread> clients;
  // 50 clients with 6 rounds of 5 reads make 1500 requests. The threads share the cookie, the
  // targets and the counters by reference, so all of them are joined before the test moves on.
  for (int c = 0; c < 50; ++c) {
    clients.emplace_back([&] {
      for (int round = 0; round < 6; ++round) {
        for (const auto& target : reads) {
          const auto t0 = std::chrono::steady_clock::now();
          if (Fetch(front.port, "GET", target, {{"Cookie", cookie}}).status != 200) ++failed;
          const std::int64_t ms =
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
          // Keeps the maximum without a lock. A failed exchange loads the current value into prev:
          // with ms 40 and prev 30, if another thread has stored 55 meanwhile, prev becomes 55 and
          // the loop ends.
          std::int64_t prev = slowestMs.load();
          while (ms > prev && !slowestMs.compare_exchange_weak(prev, ms)) {
          }
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failed.load(), 0);
  // Generous for a busy test machine; waiting behind the test would take 20 s.
  EXPECT_LT(slowestMs.load(), 5000);
  // Looks without waiting. Nothing received means that the connection test was still pending, so
  // the reads really were served alongside it.
  EXPECT_EQ(stalled.ReadSome(0ms), "") << "the connection test answered before the clients were done";

  // A client that goes away cancels its test; the run ends well.
  stalled.Close();
  const auto end = std::chrono::steady_clock::now() + 180s;
  std::string status = "running";
  // Any status other than "running" ends the polling, so a failed run is reported at once. A run
  // still going after 180 s fails the comparison below.
  while (status == "running" && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(200ms);
    status = json(api("GET", run))["run"]["status"];
  }
  EXPECT_EQ(status, "success");
}

}  // namespace
}  // namespace pelora::web
