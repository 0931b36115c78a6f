// The BT panel client against a stand-in panel: a small HTTP/1.1 server on
// 127.0.0.1 that checks every request's signature and form, and serves the
// answers each test sets up.
#include "bt/panel.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bt/token.h"
#include "core/strings.h"
#include "core/timefmt.h"
#include "http_stub.h"

namespace pelora::bt {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;
using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kKey = "k3y-of-the-panel";

// Decodes '+' to a blank and %XX to one byte: in "a%20b" the digits 20 become a space and the
// index moves past them. A '%' with fewer than two characters behind it is kept as it stands.
std::string urlDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Keeps the fields in the order they arrived, repeats included, because checkSignature tests that
// order; a map would hide it.
Fields parseForm(std::string_view s) {
  Fields out;
  if (s.empty()) return out;
  for (const auto& part : core::Split(s, "&")) {
    auto eq = part.find('=');
    // With no '=' find returns npos, so substr(0, npos) takes the whole part as the key and the
    // value stays empty.
    out.emplace_back(urlDecode(part.substr(0, eq)), eq == std::string::npos ? "" : urlDecode(part.substr(eq + 1)));
  }
  return out;
}

// A panel request: the HTTP request plus its decoded form.
struct Request : testutil::HttpRequest {
  std::string rawFields;  // the body of a POST, the query of a GET
  Fields fields;

  // Returns the first value for the key. The marker tells an absent field from one sent empty, and
  // since it is not a number an absent request_time fails the time check.
  std::string Field(const std::string& key) const {
    for (const auto& [k, v] : fields)
      if (k == key) return v;
    return "<missing>";
  }
  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    for (const auto& kv : fields) keys.push_back(kv.first);
    return keys;
  }
};

using Conn = testutil::HttpConn;

// The stand-in panel: checks every request's signature and form before the
// handler set up for its target answers.
class FakePanel {
 public:
  using Handler = std::function<void(const Request&, Conn&)>;

  // The lambda uses the other members, and requests may arrive as soon as the stub exists. Being
  // declared last, stub_ is constructed after the mutex and the containers.
  FakePanel() : stub_([this](const testutil::HttpRequest& r, Conn& c) { serve(r, c); }) {}

  std::string Address() const { return stub_.Address(); }
  int Port() const { return stub_.Port(); }
  // Handlers that hold a request open poll this, so that they end when the server shuts down.
  bool Stopping() const { return stub_.Stopping(); }

  // Answers requests whose target is `target` ("/data?action=getData&table=sites").
  void On(const std::string& target, Handler h) {
    // A second call for the same target replaces the handler, which lets a loop over cases change
    // the answer. A request already being served keeps the copy it took.
    std::lock_guard lock(mu_);
    handlers_[target] = std::move(h);
  }
  void OnJson(const std::string& target, std::string body, int status = 200) {
    // Captured by value, as the handler runs on a server thread after OnJson has returned.
    On(target, [body, status](const Request&, Conn& c) { c.Reply(status, body); });
  }

  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int Connections() const { return stub_.Connections(); }
  // Signature or form faults seen by the server.
  std::vector<std::string> Problems() const {
    std::lock_guard lock(mu_);
    return problems_;
  }

