// The engine's housekeeping: the settings override file and the reset file
// dropped into the data directory, start-up clean-up and history pruning,
// the usage cache and the live-progress broadcast.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/timefmt.h"
#include "engine_fixture.h"
#include "files/files.h"

namespace pelora::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::addJob;
using testing::EngineHome;
using ::testing::HasSubstr;
using testing::LogCapture;

// History pruning counts calendar days in local time; a zone with summer
// time shows the difference from 24-hour blocks. Set before any engine
// thread exists, for the whole binary.
class BerlinTime : public ::testing::Environment {
 public:
  // The 1 lets setenv replace a zone inherited from the shell, and tzset makes the C library take
  // it up.
  void SetUp() override {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
  }
};
// GoogleTest takes ownership of the object and runs its SetUp before the first test. The pointer
// is never read; it exists so that the registration happens during static initialisation, ahead of
// main.
[[maybe_unused]] const auto* const kBerlinTime = ::testing::AddGlobalTestEnvironment(new BerlinTime);

// Gives each test its own engine on its own home directory, with a clock the test moves by hand.
// Members are destroyed in reverse order, so the engine goes first, while the counters, the home
// and the log it may still use are alive. Keep e_ last.
class Maintenance : public ::testing::Test {
 protected:
  // The clock has to be in the config before the engine opens. It reads the atomic through this,
  // so a test can move time while engine threads are asking for it.
  void SetUp() override {
    now_ = core::NowUnix();
    Config c = home_.config();
    c.Now = [this] { return now_.load(); };
    e_ = home_.open(c);
    ASSERT_TRUE(e_);
  }

  fs::path overridePath() const { return home_.dir / "settings-override"; }
  // The default 0600 is a mode the engine accepts; the test of refused files passes 0644 instead.
  void dropOverride(const std::string& content, int mode = 0600) const {
    testutil::WriteFile(overridePath(), content, mode);
    ::chmod(overridePath().c_str(), mode);  // the umask may have narrowed it
  }

  LogCapture log_;  // outlives the engine, whose threads may still log
  EngineHome home_;
  std::atomic<std::int64_t> now_{0};       // the engine's clock
  // Has no effect until a test hands it to the store with SetClock.
  std::atomic<std::int64_t> storeNow_{0};  // the store's, where a test sets it
  std::unique_ptr<Engine> e_;
};

// ---- The settings override file ----

struct OverrideCase {
  // Becomes the last part of the test's name, so it must be unique and made of letters and digits.
  const char* name;
  std::string content;
  // What ConsumeSettingsOverride should return: true when an entry was taken, false when the file
  // was handled but changed nothing.
  bool applied;
  // Edits a copy of the settings held before the file was dropped; nullptr means they must stay as
  // they are.
  std::function<void(store::Settings&)> expect;  // from the settings before
};

class OverrideRules : public Maintenance, public ::testing::WithParamInterface<OverrideCase> {};

// The expected settings start from the live ones and the case edits just its own fields, so the
// comparison also shows that no other field moved. With "history_days=30" and "verify=false", for
// instance, HistoryDays becomes 30 and Verify must keep its value.
TEST_P(OverrideRules, AppliesWhatTheRulesAcceptAndDeletesTheFile) {
  const OverrideCase& c = GetParam();
  store::Settings want = e_->Settings();
  if (c.expect) c.expect(want);
  dropOverride(c.content);

  auto applied = EngineInternals::ConsumeSettingsOverride(*e_, home_.dir.str());
  ASSERT_TRUE(applied) << applied.error().Text();
  // A file with nothing usable in it is still a success: the result holds false, not an error, and
  // the file is deleted all the same.
  EXPECT_EQ(*applied, c.applied);
  EXPECT_EQ(e_->Settings(), want);
  EXPECT_FALSE(fs::exists(overridePath()));
  if (c.applied) {
    // Read back from the store, since the engine's own copy could be right without having been
    // saved.
    auto stored = e_->Store().LoadSettings(store::Settings{});
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, want) << "the applied settings are stored";
  }
}

// The number is the length of the whole line, not of this value: "site_root=" takes 10 bytes,
// which leaves 65525 for the path.
const std::string kLong65535(65535 - std::string("site_root=").size(), 'a');

