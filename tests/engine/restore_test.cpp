// Restores through the engine against the real peers: a site and MariaDB and
// PostgreSQL databases backed up, changed, then restored as copies and in
// place; a replace stopped half-way; and the requests refused before
// anything on the server changes.
#include <gmock/gmock.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "bt/ssh.h"
#include "core/strings.h"
#include "engine_fixture.h"

namespace pelora::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::addJob;
using testing::addPeerServer;
using testing::EngineHome;
using ::testing::HasSubstr;

// Runs the command under bash with `pipefail`, so a failure in any stage of a pipe counts and not
// just one in the last. Standard error is folded into the returned text, which means a stray
// warning would upset callers that compare the output. A bad exit status is recorded as a failure,
// but the test goes on.
std::string sh(const std::string& cmd) {
  auto r = testutil::RunShell("bash -o pipefail -c " + bt::ShellQuote(cmd) + " 2>&1");
  EXPECT_EQ(r.status, 0) << cmd << "\n" << r.out;
  return r.out;
}

// Polls the stored run every 20 ms. On timeout it records a failure and hands back the last row it
// saw, or a blank one, so that the caller still has a value to check.
store::Run waitFinished(Engine& e, std::int64_t runID, std::chrono::seconds limit = 180s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto r = e.Store().GetRun(runID);
    // The stored status alone does not end the wait. The engine must also report no active runs,
    // so another run still going keeps this one waiting too.
    if (r && r->Status != store::kRunRunning && e.ActiveRuns() == 0) return *r;
    if (std::chrono::steady_clock::now() > until) {
      // A fatal ASSERT needs a function returning void, so the timeout is reported this way and
      // followed by a return.
      ADD_FAILURE() << "run " << runID << " did not finish";
      return r ? *r : store::Run{};
    }
    std::this_thread::sleep_for(20ms);
  }
}

std::string logText(Engine& e, std::int64_t runID) {
  std::string out;
  const auto lines = e.Store().ListLogs(runID, 0);
  for (const auto& l : *lines) out += l.Level + " " + l.Message + "\n";
  return out;
}

// Every entry below `dir`: path, type, size, mode and the content's SHA-256.
std::string tree(const fs::path& dir) {
  // Paths are relative and the folder itself is left out, so a restored copy under another name
  // gives the same text. The 70000-byte file of makeSite, for example, shows as `sub/b.bin f 70000
  // 640`. Both lists are sorted because find follows directory order, and `-r` keeps sha256sum
  // from running when there are no files. Owners and times are not compared.
  return sh("cd '" + dir.string() +
            "' && find . -mindepth 1 -printf '%P %y %s %m\\n' | sort && "
            "find . -type f -print0 | sort -z | xargs -0 -r sha256sum");
}

// Shared ground for the tests: an engine, a peer server registered with it, and a parent folder in
// which sites and SQLite files are made. A test usually records the state at backup, changes the
// source, restores, and compares both the restored data and what was set aside.
class Restore : public ::testing::Test {
 protected:
  void SetUp() override {
    PELORA_REQUIRE_PEER("PELORA_TEST_SSH_PORT");
    e_ = home_.open();
    ASSERT_TRUE(e_);
    server_ = addPeerServer(*e_, "generic");
    // The sites live in a folder the test login owns, so a restore can put
    // its new folders beside them.
    const std::string user = *testutil::PeerEnv("PELORA_TEST_SSH_USER");
    // The numeric user and group are needed for the chown below.
    const passwd* pw = ::getpwnam(user.c_str());
    ASSERT_NE(pw, nullptr);
    ::chmod(parent_.path().c_str(), 0755);
    // Handing the folder to another user needs root rights, so the test process must have them
    // unless it already runs as the test login.
    ASSERT_EQ(::chown(parent_.path().c_str(), pw->pw_uid, pw->pw_gid), 0);
    owner_ = user;
  }

