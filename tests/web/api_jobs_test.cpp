// The job endpoints: validation and the stored form, views, copies, and
// starting, refusing and cancelling runs by hand.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "api_fixture.h"

namespace pelora::web {
namespace {

using testing::ApiTest;
using testing::Call;

// A TCP port that accepts connections (the kernel completes them in the
// backlog) but never says anything: an SSH dial to it waits for the banner,
// so a run against it stays "running" until it is cancelled.
class SilentPort {
 public:
  // Binds to the loopback address with port 0, so the kernel picks a free port, then reads the
  // chosen port back with getsockname. A fixed port could already be in use on the machine running
  // the tests.
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The empty braces zero the whole struct, and the port field left at zero is what asks bind
    // for a free port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Nothing here calls accept, so connections stay in this queue. 16 leaves ample room for the
    // three runs the test below starts.
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // The kernel reports the port in network byte order; makeServer needs the plain number.
    port_ = ntohs(a.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// GoogleTest builds a fresh fixture for each test, so every test starts with its own engine and
// one stored server, and ids never carry over from another test.
class JobsTest : public ApiTest {
 protected:
  // Runs while the fixture is being constructed, which works because the base class members, `eng`
  // among them, are initialised first. The tests that keep this server only save, read and refuse
  // jobs, so nothing has to listen on port 1.
  std::int64_t serverID = makeServer(1);

  // Writes the server straight into the store instead of going through an endpoint, so the
  // password has to be sealed here before it goes into SSHPassEnc. A failed insert is recorded as
  // a test failure and gives 0.
  std::int64_t makeServer(int port) {
    store::Server s;
    s.Name = "srv";
    s.Host = "127.0.0.1";
    s.SSHPort = port;
    s.SSHUser = "root";
    s.Mode = "ssh";
    s.SSHPassEnc = eng->SealSecrets({.SSHPassword = "pw", .SSHKey = {}, .PanelKey = {}, .DBPassword = {}})->SSHPassword;
    auto id = eng->Store().CreateServer(s);
    EXPECT_TRUE(id);
    return id ? *id : 0;
  }
  // A body the create endpoint accepts as it stands; tests change single keys to see one rule at a
  // time. It reads serverID when called, so a test that assigns another server gets bodies aimed
  // at that one.
  core::Json valid() const {
    return {{"serverId", serverID},
            {"name", "nightly"},
            {"targets", {{{"kind", "site"}, {"name", "blog"}, {"path", "/www/wwwroot/blog"}}}},
            {"interval", "daily"},
            {"hour", 3},
            {"enabled", true}};
  }
  Response create(const core::Json& b) { return call("POST /api/jobs", withBody(core::DumpJson(b))); }
  // Records a failure but goes on when the status is not 201; an answer object without an id then
  // gives 0, which no later lookup should find.
  std::int64_t createOK(const core::Json& b) {
    auto res = create(b);
    EXPECT_EQ(res.status, 201) << res.body;
    return body(res).value("id", std::int64_t{0});
  }
  // Finds the job by scanning the list endpoint, so what is checked is the JSON a client would
  // see, not the stored row. A job that is not listed records a failure and gives null.
  core::Json view(std::int64_t id) {
    for (const auto& j : body(call("GET /api/jobs"))) {
      if (j["id"] == id) return j;
    }
    ADD_FAILURE() << "job " << id << " not listed";
    return {};
  }
  // Cancelling only asks a run to stop, so the end has to be polled for: 200 rounds of 50 ms,
  // about 10 seconds at most. Running out of time returns false and leaves the failure to the
  // caller.
  bool waitNotRunning(std::int64_t job) {
    for (int i = 0; i < 200; ++i) {
      if (!eng->RunningJobs().contains(job)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

TEST_F(JobsTest, ValidationMessages) {
  struct Case {
    const char* what;
    core::Json patch;
    // Left empty when the exact wording does not matter; the case then only demands status 400 and
    // some message.
    std::string error;
  };
  // Builds a list of one target. Path and dbType are sent even when empty, so these cases also
  // cover keys that are present but blank.
  auto target = [](const char* kind, const char* name, const char* path = "", const char* type = "") {
    return core::Json::array({{{"kind", kind}, {"name", name}, {"path", path}, {"dbType", type}}});
  };
  // Names are trimmed before they are judged, so " " counts as missing, while the interval is
  // compared exactly: "Daily" and " daily" are both refused. The target with an empty kind is
  // expected to fail with the message for sites.
  const std::vector<Case> cases = {
      {"no name", {{"name", " "}}, "请填写任务名称"},
      {"no server", {{"serverId", 0}}, "请选择服务器"},
      {"no targets", {{"targets", core::Json::array()}}, "请至少选择一个网站或数据库"},
      {"only empty names", {{"targets", target("site", "  ")}}, "请至少选择一个网站或数据库"},
      {"relative site", {{"targets", target("site", "blog", "www/site")}}, "网站「blog」的目录必须是绝对路径"},
      {"site path with a line feed", {{"targets", target("", "blog", "/www/a\nb")}}, "网站「blog」的目录含有非法字符"},
      {"unknown db type", {{"targets", target("database", "d", "", "oracle")}}, "不支持的数据库类型：\"oracle\""},
      {"sqlite without path",
       {{"targets", target("database", "d", "", "sqlite3")}},
       "SQLite 数据库「d」需要填写数据库文件的绝对路径"},
      {"sqlite relative",
       {{"targets", target("database", "d", "data/d.db", "sqlite")}},
       "SQLite 数据库「d」的路径必须是绝对路径"},
      {"unknown kind", {{"targets", target("folder", "x")}}, "未知的备份对象类型：\"folder\""},
      {"capital interval", {{"interval", "Daily"}}, "备份频率不合法"},
      {"blank interval", {{"interval", " daily"}}, "备份频率不合法"},
      {"empty interval", {{"interval", ""}}, "备份频率不合法"},
      {"every -1", {{"every", -1}}, "间隔必须在 0-100 之间"},
      {"every 101", {{"every", 101}}, "间隔必须在 0-100 之间"},
      {"hour 24", {{"hour", 24}}, "小时必须在 0-23 之间"},
      {"minute 60", {{"minute", 60}}, "分钟必须在 0-59 之间"},
      {"weekday 7", {{"weekday", 7}}, "星期不合法"},
      {"day 32", {{"dayOfMonth", 32}}, "日期必须在 1-31 之间"},
      {"keep count", {{"keepCount", 3651}}, "保留份数必须在 0-3650 之间"},
      {"keep days", {{"keepDays", -1}}, "保留天数必须在 0-3650 之间"},
      {"retry", {{"retryMinutes", 1441}}, "重试间隔必须在 0-1440 分钟之间"},
      {"bad exclude", {{"excludes", {"-rf"}}}, ""},
      {"missing server", {{"serverId", 4242}}, "所选服务器不存在，请刷新后重试"},
      {"unknown key", {{"lastStatus", "success"}}, "json: unknown field \"lastStatus\""},
      {"unknown target key", {{"targets", {{{"kind", "site"}, {"name", "a"}, {"x", 1}}}}}, ""},
      {"wrong type", {{"enabled", "yes"}}, "json: field \"enabled\": cannot unmarshal string into bool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    core::Json b = valid();
    // Replaces whole top-level keys and merges nothing: a patch with `targets` drops the valid
    // target. A key that valid() lacks is added, which is how the unknown-key case is made.
    for (const auto& [k, v] : c.patch.items()) b[k] = v;
    auto res = create(b);
    EXPECT_ANSWER(res, 400, c.error);
    // EXPECT_ANSWER skips the text when the expected message is empty, so this line makes sure
    // those cases still get a reason.
    EXPECT_NE(errorOf(res), "");
  }
  // No refused body may leave a row behind, and an empty list is answered as [] and not as null.
  EXPECT_EQ(body(call("GET /api/jobs")), core::Json::array());

  // Boundaries that pass.
  core::Json b = valid();
  // Zero passes although the refusal of 32 speaks of 1-31. The next two values sit on their upper
  // limits: 100 and 59 are accepted where 101 and 60 were refused above.
  b["dayOfMonth"] = 0;
  b["every"] = 100;
  b["minute"] = 59;
  createOK(b);
}

TEST_F(JobsTest, OlderListsBecomeTargetsWithoutDuplicates) {
  core::Json b = valid();
  // With no targets given, the two name lists are turned into targets, sites first: "A", "A" and
  // "B" become site/A and database/B. The name lists themselves are stored without the repeat as
  // well.
  b["targets"] = core::Json::array();
  b["sites"] = {"A", "A"};
  b["databases"] = {"B"};
  const auto id = createOK(b);
  auto job = eng->Store().GetJob(id);
  ASSERT_TRUE(job);
  ASSERT_EQ(job->Targets.size(), 2u);
  EXPECT_EQ(job->Targets[0].Key(), "site/A");
  EXPECT_EQ(job->Targets[1].Key(), "database/B");
  EXPECT_EQ(job->Sites, std::vector<std::string>{"A"});
  EXPECT_EQ(job->Databases, std::vector<std::string>{"B"});
}

TEST_F(JobsTest, TargetsAreCleanedAndTyped) {
  core::Json b = valid();
  // Four entries go in and three are stored. The first loses its spaces and its dbType, which a
  // site does not keep; the one without a name is dropped; "sqlite3" is stored as "sqlite"; and
  // the mysql entry keeps its relative path, which only sites and SQLite files are refused for.
  b["targets"] = {{{"kind", " site "}, {"name", " blog "}, {"path", "/www/blog"}, {"dbType", "mysql"}},
                  {{"kind", "site"}, {"name", ""}},
                  {{"kind", "database"}, {"name", "app"}, {"path", "/srv/app.db"}, {"dbType", "sqlite3"}},
                  {{"kind", "database"}, {"name", "shop"}, {"path", "relative/ok"}, {"dbType", "mysql"}}};
  // Trimming comes before the search for duplicates, otherwise " cache " and "cache" would both be
  // kept.
  b["excludes"] = {" cache ", "cache"};
  const auto id = createOK(b);
  auto job = eng->Store().GetJob(id);
  ASSERT_TRUE(job);
  ASSERT_EQ(job->Targets.size(), 3u);
  // Compares the whole target, so a dbType left on the site would show. The outer parentheses keep
  // the macro from splitting the braces at their commas.
  EXPECT_EQ(job->Targets[0], (store::Target{.Kind = "site", .Name = "blog", .Path = "/www/blog", .DBType = ""}));
  EXPECT_EQ(job->Targets[1].DBType, "sqlite");
  EXPECT_EQ(job->Targets[2].Path, "relative/ok");
  EXPECT_EQ(job->Excludes, std::vector<std::string>{"cache"});
}

TEST_F(JobsTest, ViewShapeAndSchedule) {
  const auto id = createOK(valid());
  auto v = view(id);
  EXPECT_EQ(v["itemCount"], 1);
  EXPECT_EQ(v["hasSchedule"], true);
  // Values that do not apply are left out of the view and not sent as null, so the checks here ask
  // whether the key exists.
  EXPECT_TRUE(v.contains("nextRunAt"));
  EXPECT_FALSE(v.contains("lastRunAt"));
  EXPECT_FALSE(v.contains("lastStatus"));
  EXPECT_EQ(v["running"], false);
  EXPECT_EQ(v["excludes"], core::Json::array());
  EXPECT_EQ(v["databases"], core::Json::array());

  // Keys in their documented order.
  const std::string text = call("GET /api/jobs").body;
  std::size_t pos = 0;
  for (const char* key :
       {"id",         "serverId",     "name",      "targets",     "sites",     "databases", "excludes",   "keepCount",
        "keepDays",   "interval",     "every",     "hour",        "minute",    "weekday",   "dayOfMonth", "enabled",
        "destSubdir", "retryMinutes", "itemCount", "hasSchedule", "nextRunAt", "running"}) {
    // Each search starts where the previous key was found, so a key that comes too early is missed
    // and the test fails. This works on the raw text because the list holds a single job.
    auto at = text.find(std::string("\"") + key + "\":", pos);
    ASSERT_NE(at, std::string::npos) << key;
    pos = at;
  }

  EXPECT_EQ(call("POST /api/jobs/{id}/enabled", byID(id, R"({"enabled":false})")).status, 200);
  v = view(id);
  EXPECT_EQ(v["hasSchedule"], false);
  EXPECT_FALSE(v.contains("nextRunAt"));

  core::Json manual = valid();
  manual["interval"] = "manual";
  EXPECT_EQ(view(createOK(manual))["hasSchedule"], false);

  // Sets the last run directly in the store, so the two optional keys can be checked without a
  // backup taking place.
  ASSERT_TRUE(eng->Store().MarkJobRan(id, 1700000000, "failed"));
  v = view(id);
  EXPECT_EQ(v["lastStatus"], "failed");
  EXPECT_TRUE(v.contains("lastRunAt"));

  // A job saved by an older version, with names only.
  store::Job old;
  old.ServerID = serverID;
  old.Name = "old";
  old.Sites = {"s1"};
  old.Databases = {"d1"};
  old.Interval = "manual";
  // Goes around the create endpoint, which would have turned the names into targets before saving.
  // Here the row keeps empty targets and the view has to build them, leaving out the path and
  // dbType it does not know.
  auto oldID = eng->Store().CreateJob(old);
  ASSERT_TRUE(oldID);
  v = view(*oldID);
  EXPECT_EQ(v["targets"],
            (core::Json::array({{{"kind", "site"}, {"name", "s1"}}, {{"kind", "database"}, {"name", "d1"}}})));
  EXPECT_EQ(v["itemCount"], 2);
}

TEST_F(JobsTest, UpdateEnableDeleteAndMissingJobs) {
  const auto id = createOK(valid());
  core::Json b = valid();
  b["name"] = "weekly";
  b["interval"] = "weekly";
  EXPECT_EQ(call("PUT /api/jobs/{id}", byID(id, core::DumpJson(b))).status, 200);
  EXPECT_EQ(eng->Store().GetJob(id)->Name, "weekly");
  b["hour"] = 99;
  EXPECT_ANSWER(call("PUT /api/jobs/{id}", byID(id, core::DumpJson(b))), 400, "小时必须在 0-23 之间");
  // The refused update must not be saved in part: the hour is still the 3 from the first body.
  EXPECT_EQ(eng->Store().GetJob(id)->Hour, 3);
  // The server is not looked up on update; the database refuses a missing one.
  b["hour"] = 3;
  b["serverId"] = 777;
  // Creating a job with an unknown server is answered with 400 and a message, as the case with
  // 4242 shows; the same mistake on update surfaces as 500.
  EXPECT_EQ(call("PUT /api/jobs/{id}", byID(id, core::DumpJson(b))).status, 500);

  EXPECT_ANSWER(call("POST /api/jobs/{id}/enabled", byID(id, R"({"enabled":"no"})")), 400, "");
  EXPECT_ANSWER(call("POST /api/jobs/{id}/enabled", byID(id, R"({"on":true})")), 400, "");
  EXPECT_TRUE(eng->Store().GetJob(id)->Enabled);

  for (const char* pattern : {"PUT /api/jobs/{id}", "DELETE /api/jobs/{id}", "POST /api/jobs/{id}/enabled",
                              "POST /api/jobs/{id}/clone", "POST /api/jobs/{id}/run"}) {
    SCOPED_TRACE(pattern);
    // The enabled endpoint refuses unknown keys, so it needs its own body. The others get a
    // complete job, which leaves the missing id as the only reason to refuse.
    const std::string b = std::string(pattern).ends_with("enabled") ? R"({"enabled":false})" : core::DumpJson(valid());
    EXPECT_ANSWER(call(pattern, byID(id + 50, b)), 404, "记录不存在");
    Call bad = withBody(b);
    // This is 2 to the power of 64, one more than an unsigned 64-bit number can hold, so it must
    // be refused and not wrap around to 0. byID takes a 64-bit integer and could not carry it.
    bad.params["id"] = "18446744073709551616";
    EXPECT_EQ(call(pattern, bad).status, 400);
  }
  EXPECT_ANSWER(call("POST /api/jobs/{id}/cancel", byID(id)), 404, "该任务当前没有在运行");

  // Subscribes only now, so the first event taken from the queue belongs to the deletion and not
  // to the updates above. TryPop is called once without a waiting loop, so the event has to be
  // queued by the time the call returns.
  auto sub = eng->Broker().Subscribe();
  EXPECT_EQ(call("DELETE /api/jobs/{id}", byID(id)).status, 200);
  EXPECT_FALSE(eng->Store().GetJob(id));
  auto ev = sub->TryPop();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, "jobs.changed");
}

TEST_F(JobsTest, CloneNamesAndDisablesTheCopy) {
  const auto id = createOK(valid());
  // Gives the source a last run, so that the empty LastRunAt and LastStatus of the copy show they
  // were not carried over.
  ASSERT_TRUE(eng->Store().MarkJobRan(id, 1700000000, "success"));
  auto res = call("POST /api/jobs/{id}/clone", byID(id));
  ASSERT_EQ(res.status, 201);
  const auto copyID = body(res)["id"].get<std::int64_t>();
  auto copy = eng->Store().GetJob(copyID);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->Name, "nightly（副本）");
  EXPECT_FALSE(copy->Enabled);
  EXPECT_FALSE(copy->LastRunAt);
  EXPECT_EQ(copy->LastStatus, "");
  EXPECT_EQ(copy->Targets, eng->Store().GetJob(id)->Targets);

  auto again = call("POST /api/jobs/{id}/clone", byID(copyID));
  ASSERT_EQ(again.status, 201);
  // Copying a copy does not append the suffix a second time; a number follows the existing one.
  EXPECT_EQ(eng->Store().GetJob(body(again)["id"].get<std::int64_t>())->Name, "nightly（副本） 2");
}

TEST_F(JobsTest, RunCancelRunAllAndDeleteWhileRunning) {
  SilentPort silent;
  // Has to come before valid(), which reads serverID, or the jobs would point at the server on
  // port 1 and their runs would not stay open.
  serverID = makeServer(silent.port());
  core::Json b = valid();
  b["interval"] = "manual";
  std::vector<std::int64_t> jobs;
  for (const char* name : {"a", "b", "c"}) {
    b["name"] = name;
    jobs.push_back(createOK(b));
  }

  auto res = call("POST /api/jobs/{id}/run", byID(jobs[0]));
  ASSERT_EQ(res.status, 202) << res.body;
  EXPECT_GT(body(res)["runId"].get<std::int64_t>(), 0);
  EXPECT_ANSWER(call("POST /api/jobs/{id}/run", byID(jobs[0])), 409, "该任务正在执行中，请稍候");
  EXPECT_EQ(view(jobs[0])["running"], true);

  res = call("POST /api/jobs/run-all");
  ASSERT_EQ(res.status, 202) << res.body;
  // Job "a" is already running and is skipped; "b" and "c" are started. After that all three are
  // busy, so a second run-all has nothing to start and answers 409.
  EXPECT_EQ(body(res), (core::Json{{"started", 2}, {"skipped", 1}}));
  EXPECT_ANSWER(call("POST /api/jobs/run-all"), 409, "没有可以启动的任务");

  EXPECT_EQ(call("POST /api/jobs/{id}/cancel", byID(jobs[1])).status, 200);
  EXPECT_TRUE(waitNotRunning(jobs[1]));

  // Deleting a running job stops its run first.
  EXPECT_EQ(call("DELETE /api/jobs/{id}", byID(jobs[2])).status, 200);
  EXPECT_TRUE(waitNotRunning(jobs[2]));
  EXPECT_FALSE(eng->Store().GetJob(jobs[2]));
}

}  // namespace
}  // namespace pelora::web