 private:
  // Stores the request before answering, so a test whose call has returned finds it in Requests().
  // Requests with a bad signature are stored too. The handler is copied out and runs without the
  // lock; otherwise a slow one would block On, Requests and the other connections.
  void serve(const testutil::HttpRequest& http, Conn& conn) {
    Request req;
    static_cast<testutil::HttpRequest&>(req) = http;
    req.rawFields = req.method == "GET" ? req.query : req.body;
    req.fields = parseForm(req.rawFields);

    Handler h;
    // Has to come before the lock below: checkSignature takes mu_ itself, and a std::mutex cannot
    // be locked twice by one thread.
    bool signatureOK = checkSignature(req);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      auto it = handlers_.find(req.target);
      // A download carries its file name and token in the query, so its full target changes from
      // call to call. It is matched by path instead.
      if (it == handlers_.end() && req.path == "/download") it = handlers_.find("/download");
      if (it != handlers_.end()) h = it->second;
    }
    if (!signatureOK) {
      // The rejection arrives with HTTP 200, so the client cannot tell it from a normal answer by
      // the status code.
      conn.Reply(200, R"({"status": false, "msg": "密钥校验失败"})");
    } else if (h) {
      h(req, conn);
    } else {
      conn.Reply(404, "not found");
    }
  }

  // The panel's check: a fresh time, its token, and (ours) sorted keys.
  bool checkSignature(const Request& req) {
    auto keys = req.Keys();
    std::lock_guard lock(mu_);
    // Unsorted keys are noted as a problem but do not reject the request, since the order is this
    // suite's own rule.
    if (!std::is_sorted(keys.begin(), keys.end())) problems_.push_back("fields not sorted: " + req.rawFields);
    auto time = core::ParseInt(req.Field("request_time"));
    // The first test also protects the dereference behind it. A time more than five seconds off is
    // both noted and rejected.
    if (!time || std::abs(*time - core::NowUnix()) > 5) {
      problems_.push_back("bad request_time: " + req.rawFields);
      return false;
    }
    // The token is recomputed from the time the client sent, so the two fields have to belong
    // together. A mismatch is not noted as a problem, because some tests use a wrong key on
    // purpose and TearDown requires the list to be empty.
    return req.Field("request_token") == RequestToken(*time, kKey);
  }

  mutable std::mutex mu_;  // guards the fields below
  std::map<std::string, Handler> handlers_;
  std::vector<Request> requests_;
  std::vector<std::string> problems_;
  // Last: destroyed first, so no handler runs once the fields above are gone.
  testutil::HttpStub stub_;
};

class PanelTest : public ::testing::Test {
 protected:
  // Runs after each test of the fixture, so signing and field order are checked even where a test
  // does not mention them.
  void TearDown() override { EXPECT_TRUE(server.Problems().empty()) << core::Join(server.Problems(), "\n"); }
  // Builds a new client on each call. A test that changes a setting, such as the time limit, has
  // to keep its own copy.
  Panel panel() const { return NewPanel(server.Address(), kKey); }

  FakePanel server;
  core::Context ctx = core::Context::Background();
};

// A writer that keeps what it gets, or fails at a given byte count.
class StringWriter : public core::Writer {
 public:
  core::Status Write(std::string_view data) override {
    // Tested before anything is appended, so a chunk that would pass the limit is refused whole
    // and text never grows beyond failAfter.
    if (failAfter >= 0 && static_cast<std::int64_t>(text.size() + data.size()) > failAfter)
      return core::Fail(core::Error("disk full"));
    text.append(data);
    return {};
  }
  std::string text;
  // Any negative value switches the limit off.
  std::int64_t failAfter = -1;
};

TEST(PanelAddress, Normalised) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  10.0.0.5:8888/ ", "http://10.0.0.5:8888"},
      {"http://panel.example.com:8888///", "http://panel.example.com:8888"},
      {"https://panel.example.com", "https://panel.example.com"},
      {"\u3000panel:1\t", "http://panel:1"},
      {"", ""},
      {"///", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NewPanel(c.in, "k").BaseURL(), c.want) << c.in;
}

