/*
 * Exercises the store against real SQLite files: opening and migrating, settings, servers, jobs,
 * run history, totals and archive listings. Most tests share a fixture that opens the store on a
 * temporary file, replaces its clock with a variable, and keeps a second raw connection to the
 * same file. Records go in through the store and are read back through it, while the raw
 * connection checks the columns themselves or plants rows, triggers and broken values. Time moves
 * when a test assigns the clock variable, so it has to be set before the call that should record
 * it. The migration tests build their own files, and one test puts the real clock back to run
 * threads.
 */
#include "store/store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/timefmt.h"
#include "store/sqlite.h"
#include "testutil.h"

using namespace pelora;
using namespace pelora::store;
using pelora::testutil::TempDir;

namespace {

// In UTC this is 2023-11-14 22:13:20, which the JSON test expects as 06:13:20 on the 15th at
// +08:00.
constexpr std::int64_t kT0 = 1'700'000'000;

// A store on a temporary file with a pinned clock, plus a second raw
// connection to the same file for shaping rows the API cannot make.
class StoreTest : public ::testing::Test {
 protected:
  // The store is opened first, so the schema is in place by the time the raw connection opens the
  // same file.
  void SetUp() override {
    path_ = (dir_ / "pelora.db").string();
    auto s = Store::Open(path_);
    ASSERT_TRUE(s) << s.error().Text();
    store_ = std::move(*s);
    // The clock reads the variable at each call, so assigning now_ later takes effect at once
    // without setting the clock again.
    store_->SetClock([this] { return now_.load(); });
    auto raw = sqlite::Connection::Open(path_);
    ASSERT_TRUE(raw) << raw.error().Text();
    raw_ = std::move(*raw);
  }

  // A failed ASSERT returns from this helper alone: the test is marked failed but goes on with its
  // next line.
  void Sql(const std::string& sql) {
    auto st = raw_.Exec(sql);
    ASSERT_TRUE(st) << sql << ": " << st.error().Text();
  }

  // Returns the first column of the first row as text, so counts are compared with strings such as
  // "1". It uses EXPECT because gtest's ASSERT macros need a function that returns void; a failed
  // prepare gives an empty string.
  std::string Scalar(const std::string& sql) {
    auto stmt = raw_.Prepare(sql);
    EXPECT_TRUE(stmt) << sql;
    if (!stmt) return "";
    auto row = stmt->Step();
    EXPECT_TRUE(row && *row) << sql;
    std::string v;
    EXPECT_TRUE(stmt->Scan(v)) << sql;
    return v;
  }

  std::int64_t MakeServer(const std::string& name = "s") {
    Server s;
    s.Name = name;
    s.Host = "h";
    auto id = store_->CreateServer(s);
    EXPECT_TRUE(id) << id.error().Text();
    return id.value_or(0);
  }

  // Sets the two fields a job needs here and leaves the rest at their defaults. Enabled therefore
  // starts out false, which the SetJobEnabled test relies on for the job it does not touch.
  std::int64_t MakeJob(std::int64_t server, const std::string& name = "j") {
    Job j;
    j.ServerID = server;
    j.Name = name;
    auto id = store_->CreateJob(j);
    EXPECT_TRUE(id) << id.error().Text();
    return id.value_or(0);
  }

  // A run started at `at` and, unless status is "running", finished.
  std::int64_t MakeRun(std::int64_t job, std::int64_t at, const std::string& status) {
    // The clock is set before the run starts, and the finish uses the same reading, so a finished
    // run has equal start and end times. The clock stays at this value afterwards. A finished run
    // has 10 bytes and one success, the numbers the totals tests add up.
    now_ = at;
    auto id = store_->StartRun(job, "manual");
    EXPECT_TRUE(id) << id.error().Text();
    if (status != kRunRunning) {
      EXPECT_TRUE(store_->FinishRun(*id, status, "", 10, 1, 0));
    }
    return id.value_or(0);
  }

  // Declared first and so destroyed last: the raw connection and the store let go of their files
  // before the folder goes.
  TempDir dir_;
  std::string path_;
  std::atomic<std::int64_t> now_{kT0};
  std::unique_ptr<Store> store_;
  sqlite::Connection raw_;
};

RunItem SiteItem(std::int64_t run) {
  return RunItem{.ID = 0,
                 .RunID = run,
                 .Kind = "site",
                 .Name = "a",
                 .Status = "ok",
                 .Bytes = 0,
                 .File = "",
                 .Error = "",
                 .Duration = 0,
                 .Position = 0};
}

// Keeps the order of the list, so comparing the result checks the sorting as well as the
// selection.
std::vector<std::int64_t> Ids(const std::vector<Run>& runs) {
  std::vector<std::int64_t> out;
  for (const auto& r : runs) out.push_back(r.ID);
  return out;
}

// Schema as sqlite_master text plus each table's column list, for
// comparing a database before and after a migration.
std::string SchemaSnapshot(sqlite::Connection& c) {
  std::string out;
  // Sorting by name makes the text independent of creation order. SQLite keeps no SQL text for the
  // indexes it makes by itself, hence the COALESCE.
  auto stmt = c.Prepare("SELECT type || ' ' || name || ': ' || COALESCE(sql, '') FROM sqlite_master ORDER BY name");
  // An error while stepping ends the loop just as the last row does, so a snapshot may be cut
  // short without a sign; the migration test therefore also looks for known text in it.
  while (stmt && stmt->Step().value_or(false)) {
    std::string line;
    (void)stmt->Scan(line);
    out += line + "\n";
  }
  for (const char* table : {"servers", "jobs", "runs", "run_logs", "run_items", "settings"}) {
    auto info = c.Query(
        "SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || COALESCE(dflt_value, 'NULL') "
        "FROM pragma_table_info(?)",
        table);
    while (info && info->Step().value_or(false)) {
      std::string line;
      (void)info->Scan(line);
      out += std::string(table) + "." + line + "\n";
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- opening

TEST_F(StoreTest, OpensWithWalAndReportsFailures) {
  EXPECT_TRUE(std::filesystem::exists(path_ + "-wal"));
  EXPECT_EQ(Scalar("PRAGMA journal_mode"), "wal");

  // SQLite creates a missing file but not the folders above it.
  auto missing_dir = Store::Open((dir_ / "no" / "such" / "x.db").string());
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().Text(), "open sqlite: unable to open database file");

  // Two pages' worth of the letter x has no SQLite header, so the file is refused instead of being
  // taken for an empty database.
  testutil::WriteFile(dir_ / "junk.db", std::string(8192, 'x'));
  auto junk = Store::Open((dir_ / "junk.db").string());
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().Text(), "open sqlite: file is not a database");

  // A runs table without started_at cannot take its indexes: the migration's
  // error comes back and nothing stays open.
  {
    // The inner braces close this connection before the store opens the same file.
    auto c = sqlite::Connection::Open((dir_ / "bad.db").string());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Exec("CREATE TABLE runs (id INTEGER PRIMARY KEY, job_id INTEGER, status TEXT)"));
  }
  auto bad = Store::Open((dir_ / "bad.db").string());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "migrate index: no such column: started_at");

  // After closing, calls report a recognisable error instead of touching a dead handle, and
  // closing a second time succeeds without effect.
  ASSERT_TRUE(store_->Close());
  auto after = store_->ListJobs();
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(sqlite::ErrClosed));
  EXPECT_TRUE(store_->Close());
}