  // Backs the job up and returns its archive, relative to the backup folder.
  std::string backUp(std::int64_t jobID) {
    auto runID = e_->TriggerRun(jobID, "manual");
    EXPECT_TRUE(runID);
    store::Run run = waitFinished(*e_, *runID);
    EXPECT_EQ(run.Status, store::kRunSuccess) << run.Message << "\n" << logText(*e_, *runID);
    auto items = e_->Store().ListRunItems(*runID);
    // Only the first item's file is returned, so this helper suits jobs with a single item. A job
    // with more has to trigger its run itself, as the drill test does.
    EXPECT_TRUE(items && items->size() == 1);
    if (!items || items->empty()) return {};
    // Restore requests name an archive by its path below the destination root, so the root is
    // taken off here. This works on the path text alone and does not touch the disk.
    return fs::path(items->front().File).lexically_relative(home_.config().DefaultDestRoot).string();
  }

  // For requests that should be accepted: a refusal is recorded as a failure and gives a blank
  // run. Tests that expect a refusal call StartRestore directly.
  store::Run restore(const RestoreRequest& req, std::int64_t* runOut = nullptr) {
    auto runID = e_->StartRestore(req);
    EXPECT_TRUE(runID) << (runID ? "" : runID.error().Text());
    if (!runID) return {};
    // Set before the wait, so the caller can fetch the run's log whatever the outcome.
    if (runOut) *runOut = *runID;
    store::Run run = waitFinished(*e_, *runID);
    EXPECT_EQ(run.Kind, store::kRunRestore);
    return run;
  }

  // A site folder owned by the test login, with a few files of three modes.
  fs::path makeSite(const std::string& name) {
    const fs::path site = parent_.path() / name;
    // The listing and drill tests both expect a count of 3 files, so a file added here must be
    // matched there. The random content differs on each call, so equal hashes show that the bytes
    // really came through the archive. The chown comes last to cover everything just created; the
    // colon after the name also sets the login's own group.
    sh("mkdir -p '" + site.string() + "/sub' && cd '" + site.string() +
       "' && printf 'hello' > a.txt && head -c 70000 /dev/urandom > sub/b.bin && printf '#!/bin/sh\\n' > run.sh && "
       "chmod 0755 run.sh && chmod 0640 sub/b.bin && chown -R " + owner_ + ": '" + site.string() + "'");
    return site;
  }

  // Returns full paths in no particular order, so callers check that there is exactly one before
  // using the first.
  std::vector<fs::path> siblings(const std::string& prefix) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(parent_.path())) {
      if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path());
    }
    return out;
  }

  EngineHome home_;
  // Declared after `home_`, so it is destroyed first, while the home it was opened from still
  // exists.
  std::unique_ptr<Engine> e_;
  std::int64_t server_ = 0;
  testutil::TempDir parent_;
  std::string owner_;
};

TEST_F(Restore, SiteAsCopyThenInPlace) {
  const fs::path site = makeSite("shop");
  const auto job = addJob(*e_, server_, "site", {{"site", "shop", site.string(), ""}});
  const std::string archive = backUp(job);
  const std::string atBackup = tree(site);

  // What the new archive holds is read in the background, so that a
  // restore need not read it again before it starts.
  const fs::path full = fs::path(home_.config().DefaultDestRoot) / archive;
  // The stored listing is looked up by path, size and modification time together, so the test
  // needs the exact values from the file.
  struct stat st {};
  ASSERT_EQ(::stat(full.c_str(), &st), 0);
  // Whole nanoseconds: 5 s and 250 ns become 5000000250. The LL suffix keeps the product in 64
  // bits.
  const std::int64_t mtime = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
  // Starts out as an error so that the loop below is entered; the first successful lookup ends it,
  // or 30 seconds do.
  core::Result<store::ArchiveListing> kept = core::Fail(core::Error(""));
  for (auto until = std::chrono::steady_clock::now() + 30s; !kept && std::chrono::steady_clock::now() < until;) {
    kept = e_->Store().GetArchiveListing(full.string(), st.st_size, mtime);
    if (!kept) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(kept) << kept.error().Text();
  // The three regular files of makeSite; the `sub` folder is not counted.
  EXPECT_EQ(kept->Files, 3);
  EXPECT_TRUE(kept->SingleDir);
  EXPECT_EQ(kept->Strip, 1);

  // The source changes: a file gone, one edited, one new.
  sh("cd '" + site.string() + "' && rm a.txt && printf 'changed' > sub/b.bin && printf 'new' > new.txt");
  const std::string changed = tree(site);

  // The restore makes the folder its preview named.
  auto preview = e_->PreviewRestore({archive, server_, "copy", "", "", "", ""});
  ASSERT_TRUE(preview) << preview.error().Text();
  std::this_thread::sleep_for(1100ms);  // a stamp taken now would differ
  // The preview's stamp is passed back in. If the run took a stamp of its own after the pause, the
  // folder would not match `preview->Into` below.
  store::Run copy = restore({archive, server_, "copy", "", "", "", "", preview->Stamp});
  ASSERT_EQ(copy.Status, store::kRunSuccess) << copy.Message;
  EXPECT_EQ(copy.Subject, archive);
  auto copies = siblings("shop.restore-");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].string(), preview->Into);
  EXPECT_EQ(tree(copies[0]), atBackup);
  EXPECT_EQ(tree(site), changed) << "the original is untouched";

  // A site is replaced with the fifth field left empty, whereas the database tests must type the
  // name or path there.
  store::Run replace = restore({archive, server_, "replace", "", "", "", ""});
  ASSERT_EQ(replace.Status, store::kRunSuccess) << replace.Message;
  EXPECT_EQ(tree(site), atBackup);
  // The replaced folder stays beside the new one, with the edited state: `new.txt` present and
  // `a.txt` gone.
  auto aside = siblings("shop.before-restore-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(tree(aside[0]), changed);
  // Counts the copy and the replace; the filter by kind leaves the backup run out.
  EXPECT_THAT(*e_->Store().ListRunsFiltered(0, {}, 10, store::kRunRestore), ::testing::SizeIs(2));
}

