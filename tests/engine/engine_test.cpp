// The engine's construction, settings, credentials, broker and the run
// outcomes that need no remote host.
#include <gmock/gmock.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "engine_fixture.h"
#include "safedir/safedir.h"

namespace pelora::engine {
namespace {

using namespace std::chrono_literals;
using testing::EngineHome;

// Polls until the stored run has left the running state and the engine lists no running job. Both
// are needed, because the stored status alone does not show that the engine has let go of the job.
// Any other running job also prolongs the wait. After 60 s it records a failure and returns what
// it last read, so the caller's own checks still run.
store::Run waitFinished(Engine& e, std::int64_t runID) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    auto r = e.Store().GetRun(runID);
    if (r && r->Status != store::kRunRunning && e.RunningJobs().empty()) return *r;
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << "run " << runID << " did not finish";
      return r ? *r : store::Run{};
    }
    std::this_thread::sleep_for(10ms);
  }
}

TEST(EngineNew, RefusedBackupFolderIsCorrectedAndStored) {
  EngineHome home;
  {
    auto e = home.open();
    ASSERT_TRUE(e);
    store::Settings s = e->Settings();
    s.DestRoot = "/";
    ASSERT_TRUE(e->Store().SaveSettings(s));  // behind the engine's back, as an old version might have
  }
  {
    // Must exist before the engine is opened, as the correction is logged during construction.
    testing::LogCapture log;
    auto e = home.open();
    ASSERT_TRUE(e);
    const std::string want = home.config().DefaultDestRoot;
    EXPECT_EQ(e->DestRoot(), want);
    // The text is matched in two halves, which leaves the reason between the brackets open.
    EXPECT_THAT(log.all(), ::testing::HasSubstr("备份目录 / 不被接受（"));
    EXPECT_THAT(log.all(), ::testing::HasSubstr("），改回 " + want));
    // Read from the store and not from the engine, to show that the corrected folder was written
    // back and will be found by the next start.
    auto stored = e->Store().LoadSettings(store::Settings{});
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->DestRoot, want);
  }
  // When the configured default is refused too, "backups" in the data
  // directory is used without a second check.
  Config c = home.config();
  // Both folders are refused ones: "/etc" as the configured default and "/usr" as the stored
  // choice, so neither can be used.
  c.DefaultDestRoot = "/etc";
  {
    auto e = home.open(c);
    ASSERT_TRUE(e);
    store::Settings s = e->Settings();
    s.DestRoot = "/usr";
    ASSERT_TRUE(e->Store().SaveSettings(s));
  }
  auto e = home.open(c);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->DestRoot(), (home.dir.path() / "backups").string());
}

TEST(EngineNew, FailuresCloseTheStore) {
  EngineHome home;
  // The key file is there but its content is no usable key, which makes New fail.
  testutil::WriteFile(home.dir / "secret.key", "short", 0600);
  auto e = Engine::New(home.config());
  ASSERT_FALSE(e);
  // The database is not held open: it can be opened and written again.
  auto db = store::Store::Open(home.config().DBPath);
  ASSERT_TRUE(db);
  EXPECT_TRUE((*db)->SetSecret("k", "v"));
}