// Builds a database with the oldest schema and one row in each table, then lets the store open it.
// The old rows must read with sensible defaults, a second opening must leave the schema text
// unchanged, and the migrated runs table must have the same columns as one created from nothing.
TEST(StoreMigration, OldDatabaseGainsColumnsWithDefaultsAndSecondRunChangesNothing) {
  TempDir dir;
  const std::string path = (dir / "pelora.db").string();
  {
    // The old tables are made over a raw connection, as the store itself would create the current
    // ones. The braces close it before the store opens the file.
    auto c = sqlite::Connection::Open(path);
    ASSERT_TRUE(c);
    // The first version: no kind, db_pass_enc, ssh_host_key, targets_json,
    // scheduling extras, run counts, trigger or item position.
    ASSERT_TRUE(c->Exec(R"(
      CREATE TABLE servers (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, host TEXT NOT NULL,
        ssh_port INTEGER NOT NULL DEFAULT 22, ssh_user TEXT NOT NULL DEFAULT 'root',
        panel_url TEXT NOT NULL DEFAULT '', panel_key_enc TEXT NOT NULL DEFAULT '',
        ssh_pass_enc TEXT NOT NULL DEFAULT '', ssh_key_enc TEXT NOT NULL DEFAULT '',
        mode TEXT NOT NULL DEFAULT 'ssh', status TEXT NOT NULL DEFAULT 'unknown',
        status_msg TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
      CREATE TABLE jobs (id INTEGER PRIMARY KEY AUTOINCREMENT,
        server_id INTEGER NOT NULL REFERENCES servers(id) ON DELETE CASCADE, name TEXT NOT NULL,
        sites_json TEXT NOT NULL DEFAULT '[]', dbs_json TEXT NOT NULL DEFAULT '[]',
        keep_count INTEGER NOT NULL DEFAULT 7, "interval" TEXT NOT NULL DEFAULT 'daily',
        hour INTEGER NOT NULL DEFAULT 3, minute INTEGER NOT NULL DEFAULT 0, weekday INTEGER NOT NULL DEFAULT 0,
        enabled INTEGER NOT NULL DEFAULT 1, dest_subdir TEXT NOT NULL DEFAULT '', last_run_at INTEGER,
        created_at INTEGER NOT NULL);
      CREATE TABLE runs (id INTEGER PRIMARY KEY AUTOINCREMENT,
        job_id INTEGER NOT NULL REFERENCES jobs(id) ON DELETE CASCADE, status TEXT NOT NULL,
        message TEXT NOT NULL DEFAULT '', bytes INTEGER NOT NULL DEFAULT 0, item_count INTEGER NOT NULL DEFAULT 0,
        started_at INTEGER NOT NULL, finished_at INTEGER);
      CREATE TABLE run_items (id INTEGER PRIMARY KEY AUTOINCREMENT,
        run_id INTEGER NOT NULL REFERENCES runs(id) ON DELETE CASCADE, kind TEXT NOT NULL, name TEXT NOT NULL,
        status TEXT NOT NULL DEFAULT 'ok', bytes INTEGER NOT NULL DEFAULT 0, file TEXT NOT NULL DEFAULT '',
        error TEXT NOT NULL DEFAULT '', duration_ms INTEGER NOT NULL DEFAULT 0);
      INSERT INTO servers(name, host, created_at, updated_at) VALUES('old', '10.0.0.1', 1, 1);
      INSERT INTO jobs(server_id, name, sites_json, dbs_json, created_at)
        VALUES(1, 'nightly', '["a.com","b.com"]', '["shop"]', 1);
      INSERT INTO runs(job_id, status, started_at, finished_at) VALUES(1, 'success', 5, 6);
      INSERT INTO run_items(run_id, kind, name) VALUES(1, 'site', 'a.com');
    )"));
  }

  auto s = Store::Open(path);
  ASSERT_TRUE(s) << s.error().Text();
  auto server = (*s)->GetServer(1);
  ASSERT_TRUE(server) << server.error().Text();
  // The old row has no kind column at all, so this value comes from the migration.
  EXPECT_EQ(server->Kind, "bt");
  EXPECT_EQ(server->SSHHostKey, "");
  EXPECT_EQ(server->JobCount, 1);

  auto job = (*s)->GetJob(1);
  ASSERT_TRUE(job) << job.error().Text();
  EXPECT_EQ(job->Every, 1);
  EXPECT_EQ(job->DayOfMonth, 1);
  EXPECT_EQ(job->RetryMinutes, 30);
  EXPECT_EQ(job->KeepDays, 0);
  EXPECT_EQ(job->LastStatus, "");
  EXPECT_TRUE(job->Excludes.empty());
  EXPECT_FALSE(job->LastRunAt);
  // Targets come from the older lists, sites first.
  EXPECT_EQ(job->Targets,
            (std::vector<Target>{{"site", "a.com", "", ""}, {"site", "b.com", "", ""}, {"database", "shop", "", ""}}));
  // Two sites and one database make three.
  EXPECT_EQ(job->ItemCount(), 3);

  auto run = (*s)->GetRun(1);
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(run->Trigger, "schedule");
  // The old run was a success, yet its counts read 0: they are filled with the column default and
  // not worked out from the items.
  EXPECT_EQ(run->OKCount, 0);
  EXPECT_EQ(run->Kind, "backup");
  auto items = (*s)->ListRunItems(1);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ(items->front().Position, 0);
  // The runs table was rebuilt so that a run may lack a job; its history
  // stayed with it, and deleting the job still takes its runs along.
  RunStart jobless;
  jobless.Kind = kRunRestore;
  jobless.Trigger = "manual";
  jobless.Subject = "x/y.tar.gz";
  auto restoreRun = (*s)->StartRun(jobless);
  ASSERT_TRUE(restoreRun) << restoreRun.error().Text();
  // A job id of 0 in the record stands for NULL in the column, which the foreign key accepts where
  // a real 0 would be refused.
  EXPECT_EQ((*s)->GetRun(*restoreRun)->JobID, 0);
  // Foreign keys have to survive the rebuild of the runs table: deleting the job must still reach
  // its run and, through that run, its item. The restore without a job must stay.
  ASSERT_TRUE((*s)->DeleteJob(1));
  EXPECT_FALSE((*s)->GetRun(1));
  EXPECT_TRUE((*s)->ListRunItems(1)->empty());
  EXPECT_TRUE((*s)->GetRun(*restoreRun));
  ASSERT_TRUE((*s)->Close());

  auto raw = sqlite::Connection::Open(path);
  ASSERT_TRUE(raw);
  // Taken after the first migration and before the second, so the comparison below shows any
  // change the second opening makes.
  const std::string once = SchemaSnapshot(*raw);
  // An index belongs to its table and is lost when the table is dropped in a rebuild, so its
  // presence shows that it exists after the migration.
  EXPECT_NE(once.find("idx_runs_status"), std::string::npos);
  EXPECT_NE(once.find("runs.trigger TEXT 1 'schedule'"), std::string::npos);
  auto again = Store::Open(path);
  ASSERT_TRUE(again) << again.error().Text();
  ASSERT_TRUE((*again)->Close());
  EXPECT_EQ(SchemaSnapshot(*raw), once);

  // The same runs columns as a new database has.
  auto columns = [](sqlite::Connection& c) {
    std::string out;
    auto info = c.Query(
        "SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || COALESCE(dflt_value, 'NULL') || ';' "
        "FROM pragma_table_info('runs')");
    while (info && info->Step().value_or(false)) {
      std::string line;
      (void)info->Scan(line);
      out += line;
    }
    return out;
  };
  const std::string freshPath = (dir / "fresh.db").string();
  // The temporary result closes the store at the end of this statement; what is left is a file
  // with the current schema.
  ASSERT_TRUE(Store::Open(freshPath));
  auto fresh = sqlite::Connection::Open(freshPath);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(columns(*raw), columns(*fresh));
  // The 0 is the not-null flag and NULL means there is no default: the column may be empty, which
  // a run without a job depends on.
  EXPECT_NE(columns(*raw).find("job_id INTEGER 0 NULL"), std::string::npos);
}

// ---------------------------------------------------------------- settings

TEST_F(StoreTest, LoadSettingsReadsEachKeyByItsRule) {
  // These are passed in as the fallback. Most differ from an empty record, so a key that is
  // wrongly read as zero or false stands out.
  const Settings defaults{.DestRoot = "/backups",
                          .MaxParallel = 2,
                          .Verify = true,
                          .WebhookURL = "",
                          .RetainDays = 0,
                          .HistoryDays = 90,
                          .DefaultExcludes = {},
                          .SiteRoot = "/www/wwwroot"};
  struct Case {
    const char* name;
    const char* key;
    const char* value;
    // Changes a copy of the defaults. Each case names just the field it affects, and the
    // comparison of the whole record checks that the others stayed as they were.
    std::function<void(Settings&)> expect;
  };
  const Case cases[] = {
      {"verify capitals is false", "verify", "TRUE", [](Settings& s) { s.Verify = false; }},
      {"verify 1 is true", "verify", "1", [](Settings& s) { s.Verify = true; }},
      {"verify yes is false", "verify", "yes", [](Settings& s) { s.Verify = false; }},
      {"max_parallel not a number keeps default", "max_parallel", "abc", [](Settings&) {}},
      {"max_parallel leading number", "max_parallel", "  5 workers", [](Settings& s) { s.MaxParallel = 5; }},
      {"history_days negative", "history_days", "-3", [](Settings& s) { s.HistoryDays = -3; }},
      {"retain_days beyond int saturates", "retain_days", "99999999999",
       [](Settings& s) { s.RetainDays = 2147483647; }},
      {"excludes trimmed, blanks dropped", "default_excludes", "  node_modules \n\n\r\n *.log\r\n",
       [](Settings& s) {
         s.DefaultExcludes = {"node_modules", "*.log"};
       }},
      {"site_root as it stands", "site_root", " /srv ", [](Settings& s) { s.SiteRoot = " /srv "; }},
      {"secret keys ignored", "auth_password", "hash", [](Settings&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty table, otherwise the key of an earlier case would still
    // count.
    Sql("DELETE FROM settings");
    // SetSecret stores the text unchanged under the given key, which lets the cases plant values
    // that SaveSettings would not write.
    ASSERT_TRUE(store_->SetSecret(c.key, c.value));
    // A row that is no setting lies beside the tested one in every case and must not upset the
    // load.
    ASSERT_TRUE(store_->SetSecret("update_skipped", "1.2.3"));
    auto got = store_->LoadSettings(defaults);
    ASSERT_TRUE(got) << got.error().Text();
    Settings want = defaults;
    c.expect(want);
    EXPECT_EQ(*got, want);
  }
}

TEST_F(StoreTest, SaveSettingsRoundTripsAndIsAllOrNothing) {
  const Settings s{.DestRoot = "/data/备份",
                   .MaxParallel = 4,
                   .Verify = false,
                   .WebhookURL = "https://hook.example/x?a=1&b=2",
                   .RetainDays = 30,
                   .HistoryDays = 7,
                   .DefaultExcludes = {"*.log", "cache"},
                   .SiteRoot = "/srv/www"};
  ASSERT_TRUE(store_->SaveSettings(s));
  EXPECT_EQ(Scalar("SELECT value FROM settings WHERE key = 'verify'"), "false");
  EXPECT_EQ(Scalar("SELECT value FROM settings WHERE key = 'default_excludes'"), "*.log\ncache");
  // The fallback is a default record, so a key that was not saved would come back with that
  // default and fail the comparison.
  auto loaded = store_->LoadSettings(Settings{});
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, s);

  // The seventh key fails: the six written before it are rolled back.
  Sql("CREATE TRIGGER no_site_root BEFORE UPDATE ON settings WHEN NEW.key = 'site_root' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The trigger fires on updates, and it does so here because the first save has already created
  // the rows.
  Settings changed = s;
  changed.MaxParallel = 8;
  changed.SiteRoot = "/other";
  auto st = store_->SaveSettings(changed);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "save setting site_root: refused");
  // The reload must give 4 and "/srv/www" again; a value of 8 would mean that part of the failed
  // save was kept.
  EXPECT_EQ(*store_->LoadSettings(Settings{}), s);
}

TEST_F(StoreTest, SecretsAreSingleRows) {
  // A missing key is an error of its own kind, not an empty value, so callers can tell unset from
  // set to nothing.
  auto missing = store_->GetSecret("auth_password");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotFound));
  EXPECT_EQ(missing.error().Text(), "记录不存在");

  ASSERT_TRUE(store_->SetSecret("update_feed", "one"));
  // The second write replaces the first, which the row count below confirms.
  ASSERT_TRUE(store_->SetSecret("update_feed", "two"));
  EXPECT_EQ(store_->GetSecret("update_feed").value_or(""), "two");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM settings WHERE key = 'update_feed'"), "1");
}

TEST(SplitLines, TrimsAndDropsBlankLines) {
  // The carriage return of a Windows line end is trimmed too, and so is U+3000, the full-width
  // space typed with Chinese input methods.
  EXPECT_EQ(splitLines(" a \n\n\t\r\nb\r\n\u3000c\u3000"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(splitLines("").empty());
  EXPECT_TRUE(splitLines("\n \n").empty());
}

// ---------------------------------------------------------------- servers

TEST_F(StoreTest, ServerLifecycle) {
  Server s;
  s.Name = "web";
  s.Host = "10.0.0.2";
  s.SSHPort = 2222;
  s.SSHUser = "deploy";
  s.Mode = "ssh";
  s.SSHPassEnc = "sealed";
  s.Status = "ok";  // ignored on create
  s.StatusMessage = "ignored";
  auto id = store_->CreateServer(s);
  ASSERT_TRUE(id) << id.error().Text();

  auto got = store_->GetServer(*id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Kind, "bt");
  EXPECT_EQ(got->Status, "unknown");
  EXPECT_EQ(got->StatusMessage, "");
  EXPECT_EQ(got->JobCount, 0);
  EXPECT_EQ(got->SSHPort, 2222);
  EXPECT_EQ(got->SSHPassEnc, "sealed");
  EXPECT_EQ(got->CreatedAt, kT0);
  EXPECT_EQ(got->UpdatedAt, kT0);

  // The clock moves before each write, so the final UpdatedAt tells which write set it last.
  now_ = kT0 + 10;
  ASSERT_TRUE(store_->SetServerStatus(*id, "error", "连接失败"));
  now_ = kT0 + 20;
  // This copy was read before the status became "error", as happens when an edit form is saved
  // after a background check. Its old status must not overwrite the newer one.
  Server update = *got;
  update.Kind = "generic";
  update.Name = "web2";
  update.Status = "unknown";  // never written by UpdateServer
  ASSERT_TRUE(store_->UpdateServer(update));
  now_ = kT0 + 30;
  ASSERT_TRUE(store_->SetServerHostKey(*id, "SHA256:abc"));
  got = store_->GetServer(*id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "web2");
  EXPECT_EQ(got->Kind, "generic");
  EXPECT_EQ(got->Status, "error");
  EXPECT_EQ(got->StatusMessage, "连接失败");
  EXPECT_EQ(got->SSHHostKey, "SHA256:abc");
  EXPECT_EQ(got->CreatedAt, kT0);
  // Storing the host key counts as a change, so the time is that of the last write, 30 seconds in,
  // and not that of the edit at 20.
  EXPECT_EQ(got->UpdatedAt, kT0 + 30);

  // Missing ids: reads say not found, writes succeed without effect.
  auto missing = store_->GetServer(999);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotFound));
  update.ID = 999;
  EXPECT_TRUE(store_->UpdateServer(update));
  EXPECT_TRUE(store_->DeleteServer(999));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM servers"), "1");

  // Stored empty kind (written by hand) still reads as bt.
  Sql("UPDATE servers SET kind = ''");
  EXPECT_EQ(store_->GetServer(*id)->Kind, "bt");
}

// A record whose every field holds a value of its own, different for each
// `n`, so that a column written or read in another field's place shows.
Server NumberedServer(int n) {
  const std::string k = std::to_string(n);
  Server s;
  s.Name = "name-" + k;
  // Kind and mode have few possible values, so odd and even numbers choose different ones: 1 gives
  // "generic" and "api", 2 gives "bt" and "ssh".
  s.Kind = n % 2 ? "generic" : "bt";
  s.Host = "host-" + k;
  s.SSHPort = 2200 + n;
  s.SSHUser = "user-" + k;
  s.PanelURL = "https://panel-" + k + ":8888";
  s.PanelKeyEnc = "panel-key-" + k;
  s.SSHPassEnc = "ssh-pass-" + k;
  s.SSHKeyEnc = "ssh-key-" + k;
  s.DBPassEnc = "db-pass-" + k;
  s.SSHHostKey = "SHA256:host-key-" + k;
  s.Mode = n % 2 ? "api" : "ssh";
  return s;
}

// Works like NumberedServer. For n = 1 the numbers are 11 and 12 for keeping, 13 for every, 17 for
// retry, 5 and 6 for hour and minute, 1 for weekday and 7 for the day of the month: all different,
// so any swap shows. Every and DayOfMonth must stay inside the limits applied on writing, or the
// values would not come back unchanged.
Job NumberedJob(int n, std::int64_t server) {
  const std::string k = std::to_string(n);
  Job j;
  j.ServerID = server;
  j.Name = "job-" + k;
  j.Targets = {{"site", "site-" + k, "/www/site-" + k, ""}, {"database", "db-" + k, "/data/" + k + ".db", "sqlite"}};
  j.Sites = {"site-" + k};  // what the store derives from the targets
  j.Databases = {"db-" + k};
  j.Excludes = {"*." + k, "cache-" + k + "/"};
  j.KeepCount = 10 * n + 1;
  j.KeepDays = 10 * n + 2;
  j.Interval = n % 2 ? "weekly" : "monthly";
  j.Every = 10 * n + 3;
  j.Hour = n + 4;
  j.Minute = n + 5;
  j.Weekday = n;
  j.DayOfMonth = n + 6;
  j.Enabled = n % 2;
  j.DestSubdir = "dest-" + k;
  j.RetryMinutes = 10 * n + 7;
  return j;
}

// The sealed credentials are also checked in their columns: a swap made both
// on writing and on reading would cancel out in the record.
TEST_F(StoreTest, ServerFieldsRoundTripThroughCreateAndUpdate) {
  auto expectFields = [&](std::int64_t id, const Server& want) {
    auto got = store_->GetServer(id);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->ID, id);
    EXPECT_EQ(got->Name, want.Name);
    EXPECT_EQ(got->Kind, want.Kind);
    EXPECT_EQ(got->Host, want.Host);
    EXPECT_EQ(got->SSHPort, want.SSHPort);
    EXPECT_EQ(got->SSHUser, want.SSHUser);
    EXPECT_EQ(got->PanelURL, want.PanelURL);
    EXPECT_EQ(got->PanelKeyEnc, want.PanelKeyEnc);
    EXPECT_EQ(got->SSHPassEnc, want.SSHPassEnc);
    EXPECT_EQ(got->SSHKeyEnc, want.SSHKeyEnc);
    EXPECT_EQ(got->DBPassEnc, want.DBPassEnc);
    EXPECT_EQ(got->SSHHostKey, want.SSHHostKey);
    EXPECT_EQ(got->Mode, want.Mode);
    EXPECT_EQ(Scalar("SELECT panel_key_enc || '|' || ssh_pass_enc || '|' || ssh_key_enc || '|' || db_pass_enc "
                     "FROM servers WHERE id = " +
                     std::to_string(id)),
              want.PanelKeyEnc + "|" + want.SSHPassEnc + "|" + want.SSHKeyEnc + "|" + want.DBPassEnc);
  };
  const Server created = NumberedServer(1);
  auto id = store_->CreateServer(created);
  ASSERT_TRUE(id) << id.error().Text();
  expectFields(*id, created);

  // Record 2 differs from record 1 in each field the helper compares, so a column left out of the
  // UPDATE would still show its old value.
  Server updated = NumberedServer(2);
  updated.ID = *id;
  ASSERT_TRUE(store_->UpdateServer(updated));
  expectFields(*id, updated);
}

