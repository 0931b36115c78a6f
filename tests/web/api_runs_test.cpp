// Run history, the overview and the settings.

#include <algorithm>
#include <filesystem>
#include <functional>

#include "api_fixture.h"
#include "http_stub.h"
#include "settings_body.h"
#include "version/version.h"

namespace pelora::web {
namespace {

using testing::ApiTest;
using testing::Call;

// Works on rows written directly to the store. No backup is carried out, so each test decides
// exactly which runs exist and how they ended.
class RunsTest : public ApiTest {
 protected:
  std::int64_t serverID = 0;
  std::int64_t jobA = 0;
  std::int64_t jobB = 0;

  void SetUp() override {
    store::Server s;
    s.Name = "srv";
    // An address from a range reserved for documentation, so no real machine is meant. The server
    // gets no SSH password here; the restore test relies on that for its first refusal.
    s.Host = "192.0.2.1";
    s.Mode = "ssh";
    serverID = *eng->Store().CreateServer(s);
    store::Target t{.Kind = "site", .Name = "a", .Path = "/www/a", .DBType = {}};
    jobA = engine::testing::addJob(*eng, serverID, "A", {t});
    jobB = engine::testing::addJob(*eng, serverID, "B", {t});
  }

  // Starts a run row and finishes it at once with the given status, unless that is "running". A
  // run left open this way is only a row: the engine has no work behind it.
  std::int64_t addRun(std::int64_t job, const char* status) {
    auto id = eng->Store().StartRun(job, "manual");
    EXPECT_TRUE(id);
    if (std::string(status) != "running") {
      EXPECT_TRUE(eng->Store().FinishRun(*id, status, "", 10, 1, 0));
    }
    return *id;
  }
  // Takes the raw query text and keeps the order of the answer, so comparing against a list checks
  // the sorting as well as the filter.
  std::vector<std::int64_t> runIDs(const std::string& q) {
    auto res = call("GET /api/runs", query(q));
    EXPECT_EQ(res.status, 200) << res.body;
    std::vector<std::int64_t> out;
    for (const auto& r : body(res)) out.push_back(r["id"].get<std::int64_t>());
    return out;
  }
  // Starts from a complete settings body and replaces whole top-level keys with those of the
  // patch, so a case names only what it is about.
  Response saveSettings(core::Json patch) {
    core::Json b = testing::SettingsBody(home.dir.path() / "backups");
    for (const auto& [k, v] : patch.items()) b[k] = v;
    return call("PUT /api/settings", withBody(core::DumpJson(b)));
  }
};

TEST_F(RunsTest, ListFilters) {
  const auto a1 = addRun(jobA, "success");
  const auto a2 = addRun(jobA, "failed");
  const auto b1 = addRun(jobB, "partial");
  const auto b2 = addRun(jobB, "running");

  // Newest first, the reverse of the order in which the runs were added.
  EXPECT_EQ(runIDs(""), (std::vector<std::int64_t>{b2, b1, a2, a1}));
  EXPECT_EQ(runIDs("jobId=" + std::to_string(jobA)), (std::vector<std::int64_t>{a2, a1}));
  // Zero and negative job numbers mean no filter, and so give the same list as an empty query.
  EXPECT_EQ(runIDs("jobId=0"), runIDs(""));
  EXPECT_EQ(runIDs("jobId=-3"), runIDs(""));
  EXPECT_EQ(runIDs("status=failed,partial"), (std::vector<std::int64_t>{b1, a2}));
  // An unknown status is not an error; it simply matches no run.
  EXPECT_EQ(runIDs("status=bogus"), std::vector<std::int64_t>{});
  EXPECT_EQ(runIDs("status=failed,%20partial"), (std::vector<std::int64_t>{a2}));  // no trimming
  EXPECT_EQ(runIDs("limit=2"), (std::vector<std::int64_t>{b2, b1}));

  // Text, a number too large for 64 bits and an empty value are all refused. Leaving the key out
  // is fine, but giving it without a value is not.
  for (const char* bad : {"jobId=abc", "jobId=99999999999999999999", "jobId="}) {
    EXPECT_ANSWER(call("GET /api/runs", query(bad)), 400, "任务编号不合法");
  }
}

TEST_F(RunsTest, LimitFallsBackToFifty) {
  // 55 is just above the default of 50, so a limit that falls back can be told from one that is
  // honoured.
  for (int i = 0; i < 55; ++i) addRun(jobA, "success");
  // A limit that is too large is not cut down to the highest allowed value; like text, zero and
  // overflow it falls back to 50.
  EXPECT_EQ(runIDs("limit=1000").size(), 50u);
  EXPECT_EQ(runIDs("limit=abc").size(), 50u);
  EXPECT_EQ(runIDs("limit=0").size(), 50u);
  EXPECT_EQ(runIDs("limit=99999999999999999999").size(), 50u);
  EXPECT_EQ(runIDs("limit=55").size(), 55u);
}

TEST_F(RunsTest, ClearKeepsTheRunningRun) {
  addRun(jobA, "success");
  addRun(jobA, "failed");
  const auto running = addRun(jobB, "running");
  auto res = call("POST /api/runs/clear");
  EXPECT_EQ(res.status, 200);
  // Only finished runs are counted and removed, here the successful and the failed one.
  EXPECT_EQ(body(res), (core::Json{{"removed", 2}}));
  EXPECT_EQ(runIDs(""), std::vector<std::int64_t>{running});
}

TEST_F(RunsTest, RunViewMarksGoneFilesAndGivesBrowserPaths) {
  const auto run = addRun(jobA, "partial");
  // The backup root of this engine; relPath is given relative to it.
  const auto root = home.dir.path() / "backups";
  std::filesystem::create_directories(root / "srv" / "site-a");
  const auto kept = root / "srv" / "site-a" / "a_20240101.tar.gz";
  testutil::WriteFile(kept, "x");
  // A second directory outside the backup root, for a file that exists but cannot be named by a
  // path below the root.
  testutil::TempDir elsewhere;
  testutil::WriteFile(elsewhere / "out.tar.gz", "x");
  struct Item {
    std::string name;
    std::string file;
  };
  // One item for each outcome: a file below the root, a missing file, a file outside the root, and
  // an item that never had a file.
  const std::vector<Item> items = {{"kept", kept.string()},
                                   {"gone", (root / "srv" / "site-a" / "deleted.tar.gz").string()},
                                   {"outside", (elsewhere / "out.tar.gz").string()},
                                   {"none", ""}};
  int pos = 0;
  for (const auto& it : items) {
    store::RunItem ri;
    ri.RunID = run;
    ri.Kind = "site";
    ri.Name = it.name;
    ri.Status = it.file.empty() ? "failed" : "ok";
    ri.File = it.file;
    // Numbers the items in list order, so v[0] to v[3] below line up with the four entries above.
    ri.Position = pos++;
    ASSERT_TRUE(eng->Store().AddRunItem(ri));
  }

  auto res = call("GET /api/runs/{id}", byID(run));
  ASSERT_EQ(res.status, 200) << res.body;
  auto j = body(res);
  EXPECT_EQ(j["run"]["id"], run);
  EXPECT_FALSE(j.contains("live"));
  // Refers into `j` and copies nothing, so `j` has to stay alive and unchanged while the items are
  // checked.
  const auto& v = j["items"];
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[0]["relPath"], "srv/site-a/a_20240101.tar.gz");
  EXPECT_FALSE(v[0].contains("fileGone"));
  EXPECT_EQ(v[0]["durationMs"], 0);
  // A missing file is marked as gone and gets no relPath, because there is nothing to open. The
  // file outside the root gets neither key: it exists, but has no path below the root.
  EXPECT_EQ(v[1]["fileGone"], true);
  EXPECT_FALSE(v[1].contains("relPath"));
  EXPECT_FALSE(v[2].contains("relPath"));
  EXPECT_FALSE(v[2].contains("fileGone"));
  // An item without a file is not reported as gone, since nothing was ever there.
  EXPECT_FALSE(v[3].contains("relPath"));
  EXPECT_FALSE(v[3].contains("fileGone"));

