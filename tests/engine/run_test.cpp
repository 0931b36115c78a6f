// Whole job runs through the engine against the real sshd peer: a generic
// Linux host, a BT-style host whose panel files the test plants, and the
// panel API path against a stand-in panel. Outcomes, history, live progress,
// events, cancellation, shutdown and the global transfer limit.
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "../backup/fake_panel.h"
#include "../backup/helpers.h"
#include "backup/verify.h"
#include "bt/ssh.h"
#include "engine_fixture.h"

namespace pelora::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::addJob;
using testing::addPeerServer;
using testing::EngineHome;
using ::testing::HasSubstr;
using testing::PublicDir;

// Runs a local shell command; fails the test when it fails.
void sh(const std::string& cmd) {
  const int rc = std::system(("bash -o pipefail -c " + bt::ShellQuote(cmd)).c_str());
  ASSERT_EQ(rc, 0) << cmd;
}

store::Run waitFinished(Engine& e, std::int64_t runID, std::chrono::seconds limit = 120s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto r = e.Store().GetRun(runID);
    // The job leaves the running table just after its run is recorded; a
    // test that triggers it again waits for that too.
    if (r && r->Status != store::kRunRunning && !e.RunningJobs().contains(r->JobID)) return *r;
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << "run " << runID << " did not finish";
      return r ? *r : store::Run{};
    }
    std::this_thread::sleep_for(10ms);
  }
}

// Waits until the run's first object is transferring.
bool waitTransferring(Engine& e, std::int64_t runID) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    auto live = e.LiveRun(runID);
    if (live && !live->Items.empty() && live->Items[0].Status == "running" && live->Items[0].Bytes > 0) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

std::vector<std::string> logLines(Engine& e, std::int64_t runID) {
  std::vector<std::string> out;
  const auto lines = e.Store().ListLogs(runID, 0);
  for (const auto& l : *lines) out.push_back(l.Level + " " + l.Message);
  return out;
}

class EngineRun : public ::testing::Test {
 protected:
  void SetUp() override {
    PELORA_REQUIRE_PEER("PELORA_TEST_SSH_PORT");
    e_ = home_.open();
    ASSERT_TRUE(e_);
  }

  // A site folder of a few small files.
  std::string site(const std::string& name) {
    fs::path d = src_.path() / name;
    fs::create_directories(d / "sub");
    testutil::WriteFile(d / "index.html", "<h1>" + name + "</h1>");
    testutil::WriteFile(d / "sub/data.txt", std::string(10000, 'x'));
    sh("chmod -R a+rX '" + d.string() + "'");
    return d.string();
  }

  // A site folder holding a sparse file: reading it costs no disk but takes
  // seconds to stream, long enough to catch a transfer in flight.
  std::string slowSite(const std::string& name, const std::string& size = "8G") {
    fs::path d = src_.path() / name;
    fs::create_directories(d);
    sh("truncate -s " + size + " '" + (d / "big.bin").string() + "' && chmod -R a+rX '" + d.string() + "'");
    return d.string();
  }

  EngineHome home_;
  PublicDir src_;
  std::unique_ptr<Engine> e_;
};