TEST_F(StoreTest, JobFieldsRoundTripThroughCreateAndUpdate) {
  auto expectFields = [&](std::int64_t id, const Job& want) {
    auto got = store_->GetJob(id);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->ID, id);
    EXPECT_EQ(got->ServerID, want.ServerID);
    EXPECT_EQ(got->Name, want.Name);
    EXPECT_EQ(got->Targets, want.Targets);
    EXPECT_EQ(got->Sites, want.Sites);
    EXPECT_EQ(got->Databases, want.Databases);
    EXPECT_EQ(got->Excludes, want.Excludes);
    EXPECT_EQ(got->KeepCount, want.KeepCount);
    EXPECT_EQ(got->KeepDays, want.KeepDays);
    EXPECT_EQ(got->Interval, want.Interval);
    EXPECT_EQ(got->Every, want.Every);
    EXPECT_EQ(got->Hour, want.Hour);
    EXPECT_EQ(got->Minute, want.Minute);
    EXPECT_EQ(got->Weekday, want.Weekday);
    EXPECT_EQ(got->DayOfMonth, want.DayOfMonth);
    EXPECT_EQ(got->Enabled, want.Enabled);
    EXPECT_EQ(got->DestSubdir, want.DestSubdir);
    EXPECT_EQ(got->RetryMinutes, want.RetryMinutes);
    EXPECT_EQ(got->LastRunAt, std::nullopt);
    EXPECT_EQ(got->LastStatus, "");
    // Checked after the update as well, when the clock has moved on by 50 seconds: an update must
    // not touch the creation time.
    EXPECT_EQ(got->CreatedAt, kT0);
  };
  const Job created = NumberedJob(1, MakeServer("a"));
  auto id = store_->CreateJob(created);
  ASSERT_TRUE(id) << id.error().Text();
  expectFields(*id, created);

  now_ = kT0 + 50;
  // The second record belongs to another server, so this also checks that a job can be moved
  // between servers.
  Job updated = NumberedJob(2, MakeServer("b"));
  updated.ID = *id;
  ASSERT_TRUE(store_->UpdateJob(updated));
  expectFields(*id, updated);
}