  EXPECT_ANSWER(call("GET /api/runs/{id}", byID(run + 100)), 404, "记录不存在");
  Call bad;
  // Set by hand because byID accepts only numbers. An id that cannot be read is 400, whereas a
  // readable one with no run behind it is 404.
  bad.params["id"] = "x1";
  EXPECT_EQ(call("GET /api/runs/{id}", bad).status, 400);
}

TEST_F(RunsTest, RestoreRoutes) {
  const auto backup = addRun(jobA, "success");
  const auto root = home.dir.path() / "backups";
  std::filesystem::create_directories(root / "srv" / "A" / "site" / "a");
  const auto archive = root / "srv" / "A" / "site" / "a" / "a_20240101_000000.tar.gz";
  testutil::WriteFile(archive, "x");
  // Links the archive to a run of job A. From this record the preview can tell which server and
  // folder the file came from.
  store::RunItem ri;
  ri.RunID = backup;
  ri.Kind = "site";
  ri.Name = "a";
  ri.Status = "ok";
  ri.File = archive.string();
  ASSERT_TRUE(eng->Store().AddRunItem(ri));
  const std::string rel = "srv/A/site/a/a_20240101_000000.tar.gz";

  // Without SSH there is nothing to restore to.
  EXPECT_ANSWER(call("POST /api/restore/preview", withBody(R"({"path":")" + rel + R"("})")), 400,
                "服务器「srv」没有配置 SSH 登录，无法恢复到它");
  auto server = *eng->Store().GetServer(serverID);
  engine::Credentials plain;
  plain.SSHPassword = "pw";
  // Adding a sealed password is the only change, so it alone accounts for the preview being
  // accepted now.
  server.SSHPassEnc = eng->SealSecrets(plain)->SSHPassword;
  ASSERT_TRUE(eng->Store().UpdateServer(server));

  // The preview names the original server and folder, and starts nothing.
  auto res = call("POST /api/restore/preview", withBody(R"({"path":")" + rel + R"(","mode":"replace"})"));
  ASSERT_EQ(res.status, 200) << res.body;
  auto p = body(res);
  EXPECT_EQ(p["kind"], "site");
  EXPECT_EQ(p["serverId"], serverID);
  EXPECT_EQ(p["target"], "/www/a");
  // In replace mode the restore goes into the original folder itself, and `aside` names the place
  // for what is there now. Its ending varies from run to run, so only the beginning is compared.
  EXPECT_EQ(p["into"], "/www/a");
  EXPECT_TRUE(p["aside"].get<std::string>().starts_with("/www/a.before-restore-")) << p;
  EXPECT_TRUE(p["known"].get<bool>());
  EXPECT_NE(p["summary"].get<std::string>().find("a_20240101_000000.tar.gz"), std::string::npos) << p;
  EXPECT_EQ(runIDs("kind=restore"), std::vector<std::int64_t>{});

  // Refusals: 400 with the reason; nothing recorded.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"path":"../x.tar.gz","serverId":1})", "文件路径不合法"},
      {R"({"path":")" + rel + R"(","serverId":999})", "目标服务器不存在"},
      {R"({"path":")" + rel + R"(","mode":"swap"})", "恢复方式只能是 copy（恢复为副本）或 replace（覆盖原处）"},
      {R"({"path":")" + rel + R"(","target":"/etc"})", "不能恢复到系统目录 /etc"},
      {R"({"path":"srv/none.sql.gz"})", "备份文件不存在：srv/none.sql.gz"},
  };
  // Runs through a path that leaves the root, an unknown server, an unknown mode, a system
  // directory as the target and a file that does not exist.
  for (const auto& [req, msg] : refused) {
    SCOPED_TRACE(req);
    EXPECT_ANSWER(call("POST /api/restore", withBody(req)), 400, msg);
  }
  // Checked after all refusals together: no restore run was recorded, and the backup run is still
  // the only one of its kind.
  EXPECT_EQ(runIDs("kind=restore"), std::vector<std::int64_t>{});
  EXPECT_EQ(runIDs("kind=backup"), std::vector<std::int64_t>{backup});
  // Unlike an unknown status, which gives an empty list, an unknown kind is refused.
  EXPECT_ANSWER(call("GET /api/runs", query("kind=nightly")), 400, "运行类型只能是 backup、restore、drill 或 fetch");
  // The run exists but has finished, so there is nothing to cancel; the message differs from the
  // one for an unknown run.
  EXPECT_ANSWER(call("POST /api/runs/{id}/cancel", byID(backup)), 404, "这次运行当前没有在进行");
}