// Parallelism is clamped into 1 to 8 rather than refused: 50 gives 8, -3 gives 1, and 9999999999,
// too big for a 32-bit int, still gives 8. History days are not clamped: 0 is taken, -5 is
// skipped. Keys match by exact case, blanks around key and value are dropped, and a value must be
// a whole number to its last character, so "30d" and "1 2" are skipped.
INSTANTIATE_TEST_SUITE_P(
    Cases, OverrideRules,
    ::testing::Values(
        OverrideCase{"CommentHistoryAndVerify", "# from the app center\nhistory_days=30\nverify=false\n", true,
                     [](store::Settings& s) { s.HistoryDays = 30; }},
        OverrideCase{"ParallelClampedHigh", "max_parallel=50", true, [](store::Settings& s) { s.MaxParallel = 8; }},
        OverrideCase{"ParallelClampedLow", "max_parallel=-3\n", true, [](store::Settings& s) { s.MaxParallel = 1; }},
        OverrideCase{"ParallelBeyondIntStillClamps", "max_parallel=+9999999999\n", true,
                     [](store::Settings& s) { s.MaxParallel = 8; }},
        OverrideCase{"BlanksTrimmedLaterLineWins", "  site_root =  /srv/a \n\n\tsite_root=/srv/www\t\n", true,
                     [](store::Settings& s) { s.SiteRoot = "/srv/www"; }},
        OverrideCase{"FirstEqualsSplits", "webhook_url = https://hook.example/x?a=b&c=d\n", true,
                     [](store::Settings& s) { s.WebhookURL = "https://hook.example/x?a=b&c=d"; }},
        OverrideCase{"CRLFAndNoFinalBreak", "history_days=7\r\nsite_root=/w\r", true,
                     [](store::Settings& s) {
                       // The carriage return counts as a blank at the end of the value. Left in
                       // place, "7\r" would not be a whole number and the path would end in an
                       // invisible character.
                       s.HistoryDays = 7;
                       s.SiteRoot = "/w";
                     }},
        OverrideCase{"ZeroHistoryIsAccepted", "history_days=0", true, [](store::Settings& s) { s.HistoryDays = 0; }},
        OverrideCase{"LineOfExactlyTheLimit", "site_root=" + kLong65535 + "\n", true,
                     [](store::Settings& s) { s.SiteRoot = kLong65535; }},
        OverrideCase{"NegativeHistorySkipped", "history_days=-5\n", false, nullptr},
        OverrideCase{"NotWholeNumbersSkipped", "history_days=30d\nmax_parallel=2.5\nhistory_days= 1 2\n", false,
                     nullptr},
        OverrideCase{"NoEqualsOrEmptyValueSkipped", "history_days\nhistory_days=\n=5\n   # history_days=1\n", false,
                     nullptr},
        OverrideCase{"OtherKeysIgnored", "verify=0\nretain_days=3\nHISTORY_DAYS=4\n", false, nullptr},
        OverrideCase{"EmptyFile", "", false, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Kept out of the table because the folder's path depends on the home directory, known only once
// the fixture exists.
TEST_F(Maintenance, AcceptedBackupFolderIsApplied) {
  const std::string other = (home_.dir / "other-backups").string();
  dropOverride("dest_root=" + other + "\n");
  auto applied = EngineInternals::ConsumeSettingsOverride(*e_, home_.dir.str());
  ASSERT_TRUE(applied) << applied.error().Text();
  EXPECT_TRUE(*applied);
  EXPECT_EQ(e_->DestRoot(), other);
}

// A refused folder is treated like a skipped entry: the call succeeds with false and the file
// goes, and just the log tells why. A file refused as a whole gives an error instead.
TEST_F(Maintenance, RefusedBackupFolderIsLoggedAndNothingApplied) {
  const store::Settings before = e_->Settings();
  dropOverride("dest_root=/etc\n");
  auto applied = EngineInternals::ConsumeSettingsOverride(*e_, home_.dir.str());
  ASSERT_TRUE(applied) << applied.error().Text();
  EXPECT_FALSE(*applied);
  EXPECT_EQ(e_->Settings(), before);
  EXPECT_FALSE(fs::exists(overridePath()));
  EXPECT_THAT(log_.all(), HasSubstr("忽略来自应用中心的备份目录 \"/etc\": 这个目录不适合作为备份目录"));
}

// Here the call fails and the file is gone nevertheless, so the next pass does not meet it again.
// Each file that carries content would set history_days to 1, which the final comparison would
// show.
TEST_F(Maintenance, UnsafeOverrideFilesAreDeletedUnread) {
  const store::Settings before = e_->Settings();

  dropOverride("history_days=1\n", 0644);
  // This caller turns the error into a log line; the direct calls further down check the bare
  // error text.
  EngineInternals::applyDroppedFiles(*e_);
  EXPECT_FALSE(fs::exists(overridePath()));
  EXPECT_THAT(log_.all(), HasSubstr("应用中心设置更新失败: 设置覆盖文件权限不安全（0644），已删除\n"));

  // A link is judged as itself: removed, and what it points to is neither
  // read nor touched.
  const fs::path target = home_.dir / "elsewhere";
  testutil::WriteFile(target, "history_days=1\n", 0600);
  ::chmod(target.c_str(), 0600);
  // The target has an accepted mode and a valid entry, so code that followed the link would find
  // nothing to object to and would apply it.
  fs::create_symlink(target, overridePath());
  auto applied = EngineInternals::ConsumeSettingsOverride(*e_, home_.dir.str());
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().Text(), "设置覆盖文件不是普通文件，已删除");
  // Asks about the link itself; exists() would follow it and answer for the target.
  EXPECT_FALSE(fs::is_symlink(overridePath()));
  EXPECT_EQ(testutil::ReadFile(target), "history_days=1\n");

  // A FIFO must neither hang the loop nor stay.
  ASSERT_EQ(::mkfifo(overridePath().c_str(), 0600), 0);
  // A plain blocking open of a FIFO for reading waits for a writer, and none ever comes here.
  applied = EngineInternals::ConsumeSettingsOverride(*e_, home_.dir.str());
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().Text(), "设置覆盖文件不是普通文件，已删除");
  EXPECT_FALSE(fs::exists(fs::symlink_status(overridePath())));

  EXPECT_EQ(e_->Settings(), before);
}

TEST_F(Maintenance, OverlongLineKeepsTheFileAndFailsEveryTime) {
  const store::Settings before = e_->Settings();
  // Valid entries before the long line are not applied either.
  dropOverride("history_days=3\nsite_root=" + std::string(65536, 'a') + "\nmax_parallel=4\n");
  // The second round shows that the first left the file in place and that the error comes again.
  for (int tick = 0; tick < 2; ++tick) {
    auto applied = EngineInternals::ConsumeSettingsOverride(*e_, home_.dir.str());
    ASSERT_FALSE(applied);
    EXPECT_THAT(applied.error().Text(), HasSubstr("解析设置覆盖文件失败: 第 2 行"));
    EXPECT_TRUE(fs::exists(overridePath()));
  }
  EXPECT_EQ(e_->Settings(), before);

  // The same at the end of a file without a final line break.
  dropOverride(std::string(65536, '#'));
  // One byte over the limit. Being a comment does not exempt a line, so the length is judged
  // before the content.
  EXPECT_FALSE(EngineInternals::ConsumeSettingsOverride(*e_, home_.dir.str()));
  EXPECT_TRUE(fs::exists(overridePath()));
}

// Both files are dropped after the start, so a periodic pass of the loop has to find them.
TEST_F(Maintenance, TheLoopAppliesDroppedFilesWithinSeconds) {
  ASSERT_TRUE(e_->Auth().SetPassword("first-password"));
  e_->StartMaintenance();

  testutil::WriteFile(home_.dir / "reset-password", "second-password\n", 0600);
  ::chmod((home_.dir / "reset-password").c_str(), 0600);
  dropOverride("# comment\nhistory_days=30\nverify=false\n");

  // Just this line is waited for. The password line is checked right after it without a wait, so
  // the loop must handle the password file before the settings.
  EXPECT_TRUE(log_.waitFor("已应用来自应用中心的备份设置", 4500ms)) << log_.all();
  EXPECT_THAT(log_.all(), HasSubstr("已应用来自应用中心的新访问密码，所有登录会话已失效"));
  EXPECT_EQ(e_->Settings().HistoryDays, 30);
  // The file said verify=false; that key is ignored, so checking stays on.
  EXPECT_TRUE(e_->Settings().Verify);
  EXPECT_FALSE(fs::exists(overridePath()));
  // The line break at the end of the file is not part of the password.
  EXPECT_TRUE(e_->Auth().Login("test", "second-password"));
}

// ---- Start-up clean-up and history ----

TEST_F(Maintenance, StartClearsPartialsAndPrunesHistoryByCalendarDays) {
  // Three levels below the backup folder, so the clean-up has to descend to find the partial file.
  const fs::path folder = fs::path(e_->DestRoot()) / "srv" / "job" / "site";
  fs::create_directories(folder);
  testutil::WriteFile(folder / ".partial-123.tmp", "half");
  testutil::WriteFile(folder / "site_20240101.tar.gz", "whole");

  // 12:00 on 2024-04-15 in Berlin (summer time); ninety calendar days back
  // is 12:00 on 2024-01-16 (winter time), 90 days minus one hour earlier.
  const std::int64_t now = 1713175200;
  // now - cutoff is 7772400 s, while 90 × 86400 is 7776000 s. A cutoff of plain 24-hour blocks
  // would lie 3600 s earlier, and a run 1800 s before the calendar cutoff falls between the two.
  const std::int64_t cutoff = 1705402800;
  now_ = now;

  const std::int64_t jobID = addJob(*e_, testing::addPlainServer(*e_), "job", {});
  // Set before any engine thread runs; the counter outlives the engine.
  e_->Store().SetClock([this] { return storeNow_.load(); });
  // Stores a run that started at the given time. The store's clock is set first because StartRun
  // takes no time of its own; without finish the run stays in the running state.
  auto run = [&](std::int64_t at, bool finish) {
    storeNow_ = at;
    auto id = e_->Store().StartRun(jobID, "manual");
    EXPECT_TRUE(id);
    if (finish) {
      EXPECT_TRUE(e_->Store().FinishRun(*id, "success", "ok", 0, 0, 0));
    }
    return *id;
  };
  // Deleted by the calendar cutoff, kept by a cutoff of 90 × 24 hours.
  const std::int64_t old = run(cutoff - 1800, true);
  const std::int64_t recent = run(cutoff + 600, true);
  // A whole day before the cutoff, so old enough under either way of counting; only its state can
  // keep it.
  const std::int64_t oldRunning = run(cutoff - 86400, false);
  storeNow_ = now;
  auto exists = [&](std::int64_t id) { return e_->Store().GetRun(id).has_value(); };

  // Zero days means history is kept without limit, so the explicit prune must leave even the run
  // past the cutoff.
  store::Settings forever = e_->Settings();
  forever.HistoryDays = 0;
  ASSERT_TRUE(e_->SaveSettings(forever));
  EngineInternals::pruneHistory(*e_);
  EXPECT_TRUE(exists(old) && exists(recent) && exists(oldRunning));

  // The listings of archives that are gone are forgotten with the history.
  store::ArchiveListing kept, gone;
  // This archive was written above; the other path never existed on disk.
  kept.Path = (folder / "site_20240101.tar.gz").string();
  gone.Path = (folder / "pruned_20230101.tar.gz").string();
  ASSERT_TRUE(e_->Store().PutArchiveListing(kept));
  ASSERT_TRUE(e_->Store().PutArchiveListing(gone));

  store::Settings ninety = e_->Settings();
  ninety.HistoryDays = 90;
  ASSERT_TRUE(e_->SaveSettings(ninety));
  // The checks follow without a wait, so StartMaintenance must finish clean-up and pruning before
  // it returns.
  e_->StartMaintenance();
  EXPECT_FALSE(exists(old));
  EXPECT_TRUE(exists(recent));
  EXPECT_TRUE(exists(oldRunning)) << "a running run is never pruned";
  EXPECT_THAT(log_.all(), HasSubstr("已清理 1 条超过 90 天的运行记录\n"));

  EXPECT_EQ(*e_->Store().ArchiveListingPaths(), std::vector<std::string>{kept.Path});

  EXPECT_FALSE(fs::exists(folder / ".partial-123.tmp"));
  EXPECT_TRUE(fs::exists(folder / "site_20240101.tar.gz"));
  EXPECT_THAT(log_.all(), HasSubstr("已清理 1 个未完成的传输文件\n"));
}

// ---- Usage cache ----

TEST_F(Maintenance, UsageIsCachedRefreshedInTheBackgroundAndInvalidated) {
  const fs::path root = e_->DestRoot();
  fs::create_directories(root / "site");
  testutil::WriteFile(root / "site" / "a.tar.gz", std::string(100, 'a'));
  // Nothing is cached yet, so this call has to count the folder itself.
  files::Usage u = e_->Usage();
  EXPECT_EQ(u.Files, 1);
  EXPECT_EQ(u.Bytes, 100);

  // Within 30 s the cached figure stands, however the folder changed.
  testutil::WriteFile(root / "site" / "b.tar.gz", std::string(50, 'b'));
  // Exactly 30 s still counts as fresh; 31 s is the first age that does not.
  now_ += 30;
  EXPECT_EQ(e_->Usage().Files, 1);

  // Older: the old figure comes back at once, a refresh follows.
  now_ += 1;
  EXPECT_EQ(e_->Usage().Files, 1);
  // The deadline uses the real clock because now_ stands still. That also keeps the refreshed
  // figure fresh while it is polled.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (e_->Usage().Files != 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  u = e_->Usage();
  EXPECT_EQ(u.Files, 2);
  EXPECT_EQ(u.Bytes, 150);

  // After an invalidation (a run ended) the next call computes afresh.
  testutil::WriteFile(root / "db.sql.gz", std::string(10, 'c'));
  // The clock has not moved, so age cannot be what brings the new figure.
  e_->InvalidateUsage();
  u = e_->Usage();
  EXPECT_EQ(u.Files, 3);
  // Top lists the entries directly under the backup folder: "site" counts as one with its 150
  // bytes, ahead of the 10-byte file.
  ASSERT_EQ(u.Top.size(), 2u);
  EXPECT_EQ(u.Top[0].Name, "site");
  EXPECT_EQ(u.Top[1].Name, "db.sql.gz");

  // So does a change of folder.
  const fs::path other = home_.dir / "other";
  fs::create_directories(other);
  store::Settings s = e_->Settings();
  s.DestRoot = other.string();
  ASSERT_TRUE(e_->SaveSettings(s));
  EXPECT_EQ(e_->Usage().Files, 0);
}

// ---- Live progress ----

// The "progress" events that arrive within `d`.
std::vector<Event> progressWithin(Subscription& sub, std::chrono::milliseconds d) {
  // The end is fixed at the start and the remaining time is worked out anew after each event.
  // Events of other types are dropped and cannot stretch the window.
  std::vector<Event> out;
  const auto until = std::chrono::steady_clock::now() + d;
  for (auto left = d; left > 0ms;
       left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())) {
    if (auto ev = sub.PopFor(left); ev && ev->Type == "progress") out.push_back(*ev);
  }
  return out;
}