TEST_F(StoreTest, JobIDsForServerAndSetJobEnabled) {
  const auto a = MakeServer("a");
  const auto b = MakeServer("b");
  const auto none = MakeServer("none");
  // The jobs are created in mixed order, so the ids of one server are not a consecutive block.
  const auto a1 = MakeJob(a), b1 = MakeJob(b), a2 = MakeJob(a);
  auto idsOf = [&](std::int64_t server) {
    auto ids = store_->JobIDsForServer(server);
    EXPECT_TRUE(ids) << ids.error().Text();
    std::vector<std::int64_t> out = ids.value_or(std::vector<std::int64_t>{});
    // Sorted here because the test makes no claim about the order in which the store returns the
    // ids.
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(idsOf(a), (std::vector<std::int64_t>{a1, a2}));
  EXPECT_EQ(idsOf(b), std::vector<std::int64_t>{b1});
  EXPECT_TRUE(idsOf(none).empty());
  // An unknown server gives an empty list, not an error.
  EXPECT_TRUE(idsOf(999).empty());

  // Both ways, and only the job named.
  for (bool enabled : {true, false, true}) {
    ASSERT_TRUE(store_->SetJobEnabled(a1, enabled));
    EXPECT_EQ(store_->GetJob(a1)->Enabled, enabled);
    EXPECT_EQ(Scalar("SELECT enabled FROM jobs WHERE id = " + std::to_string(a1)), enabled ? "1" : "0");
    // The neighbour belongs to the same server, so an update that matched by server instead of by
    // job would switch it on.
    EXPECT_FALSE(store_->GetJob(a2)->Enabled);
  }
}

TEST_F(StoreTest, ListServersNewestFirstWithJobCounts) {
  auto a = MakeServer("a");
  auto b = MakeServer("b");
  MakeJob(a);
  MakeJob(a);
  auto list = store_->ListServers();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, b);
  // A server without jobs must still be listed, with a count of 0; an inner join with the jobs
  // would drop it.
  EXPECT_EQ((*list)[0].JobCount, 0);
  EXPECT_EQ((*list)[1].ID, a);
  EXPECT_EQ((*list)[1].JobCount, 2);
  auto ids = store_->JobIDsForServer(a);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->size(), 2u);
}

TEST_F(StoreTest, DeletingServerRemovesJobsAndHistory) {
  // A second server with its own job and run stays behind, to show that the deletion takes no more
  // than it should.
  auto keep = MakeJob(MakeServer("keep"));
  auto server = MakeServer("gone");
  auto job = MakeJob(server);
  auto run = MakeRun(job, kT0, kRunSuccess);
  auto kept_run = MakeRun(keep, kT0, kRunSuccess);
  ASSERT_TRUE(store_->AddRunItem(SiteItem(run)));
  ASSERT_TRUE(store_->AppendLog(run, "info", "x"));
  ASSERT_TRUE(store_->AppendLog(kept_run, "info", "y"));

  ASSERT_TRUE(store_->DeleteServer(server));
  EXPECT_TRUE(store_->GetJob(job).error().Is(ErrNotFound));
  EXPECT_TRUE(store_->GetRun(run).error().Is(ErrNotFound));
  // The single item belonged to the deleted server. Of the two log lines, one belonged to the run
  // that is kept, so one remains.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM run_items"), "0");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM run_logs"), "1");
  // A limit of 0 falls back to the default of fifty, which is ample here.
  EXPECT_EQ(Ids(*store_->ListRunsFiltered(0, {}, 0)), std::vector<std::int64_t>{kept_run});

  ASSERT_TRUE(store_->DeleteJob(keep));
  EXPECT_TRUE(store_->ListRunsFiltered(0, {}, 0)->empty());
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM run_logs"), "0");
}

// ---------------------------------------------------------------- jobs