TEST_F(Restore, StoppedReplacePutsTheOriginalBack) {
  const fs::path site = makeSite("big");
  // Incompressible, so that the upload lasts long enough to be stopped.
  sh("head -c 300000000 /dev/urandom > '" + (site / "blob.bin").string() + "' && chown " + owner_ + ": '" +
     (site / "blob.bin").string() + "'");
  const auto job = addJob(*e_, server_, "big", {{"site", "big", site.string(), ""}});
  const std::string archive = backUp(job);
  // Makes the live site differ from the archive. Without this, restored content left in place
  // would look the same as the original put back.
  sh("rm '" + (site / "a.txt").string() + "'");
  const std::string before = tree(site);

  auto runID = e_->StartRestore({archive, server_, "replace", "", "", "", ""});
  ASSERT_TRUE(runID) << runID.error().Text();
  const auto until = std::chrono::steady_clock::now() + 60s;
  bool sending = false;
  while (!sending && std::chrono::steady_clock::now() < until) {
    auto live = e_->LiveRun(*runID);
    // Waits for the upload-and-unpack phase and more than 8388608 bytes (8 MiB) out of roughly 300
    // MB, so the cancel lands in the middle of the transfer.
    sending = live && live->Phase == "上传并解压" && live->Bytes > (8 << 20);
    if (!sending) std::this_thread::sleep_for(5ms);
  }
  // If the transfer was never caught under way, the test fails here instead of canceling a run at
  // some other point.
  ASSERT_TRUE(sending) << logText(*e_, *runID);
  EXPECT_EQ(e_->LiveRun(*runID)->Subject, archive);
  EXPECT_TRUE(e_->CancelRunByID(*runID));
  store::Run run = waitFinished(*e_, *runID);
  EXPECT_EQ(run.Status, store::kRunCanceled) << run.Message;
  EXPECT_EQ(tree(site), before) << logText(*e_, *runID);
  EXPECT_TRUE(siblings("big.before-restore-").empty());
  // The brackets keep pgrep from matching the command line that carries the pattern: `[t]ar`
  // matches `tar` but not itself. It runs without `sh`, because pgrep exits with 1 when it finds
  // nothing, which is the result wanted here. The search covers the whole machine, so an unrelated
  // `tar -xzf` would fail the test.
  EXPECT_EQ(testutil::RunShell("pgrep -f '[t]ar -xzf'").out, "");
}