TEST_F(RunsTest, LogsAfterASequenceNumber) {
  const auto run = addRun(jobA, "success");
  for (const char* line : {"one", "two", "three"}) ASSERT_TRUE(eng->Store().AppendLog(run, "info", line));
  auto lines = [&](const std::string& q) {
    Call c = byID(run);
    c.query = q;
    auto res = call("GET /api/runs/{id}/logs", c);
    EXPECT_EQ(res.status, 200) << res.body;
    std::vector<std::string> out;
    // Needs a name of its own: looping directly over body(res)["lines"] could leave the loop with
    // a reference into a temporary that is already gone.
    const core::Json j = body(res);
    for (const auto& l : j["lines"]) out.push_back(l["message"].get<std::string>());
    return out;
  };
  EXPECT_EQ(lines(""), (std::vector<std::string>{"one", "two", "three"}));
  // The number is exclusive: after=1 skips "one" and starts with "two", and after=3 leaves
  // nothing. Text that is not a number is treated as if the parameter were missing.
  EXPECT_EQ(lines("after=1"), (std::vector<std::string>{"two", "three"}));
  EXPECT_EQ(lines("after=3"), std::vector<std::string>{});
  EXPECT_EQ(lines("after=junk"), lines(""));
  EXPECT_ANSWER(call("GET /api/runs/{id}/logs", byID(run + 1)), 404, "记录不存在");
}