TEST_F(StoreTest, JobListsAreWrittenInStepWithTargets) {
  auto server = MakeServer();
  Job j;
  j.ServerID = server;
  j.Name = "mixed";
  j.Targets = {
      {"site", "a.com", "/www/wwwroot/a.com", ""}, {"database", "shop", "", "mysql"}, {"site", "<b&c>", "", ""}};
  j.Excludes = {"*.log"};
  j.Interval = "weekly";
  j.Enabled = true;
  auto id = store_->CreateJob(j);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(Scalar("SELECT targets_json FROM jobs WHERE id = " + std::to_string(*id)),
            R"([{"kind":"site","name":"a.com","path":"/www/wwwroot/a.com"},)"
            R"({"kind":"database","name":"shop","dbType":"mysql"},)"
            R"({"kind":"site","name":"\u003cb\u0026c\u003e"}])");
  // The older list is derived from the targets: the two sites in their order, with the database
  // between them left out.
  EXPECT_EQ(Scalar("SELECT sites_json FROM jobs WHERE id = " + std::to_string(*id)),
            R"(["a.com","\u003cb\u0026c\u003e"])");
  EXPECT_EQ(Scalar("SELECT dbs_json FROM jobs WHERE id = " + std::to_string(*id)), R"(["shop"])");

  auto got = store_->GetJob(*id);
  ASSERT_TRUE(got) << got.error().Text();
  // The escapes are undone on reading, so the name "<b&c>" returns as it was given.
  EXPECT_EQ(got->Targets, j.Targets);
  EXPECT_EQ(got->Sites, (std::vector<std::string>{"a.com", "<b&c>"}));
  EXPECT_EQ(got->Excludes, j.Excludes);
  EXPECT_EQ(got->CreatedAt, kT0);
  EXPECT_TRUE(got->Enabled);

  // No targets at all: empty text for targets, "[]" for the older lists.
  Job empty;
  empty.ServerID = server;
  empty.Name = "empty";
  auto eid = store_->CreateJob(empty);
  ASSERT_TRUE(eid);
  const auto where = " FROM jobs WHERE id = " + std::to_string(*eid);
  EXPECT_EQ(Scalar("SELECT targets_json || '|' || sites_json || '|' || dbs_json || '|' || excludes_json" + where),
            "|[]|[]|[]");

  // Updating to older-form lists only rewrites targets from them.
  Job older = *got;
  // With the targets empty, the older lists become the source. If the targets stayed filled they
  // would win, and the two names below would be replaced.
  older.Targets.clear();
  older.Sites = {"x"};
  older.Databases = {"y"};
  ASSERT_TRUE(store_->UpdateJob(older));
  auto reread = store_->GetJob(*id);
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->Targets, (std::vector<Target>{{"site", "x", "", ""}, {"database", "y", "", ""}}));
}

TEST_F(StoreTest, JobScheduleFieldsAreClampedOnWrite) {
  auto server = MakeServer();
  struct Case {
    int every, day, want_every, want_day;
  };
  // Every is raised to at least 1, so -5 becomes 1, while 1000 passes unchanged. The day is
  // brought into 1 to 31, so 0 becomes 1 and 40 becomes 31.
  for (const auto& c : {Case{0, 0, 1, 1}, Case{-5, 40, 1, 31}, Case{3, 15, 3, 15}, Case{1000, 31, 1000, 31}}) {
    SCOPED_TRACE(testing::Message() << "every=" << c.every << " day=" << c.day);
    Job j;
    j.ServerID = server;
    j.Name = "c";
    j.Every = c.every;
    j.DayOfMonth = c.day;
    auto id = store_->CreateJob(j);
    ASSERT_TRUE(id);
    auto got = store_->GetJob(*id);
    EXPECT_EQ(got->Every, c.want_every);
    EXPECT_EQ(got->DayOfMonth, c.want_day);
    // UpdateJob applies the same rule.
    got->Every = c.every;
    got->DayOfMonth = c.day;
    ASSERT_TRUE(store_->UpdateJob(*got));
    // Read again from the store, because the record in hand still holds the raw values that were
    // passed to the update.
    got = store_->GetJob(*id);
    EXPECT_EQ(got->Every, c.want_every);
    EXPECT_EQ(got->DayOfMonth, c.want_day);
  }
}

TEST_F(StoreTest, JobLastRunAndEnabled) {
  auto id = MakeJob(MakeServer());
  auto j = store_->GetJob(id);
  ASSERT_TRUE(j);
  EXPECT_FALSE(j->LastRunAt);
  // The time is passed in by the caller, so this does not depend on the pinned clock.
  ASSERT_TRUE(store_->MarkJobRan(id, kT0 + 99, "partial"));
  ASSERT_TRUE(store_->SetJobEnabled(id, true));
  j = store_->GetJob(id);
  EXPECT_EQ(j->LastRunAt, kT0 + 99);
  EXPECT_EQ(j->LastStatus, "partial");
  EXPECT_TRUE(j->Enabled);
  // UpdateJob leaves the last run alone.
  j->Name = "renamed";
  j->LastStatus = "";
  j->LastRunAt.reset();
  ASSERT_TRUE(store_->UpdateJob(*j));
  j = store_->GetJob(id);
  EXPECT_EQ(j->Name, "renamed");
  EXPECT_EQ(j->LastRunAt, kT0 + 99);
  EXPECT_EQ(j->LastStatus, "partial");
  EXPECT_TRUE(store_->GetJob(id + 1).error().Is(ErrNotFound));
}

TEST_F(StoreTest, ListJobsOldestFirstAndFailsWholeOnBadJson) {
  auto server = MakeServer();
  auto a = MakeJob(server, "a");
  auto b = MakeJob(server, "b");
  auto list = store_->ListJobs();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, a);
  EXPECT_EQ((*list)[1].ID, b);

  // Stored targets may carry keys this version does not know; blank lists
  // are empty.
  Sql("UPDATE jobs SET targets_json = '[{\"kind\":\"site\",\"name\":\"n\",\"later\":1}]', sites_json = '  ' "
      "WHERE id = " +
      std::to_string(a));
  // Reading stored targets is more lenient than DecodeJson in the TargetJson test, which refuses
  // an unknown key. A database written by a later program therefore stays readable.
  auto lenient = store_->GetJob(a);
  ASSERT_TRUE(lenient) << lenient.error().Text();
  EXPECT_EQ(lenient->Targets, (std::vector<Target>{{"site", "n", "", ""}}));

  struct Case {
    const char* column;
    const char* value;
    // Just the start of the message is compared, since the rest is the JSON reader's own wording.
    const char* prefix;
  };
  for (const auto& c :
       {Case{"sites_json", "{bad", "decode sites: json: "}, Case{"dbs_json", "[1]", "decode databases: json: "},
        Case{"excludes_json", "\"x\"", "decode excludes: json: "},
        Case{"targets_json", "[{\"name\":5}]", "decode targets: json: "}}) {
    SCOPED_TRACE(c.column);
    // Job b alone is damaged while job a stays readable, yet the list must fail as a whole instead
    // of leaving b out silently.
    Sql(std::string("UPDATE jobs SET ") + c.column + " = '" + c.value + "' WHERE id = " + std::to_string(b));
    auto bad = store_->ListJobs();
    ASSERT_FALSE(bad);
    // Searching backwards from position 0 can match nowhere but at the start, so a result of 0
    // means the text begins with the prefix.
    EXPECT_EQ(bad.error().Text().rfind(c.prefix, 0), 0u) << bad.error().Text();
    EXPECT_FALSE(store_->GetJob(b));
    // Repairs the column before the next case, so each error comes from one column; "[]" is valid
    // for all four.
    Sql(std::string("UPDATE jobs SET ") + c.column + " = '[]' WHERE id = " + std::to_string(b));
    EXPECT_TRUE(store_->ListJobs());
  }
}

TEST(TargetJson, KeyAndOmittedFields) {
  Target t{"database", "shop", "", ""};
  EXPECT_EQ(t.Key(), "database/shop");
  EXPECT_EQ(core::DumpJson(t.ToJson()), R"({"kind":"database","name":"shop"})");
  Target decoded;
  // An empty dbType that is written out reads the same as one left out.
  ASSERT_TRUE(core::DecodeJson(R"({"kind":"site","name":"a","path":"/p","dbType":""})", decoded));
  EXPECT_EQ(decoded, (Target{"site", "a", "/p", ""}));
  // A misspelt key is an error here, so a typing mistake in a request does not pass as a target
  // without a name.
  EXPECT_FALSE(core::DecodeJson(R"({"kind":"site","nmae":"a"})", decoded));
}

// ---------------------------------------------------------------- history