TEST_F(Restore, BadRequestsChangeNothing) {
  const fs::path site = makeSite("blog");
  const auto job = addJob(*e_, server_, "blog", {{"site", "blog", site.string(), ""}});
  const std::string archive = backUp(job);
  // The same bytes under a path that no backup run recorded, so the request itself has to say what
  // the archive is.
  const std::string stray = "stray/blog_20240101_000000.tar.gz";
  fs::create_directories(fs::path(home_.config().DefaultDestRoot) / "stray");
  fs::copy_file(fs::path(home_.config().DefaultDestRoot) / archive, fs::path(home_.config().DefaultDestRoot) / stray);
  // Covers the whole parent folder, so a new folder beside the site would show up as well as a
  // change inside it.
  const std::string before = tree(parent_.path());

  // Set to SSH mode but given no login or key.
  store::Server noSSH;
  noSSH.Name = "no-ssh";
  noSSH.Kind = "generic";
  noSSH.Host = "127.0.0.1";
  noSSH.Mode = "ssh";
  const auto bare = *e_->Store().CreateServer(noSSH);

  struct Case {
    // The fields are, in order: archive path, server, mode, target, the name typed again, kind,
    // database engine and stamp.
    RestoreRequest req;
    std::string error;
  };
  // Each row should break one rule and leave the rest acceptable, so that the expected text shows
  // which check refused it. An empty mode is not an error: the last restore of this test leaves it
  // empty and gets a copy.
  const std::vector<Case> cases = {
      {{"../etc/passwd", server_, "", "", "", "", ""}, "文件路径不合法"},
      {{"missing/x.tar.gz", server_, "", "", "", "", ""}, "备份文件不存在"},
      {{archive, server_, "move", "", "", "", ""}, "恢复方式只能是"},
      {{archive, 9999, "", "", "", "", ""}, "目标服务器不存在"},
      {{archive, bare, "", "", "", "", ""}, "没有配置 SSH"},
      {{archive, server_, "", "/", "", "", ""}, "/"},
      {{archive, server_, "replace", "/etc", "", "", ""}, "/etc"},
      {{archive, server_, "", "relative/dir", "", "", ""}, "绝对路径"},
      {{stray, server_, "", "", "", "", ""}, "请说明它是网站"},
      {{stray, server_, "", "", "", "database", "mysql"}, "数据库备份不能是 .tar.gz"},
      {{archive, server_, "", "", "", "", "", "2026-12-18 10:10"}, "时间戳格式"},
  };
  for (const auto& c : cases) {
    auto r = e_->StartRestore(c.req);
    ASSERT_FALSE(r) << c.req.Path << " " << c.req.Target;
    // The error's kind is checked as well as its text, so a bad request cannot pass for a failure
    // of another sort.
    EXPECT_TRUE(r.error().Is(core::ErrInvalid)) << r.error().Text();
    EXPECT_THAT(r.error().Text(), HasSubstr(c.error)) << c.req.Path << " " << c.req.Target;
  }
  // A refused request must not leave a run in the history either.
  EXPECT_TRUE(e_->Store().ListRunsFiltered(0, {}, 10, store::kRunRestore)->empty());
  EXPECT_EQ(tree(parent_.path()), before);

  // An archive the history does not know, named for what it is, restores.
  store::Run stranger = restore({stray, server_, "", (parent_.path() / "elsewhere").string(), "", "site", ""});
  EXPECT_EQ(stranger.Status, store::kRunSuccess) << stranger.Message;
  // No job is known for this archive, so the run carries 0.
  EXPECT_EQ(stranger.JobID, 0);
  // For a site copy the given target is a base name: the stamped suffix is still added to it.
  EXPECT_EQ(siblings("elsewhere.restore-").size(), 1u);
}

// ---- Databases ----