TEST_F(Maintenance, ProgressIsPublishedEverySecondWhileARunIsLive) {
  // Subscribed before the loop starts, so no early event can slip by.
  auto sub = e_->Broker().Subscribe();
  e_->StartMaintenance();
  EXPECT_TRUE(progressWithin(*sub, 2200ms).empty()) << "nothing is live";

  // The run must stay live through the whole window below, so it is pointed at a port that does
  // not carry the SSH conversation forward.
  testutil::SilentPort port;
  store::Server server;
  server.Name = "silent";
  server.Kind = "generic";
  server.Host = "127.0.0.1";
  server.SSHPort = port.port();
  server.SSHUser = "nobody";
  server.Mode = "ssh";
  Credentials plain;
  plain.SSHPassword = "unused";
  // The server record takes the password in sealed form, so it goes through the engine first.
  auto sealed = e_->SealSecrets(plain);
  ASSERT_TRUE(sealed);
  server.SSHPassEnc = sealed->SSHPassword;
  auto serverID = e_->Store().CreateServer(server);
  ASSERT_TRUE(serverID);
  const std::int64_t jobID = addJob(*e_, *serverID, "live", {store::Target{"site", "www", "/srv/www", ""}});
  auto runID = e_->TriggerRun(jobID, "manual");
  ASSERT_TRUE(runID) << runID.error().Text();

  // Depending on where the window falls between ticks it holds two or three: ticks at 0.1, 1.1 and
  // 2.1 s make three, ticks at 0.9 and 1.9 s make two.
  const std::vector<Event> live = progressWithin(*sub, 2600ms);
  EXPECT_GE(live.size(), 2u);
  EXPECT_LE(live.size(), 3u);
  for (const Event& ev : live) {
    ASSERT_TRUE(ev.Data);
    auto data = core::ParseJson(*ev.Data);
    ASSERT_TRUE(data);
    ASSERT_TRUE(data->is_array());
    // The payload is an array with an entry for each live run, and one run is live here.
    ASSERT_EQ(data->size(), 1u);
    EXPECT_EQ((*data)[0]["runId"], *runID);
    EXPECT_EQ((*data)[0]["jobName"], "live");
  }

  // Takes the job's id, not the run's.
  ASSERT_TRUE(e_->CancelRun(jobID));
  // Cancelling does not wait for the run to wind down, so its end is polled for before silence is
  // expected.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!e_->RunningJobs().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(e_->RunningJobs().empty());
  progressWithin(*sub, 1100ms);  // one tick may have been under way
  EXPECT_TRUE(progressWithin(*sub, 2200ms).empty()) << "the run has ended";
}

}  // namespace
}  // namespace pelora::engine