TEST_F(StoreTest, RunLifecycleAndJson) {
  ::setenv("TZ", "CST-8", 1);
  ::tzset();
  auto job = MakeJob(MakeServer("srv"), "nightly");
  now_ = kT0;
  auto id = store_->StartRun(job, "manual");
  ASSERT_TRUE(id);
  auto running = store_->GetRun(*id);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->Status, "running");
  EXPECT_FALSE(running->FinishedAt);
  // The text is compared whole, so key order counts too. POSIX writes zones with the sign
  // reversed: "CST-8" is eight hours ahead of UTC, hence +08:00. An unfinished run gives null for
  // its end, not a zero time.
  EXPECT_EQ(core::DumpJson(running->ToJson()),
            R"({"id":1,"kind":"backup","jobId":1,"jobName":"nightly","serverName":"srv","status":"running","message":"",)"
            R"("bytes":0,"itemCount":0,"okCount":0,"failCount":0,"trigger":"manual",)"
            R"("startedAt":"2023-11-15T06:13:20+08:00","finishedAt":null})");

  // One minute later, so the end time must read 06:14:20 against a start of 06:13:20.
  now_ = kT0 + 60;
  // 3 successes, 1 failure; skipped objects count nowhere.
  ASSERT_TRUE(store_->FinishRun(*id, "partial", "1 个失败", 4096, 3, 1));
  auto done = store_->GetRun(*id);
  ASSERT_TRUE(done);
  // The item count is not passed in; it is the sum of successes and failures, 3 + 1.
  EXPECT_EQ(done->ItemCount, 4);
  EXPECT_EQ(done->OKCount, 3);
  EXPECT_EQ(done->FailCount, 1);
  EXPECT_EQ(done->Bytes, 4096);
  EXPECT_EQ(done->FinishedAt, kT0 + 60);
  EXPECT_EQ(done->ToJson()["finishedAt"], "2023-11-15T06:14:20+08:00");

  // Items by position, then id.
  ASSERT_TRUE(store_->AddRunItem({.ID = 77,
                                  .RunID = *id,
                                  .Kind = "database",
                                  .Name = "db",
                                  .Status = "failed",
                                  .Bytes = 0,
                                  .File = "",
                                  .Error = "boom",
                                  .Duration = 5,
                                  .Position = 1}));
  // Added second but with position 0, so it must come first in the list. The other two share
  // position 1 and keep the order in which they were added.
  ASSERT_TRUE(store_->AddRunItem({.ID = 0,
                                  .RunID = *id,
                                  .Kind = "site",
                                  .Name = "a",
                                  .Status = "ok",
                                  .Bytes = 9,
                                  .File = "/b/a.tar.gz",
                                  .Error = "",
                                  .Duration = 1500,
                                  .Position = 0}));
  ASSERT_TRUE(store_->AddRunItem({.ID = 0,
                                  .RunID = *id,
                                  .Kind = "site",
                                  .Name = "c",
                                  .Status = "skipped",
                                  .Bytes = 0,
                                  .File = "",
                                  .Error = "",
                                  .Duration = 0,
                                  .Position = 1}));
  auto items = store_->ListRunItems(*id);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0].Name, "a");
  EXPECT_EQ((*items)[1].Name, "db");
  // The id given by the caller is ignored and the database assigns one.
  EXPECT_NE((*items)[1].ID, 77);
  EXPECT_EQ((*items)[2].Name, "c");
  // The id is 2 because this item was the second one stored, although it is listed first.
  EXPECT_EQ(core::DumpJson((*items)[0].ToJson()),
            R"({"id":2,"runId":1,"kind":"site","name":"a","status":"ok","bytes":9,"file":"/b/a.tar.gz",)"
            R"("error":"","durationMs":1500,"position":0})");

  // A run of a job that does not exist is refused by the foreign key.
  auto orphan = store_->StartRun(job + 100, "schedule");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().Text(), "start run: FOREIGN KEY constraint failed");
  EXPECT_TRUE(store_->GetRun(999).error().Is(ErrNotFound));
}

TEST_F(StoreTest, LogLinesAreNumberedPerRun) {
  auto job = MakeJob(MakeServer());
  auto a = MakeRun(job, kT0, kRunRunning);
  auto b = MakeRun(job, kT0, kRunRunning);
  // The lines of the two runs are mixed, so one counter shared by both would leave gaps in each.
  ASSERT_TRUE(store_->AppendLog(a, "info", "a1"));
  ASSERT_TRUE(store_->AppendLog(b, "warn", "b1"));
  now_ = kT0 + 5;
  ASSERT_TRUE(store_->AppendLog(a, "error", "a2"));
  ASSERT_TRUE(store_->AppendLog(a, "info", "a3"));

  auto all = store_->ListLogs(a, 0);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  for (std::size_t i = 0; i < all->size(); ++i) EXPECT_EQ((*all)[i].Seq, static_cast<std::int64_t>(i + 1));
  EXPECT_EQ((*all)[1].Level, "error");
  EXPECT_EQ((*all)[1].At, kT0 + 5);
  // The 42 characters end inside the key "at", just before its value, because the printed time
  // would depend on the time zone of the machine.
  EXPECT_EQ(core::DumpJson((*all)[0].ToJson()).substr(0, 42), R"({"seq":1,"level":"info","message":"a1","at)");
  auto newer = store_->ListLogs(a, 2);
  ASSERT_TRUE(newer);
  ASSERT_EQ(newer->size(), 1u);
  EXPECT_EQ(newer->front().Message, "a3");
  EXPECT_EQ(store_->ListLogs(b, 0)->front().Seq, 1);
  EXPECT_TRUE(store_->ListLogs(b, 1)->empty());

  auto orphan = store_->AppendLog(999, "info", "x");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().Text(), "append log: FOREIGN KEY constraint failed");
}

TEST_F(StoreTest, ListRunsFilteredByJobStatusAndLimit) {
  auto server = MakeServer();
  auto j1 = MakeJob(server, "one");
  auto j2 = MakeJob(server, "two");
  // Same start time for r2 and r3: the later id comes first.
  auto r1 = MakeRun(j1, kT0 + 1, kRunSuccess);
  auto r2 = MakeRun(j2, kT0 + 2, kRunFailed);
  auto r3 = MakeRun(j1, kT0 + 2, kRunSuccess);
  auto r4 = MakeRun(j1, kT0 + 3, kRunRunning);
  // Started earliest but inserted last: order is by start time, not id.
  auto r5 = MakeRun(j2, kT0, kRunCanceled);

  struct Case {
    const char* name;
    std::int64_t job;
    // An empty list means any status, but a list of nothing but unknown words matches no run; it
    // must not fall back to showing everything. Case matters, so "SUCCESS" is an unknown word.
    std::vector<std::string> statuses;
    int limit;
    std::vector<std::int64_t> want;
  };
  // Newest first: r4 at +3, then r3 before r2 as both started at +2, r1 at +1 and r5 at 0.
  const Case cases[] = {
      {"all", 0, {}, 0, {r4, r3, r2, r1, r5}},
      {"negative job means all", -1, {}, 50, {r4, r3, r2, r1, r5}},
      {"one job", j1, {}, 0, {r4, r3, r1}},
      {"success plus unknown word", 0, {"success", "bogus"}, 0, {r3, r1}},
      {"only unknown words", 0, {"bogus", "SUCCESS"}, 0, {}},
      {"duplicates harmless", 0, {"failed", "failed", "running"}, 0, {r4, r2}},
      {"job and status", j2, {"canceled", "success"}, 0, {r5}},
      {"limit", 0, {}, 2, {r4, r3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = store_->ListRunsFiltered(c.job, c.statuses, c.limit);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(Ids(*got), c.want);
  }
  auto named = store_->ListRunsFiltered(j2, {}, 1);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->front().JobName, "two");
  EXPECT_EQ(named->front().ServerName, "s");
}

TEST_F(StoreTest, ListRunsFilteredByKind) {
  auto job = MakeJob(MakeServer("srv"));
  const auto backup = MakeRun(job, kT0, kRunSuccess);
  RunStart start;
  start.Kind = kRunRestore;
  start.JobID = job;
  // A server other than the job's own, so that the name shown for the run reveals which of the two
  // was used.
  start.ServerID = MakeServer("target");
  start.Trigger = "manual";
  start.Subject = "srv/job/site/a/a_1.tar.gz";
  now_ = kT0 + 5;
  const auto restore = *store_->StartRun(start);
  // The same record is used again without a job; both restores are left running.
  start.JobID = 0;
  now_ = kT0 + 9;
  const auto stray = *store_->StartRun(start);
  EXPECT_EQ(Ids(*store_->ListRunsFiltered(0, {}, 10, kRunRestore)), (std::vector<std::int64_t>{stray, restore}));
  // The stray restore is running as well but belongs to no job, so a filter by job leaves it out.
  EXPECT_EQ(Ids(*store_->ListRunsFiltered(job, {"running"}, 10, kRunRestore)), std::vector<std::int64_t>{restore});
  EXPECT_EQ(Ids(*store_->ListRunsFiltered(0, {}, 10, kRunBackup)), std::vector<std::int64_t>{backup});
  EXPECT_TRUE(store_->ListRunsFiltered(0, {}, 10, kRunDrill)->empty());
  // A restore names the server it works on, and the archive.
  auto got = *store_->GetRun(stray);
  // With no job to lead to a server, the name has to come from the server id stored with the run
  // itself.
  EXPECT_EQ(got.ServerName, "target");
  EXPECT_EQ(got.JobID, 0);
  EXPECT_EQ(core::DumpJson(got.ToJson()).find(R"("jobId":null)") != std::string::npos, true);
  EXPECT_EQ(got.Subject, "srv/job/site/a/a_1.tar.gz");
}

TEST_F(StoreTest, ListRunsLimitOutsideRangeMeansFifty) {
  auto job = MakeJob(MakeServer());
  // 600 rows are more than the largest limit accepted, so the size of the answer is decided by the
  // limit and not by the data.
  Sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
      "INSERT INTO runs(job_id, status, started_at) SELECT " +
      std::to_string(job) + ", 'success', i FROM n");
  // Limits from 1 to 500 are used as given. 501 is replaced by 50 and not lowered to 500, the same
  // as 0 and negative numbers.
  const std::pair<int, std::size_t> cases[] = {{0, 50}, {-1, 50}, {1000, 50}, {501, 50}, {500, 500}, {1, 1}};
  for (auto [limit, want] : cases) {
    auto got = store_->ListRunsFiltered(0, {}, limit);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), want) << "limit " << limit;
  }
}