// The fixed value pins the formula itself; the comparisons after it show that the same input
// repeats and that both the time and the key count.
TEST(PanelToken, KnownAnswerAndFreshness) {
  EXPECT_EQ(MD5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  // md5("1700000000" + md5("abc"))
  EXPECT_EQ(RequestToken(1700000000, "abc"), "54579377c7f605679096c9e16d049010");
  EXPECT_EQ(RequestToken(1700000000, "abc"), RequestToken(1700000000, "abc"));
  EXPECT_NE(RequestToken(1700000001, "abc"), RequestToken(1700000000, "abc"));
  EXPECT_NE(RequestToken(1700000000, "abd"), RequestToken(1700000000, "abc"));
}

// Compares the exact text, so the names of the keys, their order and the id being a number are all
// fixed.
TEST(PanelJson, RecordsKeepTheirKeys) {
  EXPECT_EQ(core::DumpJson(Site{7, "a.com", "/www/wwwroot/a.com"}.ToJson()),
            R"({"id":7,"name":"a.com","path":"/www/wwwroot/a.com"})");
  EXPECT_EQ(core::DumpJson(Database{3, "shop", "MySQL"}.ToJson()), R"({"id":3,"name":"shop","type":"MySQL"})");
}

// Ping has no parameters of its own, which leaves just the two signing fields in the form.
TEST_F(PanelTest, PingSendsASignedForm) {
  server.OnJson("/system?action=GetSystemTotal", R"({"system":"Debian"})");
  ASSERT_TRUE(panel().Ping(ctx)) << "ping";
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[0].headers["user-agent"], "pelora-backup/1.0");
  EXPECT_EQ(reqs[0].Keys(), (std::vector<std::string>{"request_time", "request_token"}));
  // The key itself never travels.
  EXPECT_EQ(reqs[0].rawFields.find(kKey), std::string::npos);
}

// A row with odd types is still turned into a record. The id "12" is read as 12, 12.9 is cut to
// 12, 1e3 gives 1000 and "x12" gives 0; names that are numbers or booleans become text, with 1e21
// written out in full. The null row yields an empty record and is not skipped, so seven rows give
// seven sites.
TEST_F(PanelTest, ListsReadLooselyTypedRows) {
  server.OnJson("/data?action=getData&table=sites", R"({"data": [
      {"id": "12", "name": "a.com", "path": "/www/wwwroot/a.com", "extra": [1]},
      {"id": 12, "name": 3, "path": null},
      {"id": 12.9, "name": 1.5},
      {"id": "x12", "name": true},
      {"id": 1e3, "name": 1e21},
      null,
      {"id": -4, "name": 0.000001}], "count": 7})");
  server.OnJson("/data?action=getData&table=databases",
                R"({"data": [{"id": 5, "name": "shop", "type": "MySQL"}, {"name": "logs"}]})");

  auto sites = panel().ListSites(ctx);
  ASSERT_TRUE(sites) << sites.error().Text();
  std::vector<Site> wantSites = {
      {12, "a.com", "/www/wwwroot/a.com"}, {12, "3", ""}, {12, "1.5", ""}, {0, "true", ""},
      {1000, "1000000000000000000000", ""}, {0, "", ""}, {-4, "0.000001", ""},
  };
  EXPECT_EQ(*sites, wantSites);

  auto dbs = panel().ListDatabases(ctx);
  ASSERT_TRUE(dbs) << dbs.error().Text();
  EXPECT_EQ(*dbs, (std::vector<Database>{{5, "shop", "MySQL"}, {0, "logs", ""}}));

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The request fields are sorted in among the parameters and not appended to them. Only the site
  // list sends a type.
  EXPECT_EQ(reqs[0].Keys(), (std::vector<std::string>{"limit", "p", "request_time", "request_token", "type"}));
  EXPECT_EQ(reqs[0].Field("limit"), "1000");
  EXPECT_EQ(reqs[0].Field("p"), "1");
  EXPECT_EQ(reqs[0].Field("type"), "-1");
  EXPECT_EQ(reqs[1].Keys(), (std::vector<std::string>{"limit", "p", "request_time", "request_token"}));
}