TEST_F(RunsTest, OverviewStatsSystemAbout) {
  addRun(jobA, "success");
  addRun(jobA, "failed");
  // One of the two jobs is switched off so that `jobs` and `enabledJobs` differ and cannot be
  // mixed up unnoticed.
  ASSERT_TRUE(eng->Store().SetJobEnabled(jobB, false));
  auto res = call("GET /api/overview");
  ASSERT_EQ(res.status, 200) << res.body;
  auto j = body(res);
  EXPECT_EQ(j["version"], version::kVersion);
  EXPECT_EQ(j["destRoot"], eng->DestRoot());
  EXPECT_EQ(j["servers"], 1);
  EXPECT_EQ(j["jobs"], 2);
  EXPECT_EQ(j["enabledJobs"], 1);
  EXPECT_EQ(j["active"], 0);
  EXPECT_EQ(j["lastRuns"].size(), 2u);
  EXPECT_EQ(j["stats"]["runs"], 2);
  EXPECT_TRUE(j["usage"].contains("top"));
  EXPECT_EQ(j["diskKnown"], true);
  // Disk figures come from the machine running the test, so only a plausible size can be expected.
  EXPECT_GT(j["disk"]["total"].get<std::int64_t>(), 0);
  EXPECT_EQ(j["running"], core::Json::array());
  // Searches the raw text onward from the last key found, which checks the order of the keys and
  // not only their presence.
  std::size_t pos = 0;
  for (const char* key : {"version", "destRoot", "servers", "jobs", "enabledJobs", "active", "lastRuns", "stats",
                          "usage", "disk", "diskKnown", "running"}) {
    auto at = res.body.find(std::string("\"") + key + "\":", pos);
    ASSERT_NE(at, std::string::npos) << key;
    pos = at;
  }

  EXPECT_EQ(body(call("GET /api/stats")), core::Json::parse(core::DumpJson(eng->Store().LoadStats()->ToJson())));
  auto sys = call("GET /api/system");
  EXPECT_EQ(sys.status, 200);
  EXPECT_EQ(body(sys)["version"], version::kVersion);

  auto about = call("GET /api/about");
  EXPECT_EQ(about.status, 200);
  // Back to zero, because the search now runs over a different text.
  pos = 0;
  for (const char* key : {"version", "site", "downloads", "author", "authorURL", "install", "platform"}) {
    auto at = about.body.find(std::string("\"") + key + "\":", pos);
    ASSERT_NE(at, std::string::npos) << key;
    pos = at;
  }
  EXPECT_TRUE(body(about)["platform"].contains("label"));
}