TEST_F(Restore, SQLiteAsCopyThenInPlace) {
  const fs::path db = parent_.path() / "app.db";
  // Compares rows rather than file bytes, since two SQLite files can hold the same data in
  // different bytes. The ordering keeps the text stable.
  auto rows = [](const fs::path& file) { return sh("sqlite3 '" + file.string() + "' 'SELECT * FROM t ORDER BY id'"); };
  sh("sqlite3 '" + db.string() + "' \"CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES (1, "
     "'one'), (2, '二');\" && chown " + owner_ + ": '" + db.string() + "' && chmod 0640 '" + db.string() + "'");
  const std::string atBackup = rows(db);
  const auto job = addJob(*e_, server_, "app", {{"database", "app", db.string(), "sqlite"}});
  const std::string archive = backUp(job);
  sh("sqlite3 '" + db.string() + "' \"DELETE FROM t WHERE id = 1; INSERT INTO t VALUES (3, 'new');\"");
  // The rows go from `1|one`, `2|二` to `2|二`, `3|new`, so each state holds a row the other lacks.
  const std::string changed = rows(db);

  store::Run copy = restore({archive, server_, "copy", "", "", "", ""});
  ASSERT_EQ(copy.Status, store::kRunSuccess) << copy.Message;
  auto copies = siblings("app.db.restore-");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(rows(copies[0]), atBackup);
  EXPECT_EQ(rows(db), changed) << "the original is untouched";

  // The item's name, `app`, does not count as confirmation; for SQLite the full file path has to
  // be typed.
  auto unconfirmed = e_->StartRestore({archive, server_, "replace", "", "app", "", ""});
  ASSERT_FALSE(unconfirmed);
  EXPECT_THAT(unconfirmed.error().Text(), HasSubstr("再输入一遍文件路径"));
  store::Run replace = restore({archive, server_, "replace", "", db.string(), "", ""});
  ASSERT_EQ(replace.Status, store::kRunSuccess) << replace.Message;
  EXPECT_EQ(rows(db), atBackup);
  // The file keeps its owner and mode, and what it held is kept aside.
  EXPECT_EQ(sh("stat -c '%U %a' '" + db.string() + "'"), owner_ + " 640\n");
  // Unlike a site's, the previous state of a database is kept in the backup folder next to the
  // archive.
  const fs::path folder = (fs::path(home_.config().DefaultDestRoot) / archive).parent_path();
  std::vector<fs::path> before;
  for (const auto& f : fs::directory_iterator(folder)) {
    if (f.path().filename().string().find(".before-restore.") != std::string::npos) before.push_back(f.path());
  }
  ASSERT_EQ(before.size(), 1u);
  // What was kept is the gzipped database file itself and not SQL text, so once unpacked it can be
  // queried directly.
  const fs::path unpacked = parent_.path() / "before.db";
  sh("gzip -dc '" + before[0].string() + "' > '" + unpacked.string() + "'");
  EXPECT_EQ(rows(unpacked), changed);
}

// Runs SQL as root over the peer's socket. `--no-defaults` has to be the first option for the
// client to accept it. `-N` drops the column headings and `-B` separates columns with tabs, which
// the checksum parsing relies on.
std::string mariadb(const std::string& sql) {
  return sh("mariadb --no-defaults -N -B -S '" + *testutil::PeerEnv("PELORA_TEST_MYSQL_SOCKET") + "' -u root -e " +
            bt::ShellQuote(sql));
}