TEST_F(EngineRun, GenericHostEndToEnd) {
  const std::int64_t sid = addPeerServer(*e_, "generic", "Web 01");
  const std::string www = site("www");
  const fs::path dbFile = src_.path() / "app.db";
  sh("sqlite3 '" + dbFile.string() + "' 'CREATE TABLE t (x); INSERT INTO t VALUES (42);' && chmod a+r '" +
     dbFile.string() + "'");
  store::Job job;
  const std::int64_t jid =
      addJob(*e_, sid, "Nightly", {{"site", "www", www, ""}, {"database", "app", dbFile, "sqlite"}});
  job = *e_->Store().GetJob(jid);
  job.DestSubdir = "Daily / Web";
  ASSERT_TRUE(e_->Store().UpdateJob(job));

  auto sub = e_->Broker().Subscribe();
  std::atomic<bool> done{false};
  std::atomic<int> sawLive{0};
  std::optional<std::int64_t> finishedStatusOK;
  auto run = e_->TriggerRun(jid, "manual");
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(e_->RunningJobs(), std::set<std::int64_t>{jid});
  // "run.finished" comes after the history holds the final record.
  for (;;) {
    auto ev = sub->PopFor(60s);
    ASSERT_TRUE(ev) << "no run.finished";
    if (ev->Type != "run.finished") continue;
    auto r = e_->Store().GetRun(*run);
    EXPECT_EQ(r->Status, "success");
    EXPECT_FALSE(e_->LiveRun(*run)) << "live state gone before run.finished";
    break;
  }
  store::Run r = waitFinished(*e_, *run);
  EXPECT_EQ(r.Status, "success") << r.Message;
  EXPECT_EQ(r.Message, "成功 2 项");
  EXPECT_EQ(r.OKCount, 2);
  EXPECT_GT(r.Bytes, 0);

  auto items = *e_->Store().ListRunItems(*run);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Name, "www");
  EXPECT_EQ(items[0].Position, 0);
  EXPECT_EQ(items[1].Name, "app");
  EXPECT_EQ(items[1].Position, 1);
  const fs::path jobDir = fs::path(home_.config().DefaultDestRoot) / "Daily - Web" / "Web 01" / "Nightly";
  for (const auto& it : items) {
    EXPECT_EQ(it.Status, "ok") << it.Error;
    EXPECT_TRUE(it.File.starts_with(jobDir.string())) << it.File;
    auto v = backup::VerifyFull(core::Context::Background(), it.File, it.Kind);
    EXPECT_TRUE(v.status) << it.File << ": " << (v.status ? "" : v.status.error().Text());
  }
  EXPECT_THAT(logLines(*e_, *run), ::testing::Contains(::testing::StartsWith("info 通过 SSH 执行备份（")));
  EXPECT_THAT(logLines(*e_, *run), ::testing::Contains("info 任务完成: 成功 2 项"));

  // The first contact pinned the host key; the job remembers its last run.
  EXPECT_TRUE(e_->Store().GetServer(sid)->SSHHostKey.starts_with("SHA256:"));
  EXPECT_EQ(e_->Store().GetJob(jid)->LastStatus, "success");
  EXPECT_TRUE(e_->RunningJobs().empty());
}

TEST_F(EngineRun, PartialAndAllFailed) {
  const std::int64_t sid = addPeerServer(*e_, "generic");
  const std::string a = site("a"), b = site("b");
  const std::string gone = (src_.path() / "gone").string();
  const auto partial =
      addJob(*e_, sid, "partial", {{"site", "a", a, ""}, {"site", "gone", gone, ""}, {"site", "b", b, ""}});
  const auto allFail = addJob(*e_, sid, "all fail", {{"site", "gone", gone, ""}});

  auto r1 = e_->TriggerRun(partial, "manual");
  auto r2 = e_->TriggerRun(allFail, "manual");
  ASSERT_TRUE(r1 && r2);
  store::Run p = waitFinished(*e_, *r1);
  store::Run f = waitFinished(*e_, *r2);
  EXPECT_EQ(p.Status, "partial");
  EXPECT_TRUE(p.Message.starts_with("成功 2 项，失败 1 项；site gone: ")) << p.Message;
  EXPECT_EQ(p.OKCount, 2);
  EXPECT_EQ(p.FailCount, 1);
  EXPECT_THAT(logLines(*e_, *r1), ::testing::Contains("warn 任务部分完成: " + p.Message));
  EXPECT_EQ(f.Status, "failed");
  EXPECT_EQ(f.Message, "全部 1 个对象备份失败");
  auto items = *e_->Store().ListRunItems(*r1);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[1].Status, "failed");
  EXPECT_FALSE(items[1].Error.empty());
}