// The answers every POST call must reject, whatever the call.
TEST_F(PanelTest, PostFailures) {
  // Both calls get the same answer because they ask different things of it. Ping accepts any body
  // that is not empty, even HTML, while ListSites has to parse it. A "status": false with an
  // unrelated message is not taken for a rejected key, and without data the site list is simply
  // empty.
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string wantPing;   // empty: Ping succeeds
    // Empty means that ListSites succeeds. Otherwise it is only the start of the message, because
    // the JSON parser's own words may follow.
    std::string wantSites;
  } cases[] = {
      {"http500", "oops", 500, "面板返回 HTTP 500", "面板返回 HTTP 500"},
      {"http404", "", 404, "面板返回 HTTP 404", "面板返回 HTTP 404"},
      {"notJson", "<html>hi</html>", 200, "", "解析站点列表失败: json: "},
      {"dataNotArray", R"({"data": "x"})", 200, "", "解析站点列表失败: json: cannot unmarshal string into array"},
      {"otherFalse", R"({"status": false, "msg": "请求频繁"})", 200, "", ""},
      {"empty", "", 200, "面板返回空响应", "解析站点列表失败: json: "},
  };
  for (const auto& c : cases) {
    // Handlers capture by value: a server thread may still be finishing its
    // send when the call under test has returned.
    server.On("/system?action=GetSystemTotal", [c](const Request&, Conn& conn) { conn.Reply(c.status, c.body); });
    server.On("/data?action=getData&table=sites", [c](const Request&, Conn& conn) { conn.Reply(c.status, c.body); });
    auto ping = panel().Ping(ctx);
    if (c.wantPing.empty()) {
      EXPECT_TRUE(ping) << c.name << ": " << ping.error().Text();
    } else {
      ASSERT_FALSE(ping) << c.name;
      EXPECT_EQ(ping.error().Text(), c.wantPing) << c.name;
    }
    auto sites = panel().ListSites(ctx);
    if (c.wantSites.empty()) {
      EXPECT_TRUE(sites) << c.name;
    } else {
      ASSERT_FALSE(sites) << c.name;
      EXPECT_TRUE(core::HasPrefix(sites.error().Text(), c.wantSites)) << c.name << ": " << sites.error().Text();
    }
  }
}

// The panel checks the signature before it looks for a handler, so no answers need to be set up
// here.
TEST_F(PanelTest, RejectedKeyIsErrPanelAuthOnEveryCall) {
  auto wrong = NewPanel(server.Address(), "not-the-key");
  std::vector<core::Error> errs;
  if (auto r = wrong.Ping(ctx); !r) errs.push_back(r.error());
  if (auto r = wrong.ListSites(ctx); !r) errs.push_back(r.error());
  if (auto r = wrong.ListDatabases(ctx); !r) errs.push_back(r.error());
  if (auto r = wrong.BackupItem(ctx, "site", 1, "a.com"); !r) errs.push_back(r.error());
  // Only failures were collected, so a count of four proves that none of the calls went through.
  ASSERT_EQ(errs.size(), 4u);
  for (const auto& e : errs) {
    EXPECT_TRUE(e.Is(ErrPanelAuth)) << e.Text();
    EXPECT_EQ(e.Text(), "面板 API 密钥校验失败");
  }
}

TEST_F(PanelTest, HttpsAddressSendsNothing) {
  auto https = NewPanel(fmt::format("https://127.0.0.1:{}", server.Port()), kKey);
  StringWriter w;
  // Starts at a value Download would not report, so the 0 checked below shows that it was set even
  // though nothing was sent.
  std::int64_t written = -1;
  std::vector<core::Error> errs;
  if (auto r = https.Ping(ctx); !r) errs.push_back(r.error());
  if (auto r = https.ListSites(ctx); !r) errs.push_back(r.error());
  if (auto r = https.BackupItem(ctx, "database", 1, "db"); !r) errs.push_back(r.error());
  if (auto r = https.Download(ctx, "/www/backup/x.gz", w, &written); !r) errs.push_back(r.error());
  ASSERT_EQ(errs.size(), 4u);
  for (const auto& e : errs) EXPECT_TRUE(e.Is(ErrPanelHTTPS)) << e.Text();
  EXPECT_EQ(written, 0);
  // Counts connections and not requests: a TLS handshake against this plain server would never
  // become a request but would still connect.
  EXPECT_EQ(server.Connections(), 0);
}