TEST_F(Restore, MariaDBAsCopyThenInPlace) {
  PELORA_REQUIRE_PEER("PELORA_TEST_MYSQL_SOCKET");
  mariadb(
      "DROP DATABASE IF EXISTS pelora_rs; CREATE DATABASE pelora_rs; "
      "CREATE TABLE pelora_rs.a (id INT PRIMARY KEY, name VARCHAR(50)) DEFAULT CHARSET=utf8mb4; "
      "CREATE TABLE pelora_rs.b (id INT PRIMARY KEY, v TEXT) DEFAULT CHARSET=utf8mb4; "
      "INSERT INTO pelora_rs.a VALUES (1, 'plain'), (2, '中文'), (3, 'it''s'); "
      "INSERT INTO pelora_rs.b VALUES (1, REPEAT('x', 1000));");
  // Prints one line per table: its full name, a tab and the checksum.
  auto sums = [](const std::string& db) { return mariadb("CHECKSUM TABLE " + db + ".a, " + db + ".b EXTENDED"); };
  const std::string atBackup = sums("pelora_rs");
  const auto job = addJob(*e_, server_, "db", {{"database", "pelora_rs", "", "mariadb"}});
  const std::string archive = backUp(job);

  // One table gone and one row edited, so the replace has to recreate a table as well as bring
  // back old data.
  mariadb("DROP TABLE pelora_rs.b; UPDATE pelora_rs.a SET name = 'edited' WHERE id = 1;");

  std::int64_t copyID = 0;
  store::Run copy = restore({archive, server_, "copy", "", "", "", ""}, &copyID);
  ASSERT_EQ(copy.Status, store::kRunSuccess) << copy.Message << "\n" << logText(*e_, copyID);
  // The backslashes make each underscore literal, since LIKE otherwise takes it for any single
  // character.
  const std::string copyName = mariadb("SHOW DATABASES LIKE 'pelora\\_rs\\_restore\\_%'");
  ASSERT_FALSE(copyName.empty());
  // The client ends its output with a newline, which must go before the name is put into further
  // SQL.
  const std::string name(core::TrimSpace(copyName));
  // The checksums name their tables; compare the numbers.
  auto numbers = [](std::string text) {
    // Keeps what follows the last tab of each line: `pelora_rs.a\t11` and `pelora_rs.b\t22` become
    // `11,22,`. Lines without a tab are dropped.
    std::string out;
    for (const auto& line : core::Split(text, "\n")) {
      auto tab = line.rfind('\t');
      if (tab != std::string::npos) out += line.substr(tab + 1) + ",";
    }
    return out;
  };
  EXPECT_EQ(numbers(sums(name)), numbers(atBackup));
  EXPECT_THAT(copy.Message, HasSubstr("2 张表"));

  // In place: refused without the name typed again.
  auto unconfirmed = e_->StartRestore({archive, server_, "replace", "", "pelora", "", ""});
  ASSERT_FALSE(unconfirmed);
  // `pelora` is only the beginning of the name; the whole of it has to match.
  EXPECT_THAT(unconfirmed.error().Text(), HasSubstr("覆盖恢复需要再输入一遍数据库名 pelora_rs"));
  store::Run replace = restore({archive, server_, "replace", "", "pelora_rs", "", ""});
  ASSERT_EQ(replace.Status, store::kRunSuccess) << replace.Message;
  EXPECT_EQ(numbers(sums("pelora_rs")), numbers(atBackup));

  // The live state before the replace was kept, out of retention's count.
  const fs::path folder = (fs::path(home_.config().DefaultDestRoot) / archive).parent_path();
  std::vector<fs::path> kept;
  for (const auto& f : fs::directory_iterator(folder)) {
    if (f.path().filename().string().find(".before-restore.") != std::string::npos) kept.push_back(f.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  const std::string dump = sh("gzip -dc '" + kept[0].string() + "'");
  EXPECT_THAT(dump, HasSubstr("edited"));
  // Table `b` was already dropped when the replace began, so a dump of the live state cannot
  // contain it. Finding it would mean that the kept file was not taken from the live database.
  EXPECT_THAT(dump, ::testing::Not(HasSubstr("CREATE TABLE `b`")));
  mariadb("DROP DATABASE pelora_rs; DROP DATABASE " + name);
}

TEST_F(Restore, DrillsProveTheNewestArchivesAndCleanUp) {
  PELORA_REQUIRE_PEER("PELORA_TEST_MYSQL_SOCKET");
  mariadb(
      "DROP DATABASE IF EXISTS pelora_dr; CREATE DATABASE pelora_dr; "
      "CREATE TABLE pelora_dr.a (id INT PRIMARY KEY) DEFAULT CHARSET=utf8mb4; "
      "CREATE TABLE pelora_dr.b (id INT PRIMARY KEY, v TEXT) DEFAULT CHARSET=utf8mb4; "
      "CREATE VIEW pelora_dr.v AS SELECT id FROM pelora_dr.a; "
      "INSERT INTO pelora_dr.a VALUES (1), (2), (3); INSERT INTO pelora_dr.b VALUES (1, 'x');");
  const fs::path site = makeSite("drilled");
  const auto job = addJob(*e_, server_, "drilled",
                          {{"site", "drilled", site.string(), ""}, {"database", "pelora_dr", "", "mariadb"}});
  // The stored job is read, changed and written back whole, so its other fields survive the
  // update.
  auto stored = *e_->Store().GetJob(job);
  stored.DrillServerID = server_;
  // Makes a successful backup start a drill on its own, with no call to TriggerDrill.
  stored.DrillEvery = "backup";
  ASSERT_TRUE(e_->Store().UpdateJob(stored));
  auto drillRuns = [&] { return *e_->Store().ListRunsFiltered(job, {}, 10, store::kRunDrill); };
  auto lastDrills = [&] {
    std::map<std::string, store::Drill> out;
    // Held in a variable because a range-for over a dereferenced temporary would outlive the
    // result it reads from. A later entry with the same kind and name replaces an earlier one in
    // the map.
    const auto all = e_->Store().ListDrills();
    for (const auto& d : *all) out[d.Kind + "/" + d.Name] = d;
    return out;
  };
  const std::string home = sh("getent passwd " + owner_ + " | cut -d: -f6");
  auto leftovers = [&] {
    // Empty when neither a drill database nor a drill folder in the login's home remains. grep
    // exits with 1 when nothing matches, which `sh` would report as a failure, hence the `||
    // true`.
    return mariadb("SHOW DATABASES LIKE 'pelora\\_drill\\_%'") +
           sh("ls -a '" + std::string(core::TrimSpace(home)) + "' | grep pelora-drill || true");
  };

  // A successful backup is followed by its drill.
  auto backupRun = e_->TriggerRun(job, "manual");
  ASSERT_TRUE(backupRun);
  ASSERT_EQ(waitFinished(*e_, *backupRun).Status, store::kRunSuccess);
  // The drill gets a run of its own, which may not be in the store yet when the backup's wait
  // ends, so it is polled for first.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (drillRuns().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(drillRuns().size(), 1u);
  store::Run drill = waitFinished(*e_, drillRuns().front().ID);
  EXPECT_EQ(drill.Status, store::kRunSuccess) << drill.Message << "\n" << logText(*e_, drill.ID);
  auto drills = lastDrills();
  EXPECT_EQ(drills["database/pelora_dr"].Status, "ok") << drills["database/pelora_dr"].Message;
  // The view is not counted as a table. The rows are 3 from `a` and 1 from `b`.
  EXPECT_EQ(drills["database/pelora_dr"].Tables, 2);
  EXPECT_EQ(drills["database/pelora_dr"].Rows, 4);
  EXPECT_EQ(drills["site/drilled"].Status, "ok") << drills["site/drilled"].Message;
  EXPECT_EQ(drills["site/drilled"].Files, 3);
  EXPECT_EQ(leftovers(), "");

  // The newest dump cut short between statements: it loads without an
  // error, and the drill still fails it.
  const fs::path folder = fs::path(home_.config().DefaultDestRoot) / "peer/drilled/database/pelora_dr";
  std::string newest;
  // Keeps the last name seen, which is enough because one backup has left a single dump here.
  for (const auto& f : fs::directory_iterator(folder)) newest = f.path().string();
  ASSERT_FALSE(newest.empty());
  const std::string cut = folder.string() + "/pelora_dr_29990101_000000.sql.gz";
  // Dropping the closing comment leaves every SQL statement whole. Both the far-off date in the
  // name and the modification time an hour ahead make this file the newest, whichever of the two
  // is used to choose.
  sh("gzip -dc '" + newest + "' | grep -v '^-- Dump completed' | gzip -c > '" + cut + "' && touch -d '+1 hour' '" +
     cut + "'");
  auto manual = e_->TriggerDrill(job, "manual");
  ASSERT_TRUE(manual) << manual.error().Text();
  drill = waitFinished(*e_, *manual);
  EXPECT_EQ(drill.Status, store::kRunFailed);
  EXPECT_THAT(drill.Message, HasSubstr("导出不完整：没有结束标记"));
  EXPECT_EQ(lastDrills()["database/pelora_dr"].Status, "failed");
  // A failed drill has to clean up just as a successful one does.
  EXPECT_EQ(leftovers(), "");
  mariadb("DROP DATABASE pelora_dr");

  // No drill server, no drill.
  stored.DrillServerID = 0;
  ASSERT_TRUE(e_->Store().UpdateJob(stored));
  auto refused = e_->TriggerDrill(job, "manual");
  // The refusal comes from the call itself, so there is no run to wait for.
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(core::ErrInvalid));
}

TEST_F(Restore, PostgresAsCopyThenInPlace) {
  PELORA_REQUIRE_PEER("PELORA_TEST_PG_PORT");
  // `-X` skips the user's startup file and `-At` prints bare values. Without ON_ERROR_STOP psql
  // could exit with 0 after a failed statement. Notices are silenced because `sh` mixes standard
  // error into the text being compared.
  const std::string psql = "PGOPTIONS='-c client_min_messages=warning' psql -X -q -At -h '" +
                           *testutil::PeerEnv("PELORA_TEST_PG_SOCKDIR") + "' -p " +
                           *testutil::PeerEnv("PELORA_TEST_PG_PORT") + " -U postgres -v ON_ERROR_STOP=1";
  // Each statement has its own `-c`: several in one would run as a single transaction, and
  // PostgreSQL refuses to create or drop a database inside one.
  sh(psql + " -d postgres -c 'DROP DATABASE IF EXISTS pelora_pgrs' -c 'CREATE DATABASE pelora_pgrs'");
  sh(psql +
     " -d pelora_pgrs -c \"CREATE TABLE a (id int PRIMARY KEY, name text); CREATE TABLE b (id int, v text); "
     "INSERT INTO a VALUES (1, 'plain'), (2, '中文'), (3, 'it''s'); INSERT INTO b SELECT g, md5(g::text) FROM "
     "generate_series(1, 500) g\"");
  auto sums = [&](const std::string& db) {
    // One hash per table over its rows in `id` order. The output does not name the tables or the
    // database, so it can be compared across databases as it is.
    return sh(psql + " -d " + db +
              " -c \"SELECT md5(string_agg(a::text, ',' ORDER BY id)) FROM a\" "
              "-c \"SELECT md5(string_agg(b::text, ',' ORDER BY id)) FROM b\"");
  };
  const std::string atBackup = sums("pelora_pgrs");

  // The server's database password is PostgreSQL's.
  auto server = *e_->Store().GetServer(server_);
  // Both secrets are sealed and stored anew, before the job is added and run, because the backup
  // and the restores below use this server record.
  Credentials plain;
  plain.SSHKey = testutil::ReadFile(*testutil::PeerEnv("PELORA_TEST_SSH_KEY"));
  plain.DBPassword = *testutil::PeerEnv("PELORA_TEST_PG_PASSWORD");
  auto sealed = *e_->SealSecrets(plain);
  server.SSHKeyEnc = sealed.SSHKey;
  server.DBPassEnc = sealed.DBPassword;
  ASSERT_TRUE(e_->Store().UpdateServer(server));

  const auto job = addJob(*e_, server_, "pg", {{"database", "pelora_pgrs", "", "postgres"}});
  const std::string archive = backUp(job);
  sh(psql + " -d pelora_pgrs -c 'DROP TABLE b' -c \"UPDATE a SET name = 'edited' WHERE id = 1\"");

  // A database copy given a target uses that exact name, with no stamp added.
  store::Run copy = restore({archive, server_, "copy", "pelora_pgrs_copy", "", "", ""});
  ASSERT_EQ(copy.Status, store::kRunSuccess) << copy.Message;
  EXPECT_EQ(sums("pelora_pgrs_copy"), atBackup);

  store::Run replace = restore({archive, server_, "replace", "", "pelora_pgrs", "", ""});
  ASSERT_EQ(replace.Status, store::kRunSuccess) << replace.Message;
  EXPECT_EQ(sums("pelora_pgrs"), atBackup);

  // A dump that fails to load fails the run with the client's own line.
  sh(psql + " -d postgres -c 'DROP DATABASE IF EXISTS pelora_pgbad' -c 'CREATE DATABASE pelora_pgbad'");
  const fs::path bad = fs::path(home_.config().DefaultDestRoot) / "stray/pelora_pgrs_20240101_000000.sql.gz";
  fs::create_directories(bad.parent_path());
  // The first two statements are valid and the third is misspelled, so the load breaks after work
  // has already been done.
  sh("printf 'CREATE TABLE t (id int);\\nINSERT INTO t VALUES (1);\\nSELEC broken;\\n' | gzip -c > '" + bad.string() +
     "'");
  // The target differs from the database named in the file, and the name typed again is the
  // target's, the one about to be overwritten.
  store::Run failed = restore({"stray/" + bad.filename().string(), server_, "replace", "pelora_pgbad", "pelora_pgbad",
                               "database", "postgres"});
  EXPECT_EQ(failed.Status, store::kRunFailed);
  EXPECT_THAT(failed.Message, HasSubstr("syntax error"));
  sh(psql + " -d postgres -c 'DROP DATABASE pelora_pgrs' -c 'DROP DATABASE pelora_pgrs_copy' "
            "-c 'DROP DATABASE pelora_pgbad'");
}

}  // namespace
}  // namespace pelora::engine