TEST_F(EngineRun, TwoTriggersOneRunThenCancel) {
  const std::int64_t sid = addPeerServer(*e_, "generic");
  const auto jid = addJob(*e_, sid, "slow", {{"site", "big", slowSite("big"), ""}});

  // Two triggers at the same moment: one run, one refusal.
  std::atomic<int> ok{0}, busy{0};
  {
    std::vector<std::jthread> ts;
    for (int i = 0; i < 2; ++i) {
      ts.emplace_back([&] {
        auto r = e_->TriggerRun(jid, "manual");
        if (r)
          ++ok;
        else if (r.error().Is(ErrAlreadyRunning))
          ++busy;
      });
    }
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(busy, 1);
  const std::int64_t runID = e_->Store().ListRunsFiltered(jid, {}, 5)->front().ID;
  ASSERT_TRUE(waitTransferring(*e_, runID));

  auto live = e_->LiveRuns();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].JobName, "slow");
  EXPECT_EQ(live[0].Total, 1);
  EXPECT_GT(live[0].Bytes, 0);
  const auto json = live[0].ToJson();
  EXPECT_EQ(json["items"][0]["status"], "running");
  EXPECT_TRUE(json["items"][0].contains("startedAt"));

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(e_->CancelRun(jid));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms) << "CancelRun does not wait";
  store::Run r = waitFinished(*e_, runID, 20s);
  EXPECT_EQ(r.Status, "canceled");
  EXPECT_TRUE(r.Message.starts_with("已手动停止：成功 0 项，")) << r.Message;
  EXPECT_THAT(logLines(*e_, runID), ::testing::Contains("warn 任务已停止: " + r.Message));
  // The job leaves the running table just after its record is final.
  while (!e_->RunningJobs().empty()) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(e_->CancelRun(jid));
  // Nothing of the interrupted transfer is left in the job's folder.
  for (const auto& f : fs::recursive_directory_iterator(home_.config().DefaultDestRoot)) {
    EXPECT_FALSE(f.is_regular_file()) << f.path();
  }
}

TEST_F(EngineRun, ShutdownCancelsAtTheDeadline) {
  const std::int64_t sid = addPeerServer(*e_, "generic");
  const auto jid = addJob(*e_, sid, "slow", {{"site", "big", slowSite("big"), ""}});
  auto run = e_->TriggerRun(jid, "schedule");
  ASSERT_TRUE(run);
  ASSERT_TRUE(waitTransferring(*e_, *run));
  const auto t0 = std::chrono::steady_clock::now();
  e_->Shutdown(core::Context::Background().WithTimeout(1s));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3100ms);
  // Recorded before Shutdown returned, so closing the database next cannot
  // leave the run "running".
  store::Run r = *e_->Store().GetRun(*run);
  EXPECT_EQ(r.Status, "canceled");
  EXPECT_EQ(r.Message, "应用停止，任务中断");
}

TEST_F(EngineRun, ServerRemovingCancelsItsRuns) {
  const std::int64_t sid = addPeerServer(*e_, "generic");
  const auto jid = addJob(*e_, sid, "slow", {{"site", "big", slowSite("big"), ""}});
  auto run = e_->TriggerRun(jid, "manual");
  ASSERT_TRUE(run);
  ASSERT_TRUE(waitTransferring(*e_, *run));
  e_->ServerRemoving(sid);
  EXPECT_EQ(waitFinished(*e_, *run, 20s).Status, "canceled");
}