// The overview and the run list are answered from kept parts; every change
// in the store must show in the next answer, and a handler on an I/O thread
// answers only what it has at hand.
TEST_F(RunsTest, KeptAnswersFollowEveryChange) {
  Call inlineCall;
  // Makes the handler behave as on an I/O thread: it may put the request off and leave the work
  // for later.
  inlineCall.mayDefer = true;
  // Nothing has been worked out yet, so the handler defers. The normal call that follows builds
  // the answer, and the third call gets the same bytes at once, although callWith makes a new
  // route table each time.
  auto cold = call("GET /api/overview", inlineCall);
  EXPECT_TRUE(cold.defer);
  auto warm = call("GET /api/overview");
  ASSERT_EQ(warm.status, 200);
  auto hit = call("GET /api/overview", inlineCall);
  EXPECT_FALSE(hit.defer);
  EXPECT_EQ(hit.body, warm.body);

  Call runsInline = query("limit=5");
  runsInline.mayDefer = true;
  EXPECT_TRUE(call("GET /api/runs", runsInline).defer);
  ASSERT_EQ(call("GET /api/runs", query("limit=5")).status, 200);
  EXPECT_FALSE(call("GET /api/runs", runsInline).defer);

  // What a running backup appends is in no kept answer: those stay.
  std::int64_t run = addRun(jobA, "running");
  // Starting the run was itself a change that drops the kept answers. Both are requested again so
  // that only the log line and the item could make them stale.
  ASSERT_EQ(call("GET /api/overview").status, 200);
  ASSERT_EQ(call("GET /api/runs", query("limit=5")).status, 200);
  ASSERT_TRUE(eng->Store().AppendLog(run, "info", "a line"));
  store::RunItem item;
  item.RunID = run;
  item.Kind = "site";
  item.Name = "www";
  item.Status = "ok";
  ASSERT_TRUE(eng->Store().AddRunItem(item));
  EXPECT_FALSE(call("GET /api/overview", inlineCall).defer);
  EXPECT_FALSE(call("GET /api/runs", runsInline).defer);

  // The order matters. The first change finishes the run started above, the second puts a new one
  // into `run`, and that one is still running when the runs are cleared, so it survives and stays
  // the newest.
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"run finished", [&] { ASSERT_TRUE(eng->Store().FinishRun(run, "failed", "x", 1, 0, 1)); }},
      {"run started", [&] { run = addRun(jobA, "running"); }},
      {"job disabled", [&] { ASSERT_TRUE(eng->Store().SetJobEnabled(jobA, false)); }},
      {"server added",
       [&] {
         store::Server s;
         s.Name = "s2";
         s.Host = "192.0.2.2";
         ASSERT_TRUE(eng->Store().CreateServer(s));
       }},
      {"runs cleared", [&] { ASSERT_TRUE(eng->Store().ClearRuns()); }},
  };
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    change();
    // Deferring shows that the change dropped the kept overview. The next call builds it anew, and
    // the one after must return exactly that.
    EXPECT_TRUE(call("GET /api/overview", inlineCall).defer);
    auto fresh = call("GET /api/overview");
    auto again = call("GET /api/overview", inlineCall);
    EXPECT_FALSE(again.defer);
    EXPECT_EQ(again.body, fresh.body);
    auto j = body(fresh);
    auto runs = body(call("GET /api/runs", query("limit=5")));
    // At most two runs exist at a time here, so the limit of 5 does not cut the list.
    EXPECT_EQ(j["lastRuns"].size(), runs.size());
    EXPECT_EQ(j["stats"], body(call("GET /api/stats")));
    // Servers and enabled jobs are counted from the store each round, so an outdated number in the
    // overview shows up without a fixed expectation for each change.
    EXPECT_EQ(j["servers"], eng->Store().ListServers()->size());
    const auto jobs = *eng->Store().ListJobs();
    EXPECT_EQ(j["enabledJobs"], std::count_if(jobs.begin(), jobs.end(), [](const auto& job) { return job.Enabled; }));
    if (!runs.empty()) {
      // `run` is captured by reference in the changes, so this compares with the newest run even
      // after "run started" has replaced it.
      EXPECT_EQ(runs[0]["id"], run);
      EXPECT_EQ(runs[0]["status"], j["lastRuns"][0]["status"]);
    }
  }
}

TEST_F(RunsTest, SettingsValidation) {
  const std::string dest = (home.dir.path() / "backups").string();
  struct Case {
    const char* what;
    core::Json patch;
    std::string error;
  };
  // An empty error accepts any wording, as for the excludes, the root folder and a backup folder
  // that contains the data directory. Numbers are tested just outside their limits, such as 0 and
  // 9 for a range of 1-8.
  const std::vector<Case> cases = {
      {"webhook scheme", {{"webhookUrl", "ftp://x"}}, "webhook 地址必须以 http:// 或 https:// 开头"},
      {"exclude", {{"defaultExcludes", {"-x"}}}, ""},
      {"parallel 0", {{"maxParallel", 0}}, "同时传输数量必须在 1-8 之间"},
      {"parallel 9", {{"maxParallel", 9}}, "同时传输数量必须在 1-8 之间"},
      {"retain", {{"retainDays", 3651}}, "默认保留天数必须在 0-3650 之间"},
      {"history", {{"historyDays", -1}}, "历史保留天数必须在 0-3650 之间"},
      {"relative site root", {{"siteRoot", "www"}}, "网站根目录必须是绝对路径"},
      {"empty backup folder", {{"destRoot", "  "}}, "请填写备份存放目录"},
      {"relative backup folder", {{"destRoot", "backups"}}, "备份存放目录必须是绝对路径"},
      {"root folder", {{"destRoot", "/"}}, ""},
      {"holds the data directory", {{"destRoot", home.dir.str()}}, ""},
      {"unknown key", {{"theme", "dark"}}, "json: unknown field \"theme\""},
      {"wrong type", {{"verify", 1}}, "json: field \"verify\": cannot unmarshal number into bool"},
  };
  // Taken before the first case and compared as a whole at the end, so a refused body that saved
  // even one field would be noticed.
  const store::Settings before = eng->Settings();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = saveSettings(c.patch);
    EXPECT_ANSWER(res, 400, c.error);
    EXPECT_NE(errorOf(res), "");
  }
  EXPECT_EQ(eng->Settings(), before);
  EXPECT_EQ(call("PUT /api/settings", withBody("{")).status, 400);
}