TEST_F(PanelTest, TransportFailures) {
  // A port nobody listens on: take one and close it again.
  int port;
  {
    // The inner block ends the server's life before its port is used, so the connection below is
    // refused.
    FakePanel gone;
    port = gone.Port();
  }
  auto refused = NewPanel(fmt::format("127.0.0.1:{}", port), kKey);
  auto ping = refused.Ping(ctx);
  ASSERT_FALSE(ping);
  EXPECT_TRUE(core::HasPrefix(ping.error().Text(), "连接面板失败: ")) << ping.error().Text();
  StringWriter w;
  auto dl = refused.Download(ctx, "/a.gz", w);
  ASSERT_FALSE(dl);
  EXPECT_TRUE(core::HasPrefix(dl.error().Text(), "下载失败: ")) << dl.error().Text();

  // Schemes other than plain HTTP never reach anything (no local file reads).
  auto file = NewPanel("file:///etc", kKey);
  auto r = file.Ping(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::HasPrefix(r.error().Text(), "连接面板失败: ")) << r.error().Text();
}

TEST_F(PanelTest, CancelWhileWaitingForTheAnswer) {
  // Holds the request without an answer until the server shuts down, so the call can end only
  // through the cancellation.
  server.On("/system?action=GetSystemTotal", [&](const Request&, Conn&) {
    while (!server.Stopping()) std::this_thread::sleep_for(10ms);
  });
  auto call = ctx.Child();
  // Ping blocks this thread, so the cancellation has to come from another one. The 300 ms give the
  // request time to reach the server first.
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    call.Cancel();
  });
  auto start = Clock::now();
  auto r = panel().Ping(call);
  auto took = Clock::now() - start;
  // Joined before the first ASSERT: a failed ASSERT leaves the function, and destroying a joinable
  // std::thread ends the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "连接面板失败: context canceled");
  EXPECT_TRUE(r.error().Is(core::ErrCanceled));
  // Includes the 300 ms before the cancellation, which leaves about 1.2 seconds for the client to
  // notice it.
  EXPECT_LT(took, 1500ms);

  // A call whose context has already ended sends nothing.
  int before = server.Connections();
  auto again = panel().ListSites(call);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(core::ErrCanceled));
  EXPECT_EQ(server.Connections(), before);
}

TEST_F(PanelTest, AnswersAreCappedAt32MiB) {
  // A list answer that is valid JSON of exactly the cap parses; one byte more
  // is cut off and no longer parses.
  const std::string head = R"({"data":[{"id":1,"name":"a"}],"pad":")";
  const std::string tail = R"("})";
  // The padding fills what head and tail leave free, so the whole text is exactly the cap. "pad"
  // is a key the list does not read.
  std::string atCap = head + std::string(Panel::kMaxAnswerBytes - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(atCap.size(), Panel::kMaxAnswerBytes);
  // One more padding byte pushes the final brace beyond the cap, which leaves the object open once
  // the text is cut.
  std::string overCap = head + std::string(Panel::kMaxAnswerBytes - head.size() - tail.size() + 1, 'x') + tail;

  server.OnJson("/data?action=getData&table=sites", atCap);
  auto ok = panel().ListSites(ctx);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->size(), 1u);

  server.OnJson("/data?action=getData&table=sites", overCap);
  auto cut = panel().ListSites(ctx);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(core::HasPrefix(cut.error().Text(), "解析站点列表失败: json: ")) << cut.error().Text().substr(0, 300);
  EXPECT_LT(cut.error().Text().size(), 1000u);  // the cut-off text is not quoted whole
}