// Common statuses are found by walking runs in start order, rare ones
// through the status index; both must give the same newest-first answer,
// ties in start time broken by the higher id.
TEST_F(StoreTest, ListRunsFilteredAgreesWithPlainSortForCommonAndRareStatuses) {
  auto server = MakeServer();
  const std::int64_t jobs[] = {MakeJob(server, "a"), MakeJob(server, "b")};
  // 1500 runs: every tenth failed (rare), the rest success (common); start
  // times repeat and do not follow the ids.
  Sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
      "INSERT INTO runs(job_id, status, started_at) SELECT CASE WHEN i % 3 = 0 THEN " +
      std::to_string(jobs[1]) + " ELSE " + std::to_string(jobs[0]) +
      " END, CASE WHEN i % 10 = 0 THEN 'failed' ELSE 'success' END, "
      "(i * 7919) % 400 FROM n");
  struct Row {
    std::int64_t id, job, started;
    std::string status;
  };
  // The expected answer is computed here from the plain rows, without the store's query, so the
  // two can disagree.
  std::vector<Row> all;
  auto stmt = raw_.Prepare("SELECT id, job_id, started_at, status FROM runs");
  ASSERT_TRUE(stmt);
  while (stmt->Step().value_or(false)) {
    Row r;
    ASSERT_TRUE(stmt->Scan(r.id, r.job, r.started, r.status));
    all.push_back(r);
  }
  // Start times repeat every 400 rows: numbers 1 and 401 both get 319. The rule for ties is
  // therefore used throughout.
  std::sort(all.begin(), all.end(),
            [](const Row& a, const Row& b) { return a.started != b.started ? a.started > b.started : a.id > b.id; });

  for (std::int64_t job : {std::int64_t{0}, jobs[0], jobs[1]}) {
    for (const auto& statuses : {std::vector<std::string>{"success"}, std::vector<std::string>{"failed"},
                                 std::vector<std::string>{"failed", "success"}}) {
      // Of the 1500 runs, 150 failed, and 50 of those belong to the second job. The limit of 50
      // cuts most answers short, while 500 leaves room for all the failed ones, so both ways of
      // ending the query are covered.
      for (int limit : {50, 500}) {
        SCOPED_TRACE(testing::Message() << "job " << job << " " << statuses.front() << "/" << statuses.size()
                                        << " limit " << limit);
        std::vector<std::int64_t> want;
        for (const auto& r : all) {
          // The rows are already sorted newest first, so the first matches up to the limit are the
          // answer.
          if (want.size() == static_cast<std::size_t>(limit)) break;
          if ((job == 0 || r.job == job) && std::find(statuses.begin(), statuses.end(), r.status) != statuses.end())
            want.push_back(r.id);
        }
        auto got = store_->ListRunsFiltered(job, statuses, limit);
        ASSERT_TRUE(got) << got.error().Text();
        EXPECT_EQ(Ids(*got), want);
      }
    }
  }
}

TEST_F(StoreTest, BadStoredValueFailsTheListInsteadOfReadingZero) {
  auto job = MakeJob(MakeServer());
  MakeRun(job, kT0, kRunSuccess);
  // SQLite lets text that is no number stay in an INTEGER column, so such a value can really be
  // stored.
  Sql("UPDATE runs SET bytes = 'lots'");
  auto got = store_->ListRunsFiltered(0, {}, 0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), R"(scan run: column 6 ("bytes"): cannot read text "lots" as an integer)");
}

TEST_F(StoreTest, RecoverStaleRunsMarksRunningOnesFailedOnce) {
  auto job = MakeJob(MakeServer());
  // A run that was started and not finished looks the same as one cut off when the program
  // stopped.
  auto crashed = MakeRun(job, kT0, kRunRunning);
  ASSERT_TRUE(store_->AppendLog(crashed, "info", "working"));
  auto fine = MakeRun(job, kT0, kRunSuccess);
  ASSERT_TRUE(store_->MarkJobRan(job, kT0 - 100, "success"));

  now_ = kT0 + 3600;
  auto n = store_->RecoverStaleRuns();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  auto r = store_->GetRun(crashed);
  EXPECT_EQ(r->Status, "failed");
  EXPECT_EQ(r->Message, "应用重启，任务中断");
  EXPECT_EQ(r->FinishedAt, kT0 + 3600);
  EXPECT_EQ(store_->ListLogs(crashed, 0)->size(), 1u);
  EXPECT_EQ(store_->GetRun(fine)->FinishedAt, kT0);
  // Recovery changes the run but not the job, whose last run time stays at the value set before.
  EXPECT_EQ(store_->GetJob(job)->LastRunAt, kT0 - 100);
  // Nothing is left to recover the second time. The fallback of -1 keeps a failed call from
  // passing as a count of 0.
  EXPECT_EQ(store_->RecoverStaleRuns().value_or(-1), 0);
}

TEST_F(StoreTest, PruneAndClearKeepRunningRuns) {
  auto job = MakeJob(MakeServer());
  auto old_run = MakeRun(job, kT0, kRunSuccess);
  auto newer = MakeRun(job, kT0 + 100, kRunFailed);
  // Older than every cut-off used below, so it would be the first to go if the status were not
  // looked at.
  auto running = MakeRun(job, kT0 - 1000, kRunRunning);
  for (auto r : {old_run, newer, running}) {
    ASSERT_TRUE(store_->AppendLog(r, "info", "l"));
    ASSERT_TRUE(store_->AddRunItem(SiteItem(r)));
  }

  // Cut-off is exclusive: a run started exactly at it stays.
  EXPECT_EQ(store_->PruneRuns(kT0).value_or(-1), 0);
  EXPECT_EQ(store_->PruneRuns(kT0 + 1).value_or(-1), 1);
  EXPECT_EQ(Ids(*store_->ListRunsFiltered(0, {}, 0)), (std::vector<std::int64_t>{newer, running}));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM run_items WHERE run_id = " + std::to_string(old_run)), "0");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM run_logs WHERE run_id = " + std::to_string(old_run)), "0");

  // A failure midway rolls back the items and logs already deleted.
  Sql("CREATE TRIGGER keep_runs BEFORE DELETE ON runs BEGIN SELECT RAISE(ABORT, 'locked'); END");
  // This cut-off takes in the remaining finished run. Its item and log go first, then the trigger
  // stops the deletion of the run itself.
  auto failed = store_->PruneRuns(kT0 + 1'000'000);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "delete runs: locked");
  // One item for the finished run and one for the running run: both are back after the rollback.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM run_items"), "2");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM run_logs"), "2");
  Sql("DROP TRIGGER keep_runs");

  // The finished run goes whatever its age and the running one stays, with its single log line.
  EXPECT_EQ(store_->ClearRuns().value_or(-1), 1);
  EXPECT_EQ(Ids(*store_->ListRunsFiltered(0, {}, 0)), std::vector<std::int64_t>{running});
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM run_logs"), "1");
}