TEST(EngineSettings, SaveClampsFillsAndChecks) {
  EngineHome home;
  auto e = home.open();
  ASSERT_TRUE(e);
  // Subscribed after the engine is open, so the queue holds just what the saves below publish.
  auto sub = e->Broker().Subscribe();
  const std::string def = home.config().DefaultDestRoot;
  const std::string other = (home.dir.path() / "elsewhere").string();

  struct Case {
    const char* name;
    int parallel;
    std::string dest;
    int wantParallel;
    std::string wantDest;
  };
  // The parallel limit is brought into 1 to 8, so 0 becomes 1 and 9 becomes 8. An empty folder is
  // replaced by the configured default instead of being refused.
  const Case cases[] = {
      {"zero parallel", 0, other, 1, other},
      {"nine parallel", 9, other, 8, other},
      {"empty folder", 3, "", 3, def},
  };
  for (const Case& c : cases) {
    store::Settings s = e->Settings();
    s.MaxParallel = c.parallel;
    s.DestRoot = c.dest;
    ASSERT_TRUE(e->SaveSettings(s)) << c.name;
    EXPECT_EQ(e->Settings().MaxParallel, c.wantParallel) << c.name;
    EXPECT_EQ(e->DestRoot(), c.wantDest) << c.name;
    auto stored = e->Store().LoadSettings(store::Settings{});
    EXPECT_EQ(stored->MaxParallel, c.wantParallel) << c.name;
    // TryPop does not wait, so the event has to be queued by the time SaveSettings returns.
    auto ev = sub->TryPop();
    ASSERT_TRUE(ev) << c.name;
    EXPECT_EQ(ev->Type, "settings.changed");
    // The event carries no data; a listener that wants the new settings has to ask for them.
    EXPECT_EQ(ev->Data, nullptr);
  }

  // A refused folder changes nothing, in memory or stored.
  const store::Settings before = e->Settings();
  store::Settings bad = before;
  bad.DestRoot = home.dir.str();  // holds the data directory
  // A valid change rides along with the refused folder, so that a save which applied half of the
  // record would show in the comparison.
  bad.HistoryDays = 7;
  auto r = e->SaveSettings(bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(safedir::ErrHoldsDataDir)) << r.error().Text();
  EXPECT_EQ(e->Settings(), before);
  EXPECT_EQ(*e->Store().LoadSettings(store::Settings{}), before);
  // A backslash is judged as a separator but would be used as a plain
  // character of a folder name here: refused the same way.
  bad.DestRoot = other + "\\evil";
  auto slash = e->SaveSettings(bad);
  ASSERT_FALSE(slash);
  EXPECT_TRUE(slash.error().Text().starts_with("路径不是本机的绝对路径")) << slash.error().Text();
  EXPECT_EQ(e->Settings(), before);
  // Covers both refusals: a save that changed nothing must not tell listeners otherwise.
  EXPECT_FALSE(sub->TryPop());
}

TEST(EngineSettings, StoredParallelIsReportedAsStored) {
  EngineHome home;
  // Both values lie outside the 1 to 8 that SaveSettings enforces. Writing straight to the store
  // and opening a new engine shows that loading does not clamp them.
  for (int stored : {0, 20}) {
    {
      auto e = home.open();
      ASSERT_TRUE(e);
      store::Settings s = e->Settings();
      s.MaxParallel = stored;
      ASSERT_TRUE(e->Store().SaveSettings(s));
    }
    auto e = home.open();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Settings().MaxParallel, stored);
  }
}

TEST(EngineCredentials, OpenSealAndForeignKey) {
  EngineHome home;
  auto e = home.open();
  ASSERT_TRUE(e);

  // The values are given by position: SSH password, SSH key, panel key, database password. Four
  // different texts make a mix-up between fields visible.
  Credentials plain{"ssh-pass", "ssh-key", "panel-key", "db-pass"};
  auto sealed = e->SealSecrets(plain);
  ASSERT_TRUE(sealed);
  EXPECT_NE(sealed->SSHPassword, plain.SSHPassword);
  store::Server s;
  s.SSHPassEnc = sealed->SSHPassword;
  s.SSHKeyEnc = sealed->SSHKey;
  s.PanelKeyEnc = sealed->PanelKey;
  s.DBPassEnc = sealed->DBPassword;
  auto opened = e->credentials(s);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->SSHPassword, "ssh-pass");
  EXPECT_EQ(opened->SSHKey, "ssh-key");
  EXPECT_EQ(opened->PanelKey, "panel-key");
  EXPECT_EQ(opened->DBPassword, "db-pass");

  // An empty sealed field means that no credential is stored. It opens as an empty string and is
  // not an error.
  auto none = e->credentials(store::Server{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->SSHPassword.empty() && none->SSHKey.empty() && none->PanelKey.empty() && none->DBPassword.empty());

  // Sealed under another key: the first field that fails names itself.
  EngineHome other;
  // A separate home has its own key file, so what the first engine sealed cannot be opened here.
  auto e2 = other.open();
  ASSERT_TRUE(e2);
  auto foreign = e2->credentials(s);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().Text().starts_with("读取 SSH 密码失败: ")) << foreign.error().Text();
  // With the SSH fields empty, opening gets as far as the panel key, and the message names that
  // field instead.
  store::Server keyOnly;
  keyOnly.PanelKeyEnc = s.PanelKeyEnc;
  EXPECT_TRUE(e2->credentials(keyOnly).error().Text().starts_with("读取面板密钥失败: "));
}