TEST_F(PanelTest, BackupItemFindsTheNewestArchive) {
  // An entry in FILES is split at semicolons, with the name first and the time third. 1700000300
  // beats 1700000100, while the newer c.zip does not count since it is no .gz. Of two equal times
  // the later entry wins. An unreadable time such as "bad" still leaves a candidate, but "y.gz;1"
  // with no third part does not. An answer without a status counts as success.
  struct Case {
    const char* name;
    std::string backupAnswer;
    std::string dirAnswer;
    std::string want;  // a path, or the error text (prefix) when it starts with '!'
  } cases[] = {
      {"newestGzWins", R"({"status": true, "msg": "ok"})",
       R"({"FILES": ["a.tar.gz;100;1700000100;x", "b.tar.gz;100;1700000300;x", "c.zip;100;1700000900;x"]})",
       "/www/backup/site/a.com/b.tar.gz"},
      {"tieGoesToLater", R"({"status": true})",
       R"({"FILES": ["first.sql.gz;1;1700000000", "second.sql.gz;1;1700000000", "old.gz;1;12"]})",
       "/www/backup/site/a.com/second.sql.gz"},
      {"noStatusIsSuccess", R"({"msg": "whatever"})", R"({"FILES": ["x.gz;1;bad", "y.gz;1"], "DIR": []})",
       "/www/backup/site/a.com/x.gz"},
      {"panelFailed", R"({"status": false, "msg": "磁盘空间不足"})", "{}", "!面板备份失败: 磁盘空间不足"},
      {"backupNotJson", "done", "{}", "!解析备份响应失败: json: "},
      {"statusNotBool", R"({"status": "yes"})", "{}", "!解析备份响应失败: json: cannot unmarshal string into bool"},
      {"dirNotJson", R"({"status": true})", "<html>", "!解析备份目录失败: json: "},
      {"noGz", R"({"status": true})", R"({"FILES": ["a.zip;1;5", "b.gz;1"]})", "!面板备份目录中没找到新生成的压缩包"},
      {"noFiles", R"({"status": true})", R"({"DIR": []})", "!面板备份目录中没找到新生成的压缩包"},
  };
  for (const auto& c : cases) {
    server.OnJson("/site?action=ToBackup", c.backupAnswer);
    server.OnJson("/files?action=GetDir", c.dirAnswer);
    auto got = panel().BackupItem(ctx, "site", 42, "a.com");
    // The '!' marks an expected error and is cut off before the comparison.
    if (c.want[0] == '!') {
      ASSERT_FALSE(got) << c.name << ": " << *got;
      EXPECT_TRUE(core::HasPrefix(got.error().Text(), c.want.substr(1))) << c.name << ": " << got.error().Text();
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
  // The list covers all cases of the loop; its first two requests belong to the first case.
  auto reqs = server.Requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/site?action=ToBackup");
  EXPECT_EQ(reqs[0].Field("id"), "42");
  EXPECT_EQ(reqs[0].Field("type"), "site");
  EXPECT_EQ(reqs[1].target, "/files?action=GetDir");
  // The folder is put together from the kind and the item's name; the id goes only into the backup
  // request.
  EXPECT_EQ(reqs[1].Field("path"), "/www/backup/site/a.com");
  EXPECT_EQ(reqs[1].Field("p"), "1");
  EXPECT_EQ(reqs[1].Field("showRow"), "20");
}

// The kind selects both the endpoint and the folder below /www/backup.
TEST_F(PanelTest, BackupItemKinds) {
  server.OnJson("/database?action=ToBackup", R"({"status": true})");
  server.OnJson("/files?action=GetDir", R"({"FILES": ["shop_20260101.sql.gz;9;1700000000"]})");
  auto db = panel().BackupItem(ctx, "database", 3, "shop");
  ASSERT_TRUE(db) << db.error().Text();
  EXPECT_EQ(*db, "/www/backup/database/shop/shop_20260101.sql.gz");

  // The kind has to match exactly: the capital S and the line feed make it unknown, and the
  // message shows the line feed escaped.
  auto bad = panel().BackupItem(ctx, "Site\n", 3, "shop");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "未知备份类型 \"Site\\n\"");
  EXPECT_EQ(server.Requests().size(), 2u);  // the bad kind sent nothing
}

TEST_F(PanelTest, DownloadStreamsTheFile) {
  // The s suffix keeps the zero byte and what follows it; a plain literal turned into a string
  // would end there.
  const std::string content = "\x1f\x8b archive bytes \0 with a zero"s;
  server.On("/download", [content](const Request&, Conn& c) { c.Reply(200, content); });
  StringWriter w;
  std::int64_t written = -1;
  // The blank and the '&' in the name would break the query if they were not encoded. The decoded
  // field checked below has to give the same path back.
  auto n = panel().Download(ctx, "/www/backup/site/a b&c.tar.gz", w, &written);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, static_cast<std::int64_t>(content.size()));
  // On success the return value and the out parameter have to agree.
  EXPECT_EQ(written, *n);
  EXPECT_EQ(w.text, content);
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/download");
  EXPECT_EQ(reqs[0].headers["user-agent"], "pelora-backup/1.0");
  EXPECT_EQ(reqs[0].Keys(), (std::vector<std::string>{"filename", "request_time", "request_token"}));
  EXPECT_EQ(reqs[0].Field("filename"), "/www/backup/site/a b&c.tar.gz");
}