TEST_F(RunsTest, SettingsSaveAndRead) {
  // None of these three folder levels exists yet; saving the settings has to create them.
  const auto dest = home.dir.path() / "new" / "deep" / "backups";
  auto sub = eng->Broker().Subscribe();
  // Spaces around the values, the slashes at the end of siteRoot and the repeated exclude must all
  // be gone when the settings are read back.
  auto res = saveSettings({{"destRoot", " " + dest.string() + " "},
                           {"maxParallel", 3},
                           {"siteRoot", "/srv/www//"},
                           {"webhookUrl", " https://hooks.example/x "},
                           {"defaultExcludes", {" *.log ", "*.log", "cache"}}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(std::filesystem::is_directory(dest));
  auto got = body(call("GET /api/settings"));
  // Compares the complete object, so the values not named in the patch, such as verify and
  // historyDays, are checked too.
  EXPECT_EQ(got, (core::Json{{"destRoot", dest.string()},
                             {"maxParallel", 3},
                             {"verify", true},
                             {"retainDays", 0},
                             {"historyDays", 90},
                             {"webhookUrl", "https://hooks.example/x"},
                             {"defaultExcludes", {"*.log", "cache"}},
                             {"siteRoot", "/srv/www"}}));
  // Saving may queue other events as well, so the whole queue is read instead of relying on the
  // first entry.
  bool changed = false;
  while (auto ev = sub->TryPop()) changed = changed || ev->Type == "settings.changed";
  EXPECT_TRUE(changed);

  ASSERT_EQ(saveSettings({{"siteRoot", ""}}).status, 200);
  // An empty site root is accepted and replaced by the default.
  EXPECT_EQ(eng->Settings().SiteRoot, "/www/wwwroot");

  // A folder that cannot be made.
  testutil::WriteFile(home.dir.path() / "afile", "x");
  // `afile` is a regular file, so no folder can be created beneath it, whatever rights the test
  // runs with.
  auto bad = saveSettings({{"destRoot", (home.dir.path() / "afile" / "sub").string()}});
  EXPECT_EQ(bad.status, 400);
  // rfind with position 0 tests whether the text begins with this prefix; what follows depends on
  // the system and is left open.
  EXPECT_EQ(errorOf(bad).rfind("无法创建备份目录: ", 0), 0u) << errorOf(bad);
}

TEST_F(RunsTest, WebhookTestIsAReport) {
  testutil::HttpStub stub;
  stub.OnReply("/fail", 500, "boom");
  stub.OnReply("/ok", 200, "{}");
  auto post = [&](const std::string& url) {
    return call("POST /api/settings/test-webhook", withBody(core::DumpJson(core::Json{{"url", url}})));
  };
  // A receiver that fails is a result and not an error of the endpoint: the status stays 200 and
  // `ok` tells the outcome. An empty address is reported in the same way.
  auto res = post("http://" + stub.Address() + "/fail");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(body(res), (core::Json{{"ok", false}, {"message", "对方返回 HTTP 500"}}));
  res = post("http://" + stub.Address() + "/ok");
  EXPECT_EQ(body(res), (core::Json{{"ok", true}, {"message", "测试通知已送达"}}));
  res = post("");
  EXPECT_EQ(body(res)["ok"], false);
  // Only a body that does not fit the request is refused with 400, here because of an unknown key.
  EXPECT_ANSWER(call("POST /api/settings/test-webhook", withBody(R"({"address":"x"})")), 400, "");
}

}  // namespace
}  // namespace pelora::web