TEST(Broker, ASubscriberThatNeverReadsLosesEventsNotThePublisher) {
  Broker b;
  // Left unread while events are published, to fill its queue.
  auto stalled = b.Subscribe();
  int woken = 0;
  // The counter is a plain int read right after publishing, so the test relies on the wake call
  // running inside Publish, on the same thread.
  auto reader = b.Subscribe([&] { ++woken; });
  std::vector<std::string> seen;
  for (int i = 0; i < 40; ++i) {
    b.Publish("e" + std::to_string(i), core::OrderedJson{{"i", i}});
    while (auto ev = reader->TryPop()) seen.push_back(ev->Type);
  }
  EXPECT_EQ(seen.size(), 40u);
  EXPECT_EQ(woken, 40);
  int kept = 0;
  std::string last;
  while (auto ev = stalled->TryPop()) {
    ++kept;
    last = ev->Type;
    // Event n carries {"i": n}, so comparing with kept - 1 shows that the kept events are in order
    // and without gaps.
    EXPECT_EQ(*ev->Data, core::DumpJson(core::OrderedJson{{"i", kept - 1}}));
  }
  // A full queue of 32 drops the newcomer, not the oldest: e0 to e31 stay and the last 8 of 40 are
  // lost. The reader lost none, because it emptied its queue after each event.
  EXPECT_EQ(kept, 32);
  EXPECT_EQ(last, "e31");

  reader->Unsubscribe();
  // The second call changes nothing; the count of 1 is the stalled subscriber.
  reader->Unsubscribe();
  EXPECT_EQ(b.SubscriberCount(), 1u);
  b.Publish("after");
  EXPECT_FALSE(reader->TryPop());
  stalled.reset();  // the last reference unsubscribes
  EXPECT_EQ(b.SubscriberCount(), 0u);
}

TEST(EngineRuns, RefusalsAndFailuresWithoutAHost) {
  EngineHome home;
  auto e = home.open();
  ASSERT_TRUE(e);
  auto missing = e->TriggerRun(999, "manual");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(store::ErrNotFound));
  EXPECT_FALSE(e->CancelRun(999));

  // A server sealed under another key fails its run with the credential's
  // message; a generic server without SSH fails without trying to connect.
  EngineHome other;
  auto e2 = other.open();
  // Sealed by the second engine, then stored as a server of the first, whose key cannot open it.
  auto sealed = e2->SealSecrets(Credentials{"x", "", "", ""});
  store::Server foreign;
  foreign.Name = "foreign";
  foreign.Kind = "generic";
  foreign.Host = "127.0.0.1";
  foreign.SSHPassEnc = sealed->SSHPassword;
  const std::int64_t foreignID = *e->Store().CreateServer(foreign);
  store::Server panelOnly;
  panelOnly.Name = "panel only";
  panelOnly.Kind = "generic";
  panelOnly.Host = "127.0.0.1";
  // A panel address alone does not help a generic server: its backup goes over SSH, and no SSH
  // credential is set here.
  panelOnly.PanelURL = "http://127.0.0.1:9";
  const std::int64_t panelOnlyID = *e->Store().CreateServer(panelOnly);

  const auto j1 = testing::addJob(*e, foreignID, "j1", {{"site", "a", "/tmp", ""}});
  const auto j2 = testing::addJob(*e, panelOnlyID, "j2", {{"site", "a", "/tmp", ""}});
  // Subscribed before the triggers, or the start events could be missed.
  auto sub = e->Broker().Subscribe();
  auto r1 = e->TriggerRun(j1, "manual");
  auto r2 = e->TriggerRun(j2, "schedule");
  ASSERT_TRUE(r1 && r2);
  // TriggerRun returns an id while the run goes on in the background, so the outcome has to be
  // waited for.
  store::Run run1 = waitFinished(*e, *r1);
  store::Run run2 = waitFinished(*e, *r2);
  EXPECT_EQ(run1.Status, "failed");
  EXPECT_TRUE(run1.Message.starts_with("读取 SSH 密码失败: ")) << run1.Message;
  EXPECT_EQ(run2.Status, "failed");
  EXPECT_EQ(run2.Message, "这台服务器需要能用的 SSH 连接（通用主机没有面板 API 可用）");
  EXPECT_EQ(run2.Trigger, "schedule");

  auto logs = e->Store().ListLogs(*r2, 0);
  ASSERT_TRUE(logs);
  // A run that fails this early leaves just two lines, its start and the error. The error repeats
  // the run's message behind a prefix.
  ASSERT_EQ(logs->size(), 2u);
  EXPECT_EQ((*logs)[0].Message, "任务「j2」开始执行");
  EXPECT_EQ((*logs)[1].Level, "error");
  EXPECT_EQ((*logs)[1].Message, "任务失败: 这台服务器需要能用的 SSH 连接（通用主机没有面板 API 可用）");

  // The outcome is also kept on the job itself, so it can be shown without looking up the run.
  auto job = e->Store().GetJob(j2);
  ASSERT_TRUE(job->LastRunAt);
  EXPECT_EQ(job->LastStatus, "failed");
  EXPECT_TRUE(e->LiveRuns().empty());

  // Each run announced its start and its end with the final status.
  std::vector<std::string> events;
  while (auto ev = sub->TryPop()) events.push_back(ev->Type + " " + (ev->Data ? *ev->Data : ""));
  // The two runs overlap, so their events may mix in either order; the check asks for presence and
  // not position. A start event has an empty status.
  EXPECT_THAT(events, ::testing::Contains("run.finished " + core::DumpJson(RunEvent{*r2, j2, "failed"}.ToJson())));
  EXPECT_THAT(events, ::testing::Contains("run.started " + core::DumpJson(RunEvent{*r1, j1, ""}.ToJson())));

  // Once stopping, nothing new starts; with nothing running Shutdown returns
  // at once.
  const auto t0 = std::chrono::steady_clock::now();
  e->Shutdown(core::Context::Background().WithTimeout(8s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  auto refused = e->TriggerRun(j1, "manual");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "应用正在停止，暂时无法启动新的备份");
}

}  // namespace
}  // namespace pelora::engine