TEST_F(PanelTest, DownloadFailures) {
  struct Case {
    const char* name;
    int status;
    std::int64_t failAfter;  // writer fails beyond this many bytes; -1 never
    std::string want;
    // -2 means that the exact count is not fixed, since it depends on the size of the chunks the
    // client passes on.
    std::int64_t wantWritten;
  } cases[] = {
      {"notFound", 404, -1, "下载返回 HTTP 404", 0},
      {"redirectNotFollowed", 302, -1, "下载返回 HTTP 302", 0},
      {"serverError", 500, -1, "下载返回 HTTP 500", 0},
      {"writerFails", 200, 100, "下载中断: disk full", -2},
  };
  const std::string content(200'000, 'z');
  for (const auto& c : cases) {
    server.On("/download", [c, content](const Request&, Conn& conn) {
      // Written by hand because a redirect needs a Location header.
      if (c.status == 302) {
        conn.Write("HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      } else {
        conn.Reply(c.status, content);
      }
    });
    StringWriter w;
    w.failAfter = c.failAfter;
    std::int64_t written = -1;
    auto n = panel().Download(ctx, "/x.gz", w, &written);
    ASSERT_FALSE(n) << c.name;
    EXPECT_EQ(n.error().Text(), c.want) << c.name;
    if (c.wantWritten >= 0) {
      EXPECT_EQ(written, c.wantWritten) << c.name;
    } else {
      // Only bytes the writer accepted may be counted, so a chunk it refused must not appear in
      // the total.
      EXPECT_EQ(written, static_cast<std::int64_t>(w.text.size())) << c.name;
      EXPECT_LE(written, c.failAfter) << c.name;
    }
    // An error page has a body here too, 200,000 bytes for 404 and 500, and none of it may reach
    // the writer.
    EXPECT_EQ(w.text.size(), static_cast<std::size_t>(std::max<std::int64_t>(written, 0))) << c.name;
  }
  EXPECT_EQ(server.Requests().size(), 4u);  // the redirect was not followed
}

// Serves `total` bytes slowly: a chunk every 20 ms until the client leaves.
FakePanel::Handler slowFile(FakePanel& server, std::int64_t total) {
  // Holds the server by reference, so the server has to outlive the handler; total is copied.
  return [&server, total](const Request&, Conn& c) {
    if (!c.Head(200, total)) return;
    std::string chunk(8192, 'q');
    // The callers ask for 1 GiB, which is 131,072 chunks and over 40 minutes at this pace. The
    // tests rely on the client breaking off long before the end.
    for (std::int64_t sent = 0; sent < total && !server.Stopping(); sent += 8192) {
      // Fails once the client has closed its end, which is how the handler normally stops.
      if (!c.Write(chunk)) return;
      std::this_thread::sleep_for(20ms);
    }
  };
}

// Keeps a count that another thread may watch.
class WatchedWriter : public core::Writer {
 public:
  core::Status Write(std::string_view data) override {
    bytes += static_cast<std::int64_t>(data.size());
    return {};
  }
  // Atomic because the cancelling thread reads it while the download is still adding to it.
  std::atomic<std::int64_t> bytes{0};
};

TEST_F(PanelTest, DownloadCancelledMidway) {
  server.On("/download", slowFile(server, 1 << 30));
  auto call = ctx.Child();
  WatchedWriter w;
  std::int64_t written = -1;
  std::atomic<Clock::time_point> cancelledAt{Clock::time_point::max()};
  // Waits for bytes and not for a fixed time, so the cancellation is sure to fall into the body.
  // With chunks of 8192 bytes the server has to send seven of them to pass 50,000.
  std::thread canceller([&] {
    while (w.bytes < 50'000) std::this_thread::sleep_for(5ms);
    // Taken before Cancel, so the delay measured below covers the whole cancellation.
    cancelledAt = Clock::now();
    call.Cancel();
  });
  auto n = panel().Download(call, "/big.tar.gz", w, &written);
  // Taken before the join, so waiting for the other thread does not count as part of the download.
  auto returnedAt = Clock::now();
  canceller.join();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "下载中断: context canceled");
  EXPECT_TRUE(n.error().Is(core::ErrCanceled));
  EXPECT_GE(written, 50'000);
  // Even after a failure the out parameter holds the number of bytes the writer received.
  EXPECT_EQ(written, w.bytes.load());
  EXPECT_LT(returnedAt - cancelledAt.load(), 1s);
}

TEST_F(PanelTest, DownloadTimeLimit) {
  // The overall limit covers the body: a download still running when it
  // passes is broken off; one whose head never comes fails to start.
  server.On("/download", slowFile(server, 1 << 30));
  auto p = panel();
  // Set on this one client, so it applies to both downloads below.
  p.SetRequestTimeoutForTest(700ms);
  StringWriter w;
  std::int64_t written = -1;
  auto n = p.Download(ctx, "/big.tar.gz", w, &written);
  ASSERT_FALSE(n);
  EXPECT_TRUE(core::HasPrefix(n.error().Text(), "下载中断: ")) << n.error().Text();
  // Shows that the body had begun, which is why the message speaks of an interrupted download and
  // not of one that failed to start.
  EXPECT_GT(written, 0);

  server.On("/download", [&](const Request&, Conn&) {
    while (!server.Stopping()) std::this_thread::sleep_for(10ms);
  });
  // Leaves out the byte count, which is an optional argument.
  auto silent = p.Download(ctx, "/big.tar.gz", w);
  ASSERT_FALSE(silent);
  EXPECT_TRUE(core::HasPrefix(silent.error().Text(), "下载失败: ")) << silent.error().Text();
}

// The first two numbers in statm are the total and the resident size, counted in pages, hence the
// multiplication by the page size.
std::int64_t residentBytes() {
  std::ifstream in("/proc/self/statm");
  std::int64_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Counts the bytes and watches the process's memory while they stream.
class CountingWriter : public core::Writer {
 public:
  core::Status Write(std::string_view data) override {
    total += static_cast<std::int64_t>(data.size());
    largestChunk = std::max(largestChunk, data.size());
    // Samples once per 16 MiB, because reading the file for each chunk would slow the stream. A
    // download of 512 MiB gives at most 32 samples.
    if (total - lastSample >= (16 << 20)) {
      lastSample = total;
      peakResident = std::max(peakResident, residentBytes());
    }
    return {};
  }
  std::int64_t total = 0;
  std::int64_t lastSample = 0;
  std::size_t largestChunk = 0;
  std::int64_t peakResident = 0;
};

TEST_F(PanelTest, LargeDownloadIsNotHeldInMemory) {
  // Eight times the 64 MiB of growth allowed below, so a client that collected the body in memory
  // would clearly fail.
  constexpr std::int64_t kSize = 512ll << 20;
  server.On("/download", [&](const Request&, Conn& c) {
    if (!c.Head(200, kSize)) return;
    std::string chunk(1 << 20, 'L');
    for (std::int64_t sent = 0; sent < kSize; sent += chunk.size())
      if (!c.Write(chunk)) return;
  });
  CountingWriter w;
  // Taken before the transfer, so that only growth counts. The server runs in this same process
  // and its chunk is part of the figure.
  std::int64_t before = residentBytes();
  auto n = panel().Download(ctx, "/huge.tar.gz", w);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, kSize);
  EXPECT_EQ(w.total, kSize);
  // Bounds a single Write as well: the body has to arrive in pieces of at most 1 MiB.
  EXPECT_LE(w.largestChunk, 1u << 20);
  // The server's 1 MiB chunk and curl's buffers are all that is held.
  EXPECT_LT(w.peakResident - before, 64ll << 20);
}

}  // namespace
}  // namespace pelora::bt