TEST_F(StoreTest, LoadStatsCountsFinishedRuns) {
  auto empty = store_->LoadStats();
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Stats{});
  EXPECT_EQ(core::DumpJson(empty->ToJson()), R"({"runs":0,"bytes":0,"successes":0,"partials":0,"failures":0})");

  auto job = MakeJob(MakeServer());
  MakeRun(job, kT0, kRunSuccess);
  MakeRun(job, kT0, kRunCanceled);
  MakeRun(job, kT0, kRunRunning);
  // The canceled run counts among the runs and adds its 10 bytes, but has no column of its own, so
  // the three outcomes add up to less than the runs. The running one is not counted at all.
  EXPECT_EQ(*store_->LoadStats(), (Stats{.Runs = 2, .Bytes = 20, .Successes = 1, .Partials = 0, .Failures = 0}));
  MakeRun(job, kT0, kRunPartial);
  MakeRun(job, kT0, kRunFailed);
  EXPECT_EQ(*store_->LoadStats(), (Stats{.Runs = 4, .Bytes = 40, .Successes = 1, .Partials = 1, .Failures = 1}));

  // The totals are cached; every change to finished runs shows at once.
  ASSERT_TRUE(store_->RecoverStaleRuns());
  // The run left running above has just been turned into a failure, which makes two.
  EXPECT_EQ(store_->LoadStats()->Failures, 2);
  ASSERT_TRUE(store_->ClearRuns());
  EXPECT_EQ(*store_->LoadStats(), Stats{});
  MakeRun(job, kT0, kRunSuccess);
  EXPECT_EQ(store_->LoadStats()->Runs, 1);
  ASSERT_TRUE(store_->DeleteJob(job));
  EXPECT_EQ(*store_->LoadStats(), Stats{});
  auto other = MakeJob(MakeServer());
  MakeRun(other, kT0, kRunSuccess);
  EXPECT_EQ(store_->LoadStats()->Runs, 1);
  // The run started at the pinned time itself, and the cut-off is exclusive, so one second has to
  // be added to remove it.
  ASSERT_TRUE(store_->PruneRuns(kT0 + 1));
  EXPECT_EQ(*store_->LoadStats(), Stats{});
  MakeRun(other, kT0, kRunFailed);
  EXPECT_EQ(store_->LoadStats()->Failures, 1);
  // Deleting a server takes runs away without naming them, so the totals have to be refreshed on
  // this path too.
  ASSERT_TRUE(store_->DeleteServer(store_->GetJob(other)->ServerID));
  EXPECT_EQ(*store_->LoadStats(), Stats{});
}

// Runs ending while the totals are kept: the kept totals must always equal
// a fresh count, whatever the run was before (running, finished, missing).
TEST_F(StoreTest, KeptStatsFollowEndingRuns) {
  auto job = MakeJob(MakeServer());
  MakeRun(job, kT0, kRunSuccess);
  const auto running = [&] { return MakeRun(job, kT0, kRunRunning); };
  // Counts straight from the table over the raw connection, so no kept total can influence it. The
  // parts are joined in the same order as in the helper for the kept totals, which makes the two
  // texts comparable.
  const auto fresh = [&] {
    // Only backups count: restores and drills have totals of their own kind.
    return fmt::format("{}|{}|{}|{}|{}", Scalar("SELECT COUNT(*) FROM runs WHERE status <> 'running' AND kind = 'backup'"),
                       Scalar("SELECT COALESCE(SUM(bytes), 0) FROM runs WHERE status <> 'running' AND kind = 'backup'"),
                       Scalar("SELECT COUNT(*) FROM runs WHERE status = 'success' AND kind = 'backup'"),
                       Scalar("SELECT COUNT(*) FROM runs WHERE status = 'partial' AND kind = 'backup'"),
                       Scalar("SELECT COUNT(*) FROM runs WHERE status = 'failed' AND kind = 'backup'"));
  };
  const auto restoring = [&] {
    RunStart start;
    start.Kind = kRunRestore;
    start.JobID = job;
    start.Trigger = "manual";
    return *store_->StartRun(start);
  };
  const auto kept = [&] {
    auto s = store_->LoadStats();
    EXPECT_TRUE(s);
    return s ? fmt::format("{}|{}|{}|{}|{}", s->Runs, s->Bytes, s->Successes, s->Partials, s->Failures) : "";
  };
  // Started ahead of the table because two cases use each of them in turn; the later case meets
  // the run in the state the earlier one left.
  const std::int64_t first = running(), second = running();
  struct Case {
    const char* what;
    std::int64_t run;
    const char* status;
    std::int64_t bytes;
  };
  // The runs are started while this table is built, so all exist before the first total is read.
  // In the case that finishes a run again, the totals must lose the canceled run's 3 bytes, gain
  // 50 and one failure, and keep the number of runs.
  const Case cases[] = {
      {"running to success", running(), kRunSuccess, 100},
      {"running to partial", running(), kRunPartial, 7},
      {"running to failed", running(), kRunFailed, 0},
      {"running to canceled", first, kRunCanceled, 3},
      {"finished again, another status", first, kRunFailed, 50},
      {"still running", second, kRunRunning, 9},
      {"missing run", 999999, kRunSuccess, 1},
      {"after staying running", second, kRunSuccess, 11},
      {"a restore ends", restoring(), kRunSuccess, 5},
      {"a restore fails", restoring(), kRunFailed, 0},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(kept(), fresh()) << "before: " << c.what;  // totals kept from here on
    // Finishing a run that does not exist succeeds without effect, so this holds for the missing
    // id as well.
    ASSERT_TRUE(store_->FinishRun(c.run, c.status, "", c.bytes, 1, 0)) << c.what;
    EXPECT_EQ(kept(), fresh()) << c.what;
  }
}

// Several runs log at once while others read: every run's numbering stays
// gapless and nothing fails.
TEST_F(StoreTest, ConcurrentWritersAndReaders) {
  // The threads run on real time, so the pinned clock is replaced before any of them starts.
  store_->SetClock(core::NowUnix);
  auto job = MakeJob(MakeServer());
  constexpr int kWriters = 4, kLines = 100;
  std::vector<std::int64_t> runs;
  for (int i = 0; i < kWriters; ++i) runs.push_back(*store_->StartRun(job, "manual"));

  // Threads report trouble through the flag, and the test checks it once after they have all
  // ended.
  std::atomic<bool> failed{false}, done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // The writer number is captured by value, since the loop variable changes while the threads
    // run.
    threads.emplace_back([&, w] {
      for (int i = 0; i < kLines; ++i) {
        if (!store_->AppendLog(runs[w], "info", "line " + std::to_string(i))) failed = true;
      }
      if (!store_->FinishRun(runs[w], "success", "", 1, 1, 0)) failed = true;
    });
  }
  threads.emplace_back([&] {
    while (!done) {
      for (auto r : runs) {
        auto logs = store_->ListLogs(r, 0);
        if (!logs) failed = true;
        for (std::size_t i = 0; logs && i < logs->size(); ++i) {
          // A reader may find a run half written, but what it sees must already be numbered from 1
          // without a gap.
          if ((*logs)[i].Seq != static_cast<std::int64_t>(i + 1)) failed = true;
        }
      }
      if (!store_->ListRunsFiltered(0, {"success"}, 10) || !store_->LoadStats()) failed = true;
    }
  });
  // Joins the writers alone; the reader was added last and still runs. The flag has to be set
  // between these joins and the last one, or the final join would wait forever.
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  done = true;
  threads.back().join();

  EXPECT_FALSE(failed);
  for (auto r : runs) {
    auto logs = store_->ListLogs(r, 0);
    ASSERT_TRUE(logs);
    ASSERT_EQ(logs->size(), static_cast<std::size_t>(kLines));
    EXPECT_EQ(logs->back().Seq, kLines);
    EXPECT_EQ(logs->back().Message, "line " + std::to_string(kLines - 1));
  }
}

TEST_F(StoreTest, ArchiveListingsHoldOnlyForTheFileTheyWereReadFrom) {
  ArchiveListing l;
  l.Path = "/backups/srv/job/site/shop/shop_20261218_101010.tar.gz";
  l.Size = 1000;
  // Too large for a double to hold exactly, so the check one nanosecond later fails if the value
  // passes through floating point on its way.
  l.MTimeNs = 1'700'000'000'123'456'789;
  l.Files = 12;
  l.Bytes = 34567;
  l.TopLevel = 1;
  l.SingleDir = true;
  l.Strip = 2;
  ASSERT_TRUE(store_->PutArchiveListing(l));

  // Size and time are part of the question: the caller passes what the file has now, and the
  // stored listing counts only if both agree.
  auto got = store_->GetArchiveListing(l.Path, l.Size, l.MTimeNs);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Files, 12);
  EXPECT_EQ(got->Bytes, 34567);
  EXPECT_TRUE(got->SingleDir);
  EXPECT_EQ(got->Strip, 2);
  // Another size or modification time is another archive by that name.
  EXPECT_TRUE(store_->GetArchiveListing(l.Path, l.Size + 1, l.MTimeNs).error().Is(ErrNotFound));
  EXPECT_TRUE(store_->GetArchiveListing(l.Path, l.Size, l.MTimeNs + 1).error().Is(ErrNotFound));

  // A new reading replaces the old one; a dropped path is forgotten.
  l.Size = 2000;
  l.Files = 13;
  ASSERT_TRUE(store_->PutArchiveListing(l));
  EXPECT_EQ(store_->GetArchiveListing(l.Path, 2000, l.MTimeNs)->Files, 13);
  // A single path shows that the second reading took the place of the first instead of being added
  // beside it.
  EXPECT_EQ(*store_->ArchiveListingPaths(), std::vector<std::string>{l.Path});
  // Naming a path that was not stored is no error, so the caller need not check first.
  ASSERT_TRUE(store_->DropArchiveListings({l.Path, "/not/kept"}));
  EXPECT_TRUE(store_->ArchiveListingPaths()->empty());
}