namespace pelora::engine {
namespace {

// The hand-written progress snapshot says exactly what the records' own
// JSON says, odd names included.
TEST(LiveTable, SnapshotJSONMatchesTheRecords) {
  LiveTable live;
  // The names hold what a hand-written JSON writer gets wrong most easily: quotes, backslashes,
  // HTML characters, control bytes and a byte that is not UTF-8.
  std::vector<backup::Item> items = {
      {"site", "plain", "", "", 0},
      {"database", "引号\"和\\反斜杠<&>\n\t\b\f\x01", "", "", 1},
      {"site", std::string("bad\xff utf8"), "", "", 2},
      {"site", "plain", "", "", 3},  // same key: the later position wins
  };
  live.Add(7, 3, "任务 <1>", items);
  // Sets the two start times apart. Run 7 is added before run 5, so the order checked below comes
  // from the start and not from the id.
  std::this_thread::sleep_for(2ms);
  live.Add(5, 4, "second", {items[0]});
  live.ItemStarted(7, items[1]);
  live.ItemProgress(7, items[1], 100);
  // Items are found by kind and name, and items 0 and 3 share both. The 5 bytes therefore land on
  // item 3 while item 0 stays at 0.
  live.ItemProgress(7, items[0], 5);
  // A failed item counts as done and as failed, and its 100 bytes stay in the run's total, which
  // gives 105.
  live.ItemDone(7, items[1], "failed", "出错了 \"x\"");
  live.ItemProgress(99, items[0], 5);  // not live: passed over

  core::OrderedJson want = core::OrderedJson::array();
  for (const auto& r : live.Snapshot()) want.push_back(r.ToJson());
  // The expected text is built record by record through ToJson, so a field added there but not in
  // the hand-written form fails here.
  EXPECT_EQ(live.SnapshotJSON(), core::DumpJson(want));
  const auto runs = live.Snapshot();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].RunID, 7) << "oldest first";
  EXPECT_EQ(runs[0].Bytes, 105);
  EXPECT_EQ(runs[0].Done, 1);
  EXPECT_EQ(runs[0].Failed, 1);
  EXPECT_EQ(runs[0].Items[3].Bytes, 5) << "the later duplicate holds the key";
  EXPECT_EQ(runs[0].Items[0].Bytes, 0);
  live.Remove(7);
  live.Remove(5);
  EXPECT_FALSE(live.Any());
  // With no runs left the text is an empty array, so a reader can parse it like any other
  // snapshot.
  EXPECT_EQ(live.SnapshotJSON(), "[]");
}

}  // namespace
}  // namespace pelora::engine