// With MaxParallel 2, three runs at once never move more than two objects at
// the same time in the whole service.
TEST_F(EngineRun, TransferSlotsBoundAllRuns) {
  store::Settings s = e_->Settings();
  s.MaxParallel = 2;
  s.Verify = false;
  ASSERT_TRUE(e_->SaveSettings(s));
  const std::int64_t sid = addPeerServer(*e_, "generic");
  std::vector<std::int64_t> jobs;
  for (int j = 0; j < 3; ++j) {
    const std::string n = "j" + std::to_string(j);
    jobs.push_back(addJob(
        *e_, sid, n, {{"site", "a", slowSite(n + "a", "120M"), ""}, {"site", "b", slowSite(n + "b", "120M"), ""}}));
  }
  std::vector<std::int64_t> runs;
  for (auto j : jobs) runs.push_back(*e_->TriggerRun(j, "manual"));
  int most = 0;
  while (!e_->RunningJobs().empty()) {
    int running = 0;
    for (const auto& lr : e_->LiveRuns()) {
      for (const auto& it : lr.Items) running += it.Status == "running";
    }
    most = std::max(most, running);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(most, 2);
  for (auto r : runs) EXPECT_EQ(e_->Store().GetRun(r)->Status, "success");
}

// A BT panel host over SSH: site folders come from the panel's own records,
// which the test plants where the test login can read them.
TEST_F(EngineRun, PanelHostOverSSH) {
  PublicDir panelRoot;
  Config c = home_.config();
  c.PanelDataPrefix = panelRoot.str();
  e_.reset();
  e_ = home_.open(c);
  ASSERT_TRUE(e_);
  const fs::path data = panelRoot.path() / "www/server/panel/data";
  fs::create_directories(data / "db");
  const std::string www = site("shop.example");
  sh("sqlite3 '" + (data / "db/site.db").string() +
     "' \"CREATE TABLE sites (id INTEGER, name TEXT, path TEXT); INSERT INTO sites VALUES (1, 'shop.example', '" + www +
     "');\"");
  sh("sqlite3 '" + (data / "default.db").string() +
     "' \"CREATE TABLE config (mysql_root TEXT); INSERT INTO config VALUES ('admin');\"");
  sh("chmod -R a+rX '" + panelRoot.str() + "'");

  const std::int64_t sid = addPeerServer(*e_, "bt");
  // The target has no path: the panel's record says where the site lives.
  const auto jid = addJob(*e_, sid, "bt", {{"site", "shop.example", "", ""}});
  auto run = e_->TriggerRun(jid, "manual");
  ASSERT_TRUE(run);
  store::Run r = waitFinished(*e_, *run);
  EXPECT_EQ(r.Status, "success") << r.Message;
  const auto lines = logLines(*e_, *run);
  EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith("warn 没有可用的 MySQL root 密码：")));
  auto items = *e_->Store().ListRunItems(*run);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(backup::VerifyFull(core::Context::Background(), items[0].File, "site").status);
}

// A BT host whose SSH login fails falls back to the panel's API.
TEST_F(EngineRun, PanelAPIWhenSSHFails) {
  testutil::TempDir t;
  fs::create_directories(t.path() / "site");
  testutil::WriteFile(t.path() / "site/index.html", "hello");
  sh("tar -C '" + t.str() + "' -czf '" + (t.path() / "a.tar.gz").string() + "' site");
  const std::string archive = testutil::ReadFile(t.path() / "a.tar.gz");
  backup::testing::FakePanel panel({
      {"/data?action=getData&table=sites", 200,
       R"({"data":[{"id":12,"name":"example.com","path":"/www/wwwroot/example.com"}]})"},
      {"/data?action=getData&table=databases", 200, R"({"data":[]})"},
      {"/site?action=ToBackup", 200, R"({"status":true})"},
      {"/files?action=GetDir", 200, R"({"FILES":["web_example.com_20240101_000000.tar.gz;10;1700000000;x"]})"},
      {"/download?", 200, archive},
  });
  store::Server s;
  s.Name = "bt";
  s.Kind = "bt";
  s.Host = "127.0.0.1";
  s.SSHPort = 1;  // nothing listens there
  s.Mode = "ssh";
  s.PanelURL = panel.Address();
  auto sealed = e_->SealSecrets(Credentials{"pw", "", "key", ""});
  s.SSHPassEnc = sealed->SSHPassword;
  s.PanelKeyEnc = sealed->PanelKey;
  const std::int64_t sid = *e_->Store().CreateServer(s);
  const auto jid = addJob(*e_, sid, "api", {{"site", "example.com", "", ""}});
  auto run = e_->TriggerRun(jid, "manual");
  ASSERT_TRUE(run);
  store::Run r = waitFinished(*e_, *run);
  EXPECT_EQ(r.Status, "success") << r.Message;
  const auto lines = logLines(*e_, *run);
  EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith("warn SSH 连接失败（")));
  EXPECT_THAT(lines, ::testing::Contains("info 通过面板 API 执行备份"));
  auto items = *e_->Store().ListRunItems(*run);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].File.ends_with("web_example.com_20240101_000000.tar.gz")) << items[0].File;
}

// The connection dies in the middle of a transfer: that object fails, and the
// next run dials afresh and succeeds.
TEST_F(EngineRun, DroppedConnectionFailsTheObjectAndTheNextRunRedials) {
  const std::int64_t sid = addPeerServer(*e_, "generic");
  const auto slow = addJob(*e_, sid, "slow", {{"site", "big", slowSite("big"), ""}});
  const auto quick = addJob(*e_, sid, "quick", {{"site", "www", site("www"), ""}});
  auto run = e_->TriggerRun(slow, "manual");
  ASSERT_TRUE(run);
  ASSERT_TRUE(waitTransferring(*e_, *run));
  // Kill the sshd process that serves this engine's connection (and only
  // it): it is the one whose peer is a local port of this process.
  const std::string port = *testutil::PeerEnv("PELORA_TEST_SSH_PORT");
  sh("ours=$(ss -Htnp state established '( dport = :" + port + " )' | grep 'pid=" + std::to_string(::getpid()) +
     ",' | awk '{print $3}' | sed 's/.*://'); test -n \"$ours\"; for p in $ours; do "
     "ss -Htnp state established \"( sport = :" +
     port +
     " and dport = :$p )\" | grep -o 'pid=[0-9]*' | "
     "cut -d= -f2 | sort -u | xargs -r kill -9; done");
  store::Run r = waitFinished(*e_, *run, 30s);
  EXPECT_EQ(r.Status, "failed") << r.Message;
  auto next = e_->TriggerRun(quick, "manual");
  ASSERT_TRUE(next);
  store::Run n = waitFinished(*e_, *next);
  EXPECT_EQ(n.Status, "success") << n.Message;
}

// A backup folder on a nearly full volume: the run fails before any
// transfer with the free-space message (a volume filling up mid-transfer is
// the pipeline's own test), nothing is left on the volume, and the engine
// goes on running jobs.
TEST_F(EngineRun, FullVolumeFailsTheRunAndLeavesNothing) {
  backup::testing::Tmpfs vol("2m");
  if (!vol.ok()) GTEST_SKIP() << "needs root to mount a tmpfs";
  store::Settings s = e_->Settings();
  s.DestRoot = vol.mnt() + "/backups";  // the mount point itself is not a backup folder
  ASSERT_TRUE(e_->SaveSettings(s));
  const std::int64_t sid = addPeerServer(*e_, "generic");
  const auto jid = addJob(*e_, sid, "full", {{"site", "www", site("www"), ""}});
  auto run = e_->TriggerRun(jid, "manual");
  ASSERT_TRUE(run);
  store::Run r = waitFinished(*e_, *run);
  EXPECT_EQ(r.Status, "failed");
  EXPECT_TRUE(r.Message.starts_with("备份盘剩余空间不足")) << r.Message;
  for (const auto& f : fs::recursive_directory_iterator(vol.mnt())) {
    EXPECT_FALSE(f.is_regular_file()) << f.path();
  }
  s.DestRoot = home_.config().DefaultDestRoot;
  ASSERT_TRUE(e_->SaveSettings(s));
  auto next = e_->TriggerRun(jid, "manual");
  ASSERT_TRUE(next);
  EXPECT_EQ(waitFinished(*e_, *next).Status, "success");
}

}  // namespace
}  // namespace pelora::engine
