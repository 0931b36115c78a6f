// End to end through the test peers: real sshd, tar, gzip, mariadb-dump,
// pg_dump, sqlite files and the mongodump stand-in, driven by Run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "backup/commands.h"
#include "backup/runner.h"
#include "backup/sources.h"
#include "backup/verify.h"
#include "helpers.h"
#include "testutil.h"

namespace pelora::backup {
namespace {

namespace fs = std::filesystem;
using testutil::PeerEnv;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

// Runs a local shell command and returns its standard output.
std::string capture(const std::string& cmd) {
  // With pipefail a failure in an early stage of a pipeline, such as gzip before mariadb, becomes
  // the status of the whole command. Quoting hands cmd to bash as one argument, so its own quotes
  // reach bash unchanged.
  auto r = testutil::RunShell("exec bash -o pipefail -c " + bt::ShellQuote(cmd));
  // A failing command marks the test as failed but does not stop it; the caller still gets
  // whatever was printed.
  EXPECT_EQ(r.status, 0) << cmd << "\n" << r.out;
  return r.out;
}

// A temporary folder the test login can read.
struct PublicDir : TempDir {
  // Mode 0755 lets other users list and enter the folder, while only its owner can write there.
  PublicDir() { ::chmod(path().c_str(), 0755); }
};

// Keeps log lines in memory with the level as their first word, so a test looks for "warn ..." or
// "info ..." by prefix. The mutex covers both adding and searching, which allows lines to arrive
// from several threads.
class RecordingLogger : public Logger {
 public:
  void Error(const std::string& l) override { add("error " + l); }
  void Info(const std::string& l) override { add("info " + l); }
  void Warn(const std::string& l) override { add("warn " + l); }
  bool has(const std::string& prefix) {
    std::lock_guard g(mu_);
    for (const auto& l : lines_) {
      if (l.starts_with(prefix)) return true;
    }
    return false;
  }

 private:
  void add(std::string l) {
    std::lock_guard g(mu_);
    lines_.push_back(std::move(l));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Tests share one SSH connection and one detected host, while each has its own log, destination
// and source folder. A test builds a source with generic, describes the items with options, and
// hands both to run.
class E2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come first, since the lines below dereference the peer's settings without checking
    // them.
    PELORA_REQUIRE_PEER("PELORA_TEST_SSH_PORT");
    // Only the first test dials. If dialling fails, conn_ stays empty and the next test tries
    // again.
    if (!conn_) {
      bt::SSHTarget t;
      t.Host = *PeerEnv("PELORA_TEST_SSH_HOST");
      t.Port = std::stoi(*PeerEnv("PELORA_TEST_SSH_PORT"));
      t.User = *PeerEnv("PELORA_TEST_SSH_USER");
      // The key, not the password: every sshd peer started on this machine
      // sets the shared login's password afresh.
      t.PrivateKey = ReadFile(*PeerEnv("PELORA_TEST_SSH_KEY"));
      auto c = bt::DialSSH(core::Context::Background(), std::chrono::seconds(20), t);
      ASSERT_TRUE(c) << c.error().Text();
      conn_ = *c;
      auto host = probe::Detect(core::Context::Background(), *conn_);
      ASSERT_TRUE(host) << host.error().Text();
      host_ = *host;
    }
  }
  // The connection is static, so without this it would stay open until the process ends.
  static void TearDownTestSuite() { conn_.reset(); }

  // Makes a new source on the shared connection. No database password is set, so tests that need
  // one fill in DBPassword themselves.
  std::shared_ptr<GenericSource> generic(std::vector<std::string> excludes = {}) {
    auto s = std::make_shared<GenericSource>();
    s->SSH = OverSSH(conn_);
    s->Host = host_;
    s->Excludes = std::move(excludes);
    s->Log = log_;
    return s;
  }

  // Archives land under <dest_>/srv/job/<kind>/<name>, the path the tests look in afterwards.
  // Tests change DestRoot, the retention settings or the callbacks on the returned copy.
  Options options(std::vector<Item> items) {
    Options o;
    o.DestRoot = dest_.str();
    o.ServerSlug = "srv";
    o.JobSlug = "job";
    o.Items = std::move(items);
    o.Verify = true;
    o.MinFreeBytes = 1;
    return o;
  }

  Result run(Source& src, const Options& o, const core::Context& ctx = core::Context::Background()) {
    return backup::Run(ctx, src, *log_, o);
  }

  // A folder that does not exist gives an empty list, so "nothing was left behind" holds whether
  // or not it was created. Sorting is needed because directory iteration has no fixed order.
  static std::vector<std::string> filesIn(const fs::path& dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Static because the test framework builds a new fixture object for each test.
  static inline std::shared_ptr<bt::SSH> conn_;
  static inline probe::Host host_;
  std::shared_ptr<RecordingLogger> log_ = std::make_shared<RecordingLogger>();
  TempDir dest_;
  PublicDir src_;
};

TEST_F(E2E, SiteArchiveHonoursExcludes) {
  EXPECT_TRUE(host_.Tools.GNUTar);
  const fs::path site = src_ / "my site";
  fs::create_directories(site / "a/b/c");
  fs::create_directories(site / "it's");
  fs::create_directories(site / "logs");
  WriteFile(site / "index.html", "<h1>hi</h1>");
  WriteFile(site / "a/b/c/deep.txt", "deep");
  // The quote in a kept name, like the one in the excluded folder, shows that names survive the
  // remote shell's quoting.
  WriteFile(site / "keep's.txt", "kept");
  WriteFile(site / "it's/secret.txt", "excluded with its folder");
  WriteFile(site / "logs/app.log", "excluded");
  WriteFile(site / "a/debug.log", "excluded");
  // The blanks around the first pattern must be trimmed for it to match. It applies at any depth:
  // a/debug.log goes as well as logs/app.log.
  auto excludes = NormalizeExcludes({" *.log ", "it's"});
  ASSERT_TRUE(excludes);
  auto src = generic(*excludes);

  Result res = run(*src, options({{"site", "my site", site.string(), "", 0}}));
  ASSERT_TRUE(res.status) << res.status.error().Text();
  ASSERT_EQ(res.Files.size(), 1u) << (res.Failures.empty() ? "" : res.Failures[0]);
  // The folder keeps the item's name as it is, while the file name turns the blank into '-' and
  // adds the date and time.
  EXPECT_TRUE(std::regex_match(res.Files[0],
                               std::regex(dest_.str() + "/srv/job/site/my site/my-site_\\d{8}_\\d{6}\\.tar\\.gz")))
      << res.Files[0];

  std::string listing = capture("tar -tzf '" + res.Files[0] + "' | sort");
  // logs/ stays as an empty folder since only its content matched a pattern, whereas it's/ is gone
  // together with its file.
  EXPECT_EQ(listing,
            "my site/\nmy site/a/\nmy site/a/b/\nmy site/a/b/c/\nmy site/a/b/c/deep.txt\nmy site/index.html\n"
            "my site/keep's.txt\nmy site/logs/\n");
  EXPECT_TRUE(verifyArchive(res.Files[0], "site"));
  VerifyReport full = VerifyFull(core::Context::Background(), res.Files[0], "site");
  ASSERT_TRUE(full.status) << full.status.error().Text();
  // Folders count as entries: five folders and three files make eight.
  EXPECT_EQ(full.Entries, 8);
}

// Site folders come from the host's own listing, so their names are not
// ours to choose: one named like a tar option is still archived as a folder,
// and the option never takes effect.
TEST_F(E2E, FolderNamedLikeAnOptionIsArchivedAsAFolder) {
  // Each name would do something visible if tar took it as an option: --remove-files would delete
  // the sources, and the checkpoint action would create a file called pwned.
  for (const std::string name : {"-x", "--remove-files", "--checkpoint-action=exec=touch pwned"}) {
    SCOPED_TRACE(name);
    const fs::path parent = src_ / "options";
    fs::create_directories(parent / name);
    WriteFile(parent / name / "index.html", "<h1>hi</h1>");
    WriteFile(parent / "beside.txt", "not in the archive");
    auto src = generic();
    Result res = run(*src, options({{"site", name, (parent / name).string(), "", 0}}));
    ASSERT_EQ(res.Files.size(), 1u) << (res.Failures.empty() ? "" : res.Failures[0]);
    // The "./" in front keeps the name from starting with a dash. The ordinary folder in the test
    // above is stored without it.
    EXPECT_EQ(capture("tar -tzf '" + res.Files[0] + "' | sort"), "./" + name + "/\n./" + name + "/index.html\n");
    EXPECT_TRUE(fs::exists(parent / name / "index.html")) << "files stay where they are";
    // The file could appear in whichever folder tar was started from, so both candidates are
    // checked.
    EXPECT_FALSE(fs::exists(parent / "pwned"));
    EXPECT_FALSE(fs::exists(parent / name / "pwned"));
    fs::remove_all(parent);
  }
}

TEST_F(E2E, ChangingFilesAndMissingFolders) {
  // A file that grows while tar reads it: tar exits 1, the archive counts.
  const fs::path site = src_ / "busy";
  fs::create_directories(site);
  // 32 MiB keep tar reading long enough for the appender to change the file under it.
  WriteFile(site / "growing.bin", std::string(32 << 20, 'g'));
  std::atomic<bool> done{false};
  std::thread appender([&] {
    while (!done) {
      FILE* f = std::fopen((site / "growing.bin").c_str(), "a");
      std::fputc('x', f);
      std::fclose(f);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto src = generic();
  Result res = run(
      *src, options({{"site", "busy", site.string(), "", 0}, {"site", "gone", (src_ / "not-there").string(), "", 0}}));
  // Must be set before the join, as the appender loops until it sees the flag.
  done = true;
  appender.join();
  // Both items ran in one call, so the missing folder did not cost the busy one its archive.
  EXPECT_EQ(res.Succeeded, 1);
  EXPECT_TRUE(log_->has("warn busy 在打包过程中有文件被修改，备份包完整，但个别文件可能不是最终状态"));

  // A missing folder: tar exits 2 and the item fails with tar's digest.
  ASSERT_EQ(res.Failures.size(), 1u);
  EXPECT_TRUE(res.Failures[0].starts_with("site gone: 远程命令失败: ")) << res.Failures[0];
  // The message must carry tar's own words in brackets, not just the exit status.
  EXPECT_NE(res.Failures[0].find("(tar: "), std::string::npos) << res.Failures[0];
  EXPECT_TRUE(filesIn(dest_ / "srv/job/site/gone").empty());
}

// Switches the test login's MySQL client settings for one test.
class MyCnf {
 public:
  explicit MyCnf(const std::string& variant) { install(variant); }
  // Puts the socket settings back however the test ends, so a later test does not inherit the TCP
  // ones.
  ~MyCnf() { install(*PeerEnv("PELORA_TEST_MYSQL_CNF_SOCKET")); }

 private:
  // The target's ~ stays outside the quotes so that the shell expands it to the login's home.
  // Owner and mode 600 let that login alone read the file.
  static void install(const std::string& from) {
    capture("install -m 600 -o peloratest -g peloratest '" + from + "' ~peloratest/.my.cnf");
  }
};

// Connects as root over the socket and ignores option files, so MyCnf has no effect here. -N and
// -B print bare rows with tabs between columns. The statement sits inside double quotes for the
// shell, so it must not contain a double quote, a dollar sign or a backtick.
std::string mariadb(const std::string& sql) {
  return capture("mariadb --no-defaults -N -B -S '" + *PeerEnv("PELORA_TEST_MYSQL_SOCKET") + "' -u root -e \"" + sql +
                 "\"");
}

TEST_F(E2E, MariaDBDumpsRestore) {
  PELORA_REQUIRE_PEER("PELORA_TEST_MYSQL_SOCKET");
  const std::string sock = *PeerEnv("PELORA_TEST_MYSQL_SOCKET");
  const std::string password = *PeerEnv("PELORA_TEST_MYSQL_PASSWORD");
  const std::string table = "SELECT id, name FROM pelora_shop.t ORDER BY id";
  mariadb(
      "DROP DATABASE IF EXISTS pelora_shop; CREATE DATABASE pelora_shop; "
      "CREATE TABLE pelora_shop.t (id INT PRIMARY KEY, name VARCHAR(50)) DEFAULT CHARSET=utf8mb4; "
      "INSERT INTO pelora_shop.t VALUES (1, 'plain'), (2, '中文'), (3, 'it\\'s');");
  const std::string want = mariadb(table);
  // Checks the test data itself first, so a difference after the restore can be blamed on the
  // dump.
  ASSERT_EQ(want, "1\tplain\n2\t中文\n3\tit's\n");

  struct Case {
    const char* name;
    const char* cnf;  // which client settings the login uses
    std::string password;
  };
  // Over TCP the account needs the password (given on standard input);
  // over the socket it logs in without one.
  std::vector<Case> cases = {{"password on stdin", "PELORA_TEST_MYSQL_CNF_TCP", password},
                             {"socket login", "PELORA_TEST_MYSQL_CNF_SOCKET", ""}};
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so the socket settings are back before the next case
    // installs its own.
    MyCnf cnf(*PeerEnv(c.cnf));
    auto src = generic();
    src->DBPassword = c.password;
    Result res = run(*src, options({{"database", "pelora_shop", "", "mariadb", 0}}));
    ASSERT_EQ(res.Files.size(), 1u) << c.name << ": " << (res.Failures.empty() ? "" : res.Failures[0]);
    EXPECT_TRUE(res.Files[0].ends_with(".sql.gz"));
    mariadb("DROP DATABASE pelora_shop");
    // No database is named here although it was just dropped, so the dump itself has to create and
    // select it.
    capture("gzip -dc '" + res.Files[0] + "' | mariadb --no-defaults -S '" + sock + "' -u root");
    EXPECT_EQ(mariadb(table), want) << c.name;
  }

  // The panel-host source: a refused password gets the hint; a fallback
  // candidate that logs in is chosen.
  MyCnf tcp(*PeerEnv("PELORA_TEST_MYSQL_CNF_TCP"));
  auto panelHost = std::make_shared<SSHSource>();
  panelHost->SSH = OverSSH(conn_);
  panelHost->MySQLRootPassword = "wrong-password";
  // The cases above have already left archives in this folder, so the refused run is compared with
  // this list rather than with an empty one.
  const auto before = filesIn(dest_ / "srv/job/database/pelora_shop");
  Result refused = run(*panelHost, options({{"database", "pelora_shop", "", "", 0}}));
  ASSERT_EQ(refused.Failures.size(), 1u);
  EXPECT_TRUE(refused.Failures[0].starts_with("database pelora_shop: 导出数据库 pelora_shop 失败: 远程命令失败: "))
      << refused.Failures[0];
  EXPECT_TRUE(refused.Failures[0].ends_with(
      "。填写的数据库密码被拒绝，请核对服务器上的 /root/.my.cnf 或面板「数据库」页面里的密码"))
      << refused.Failures[0];
  EXPECT_EQ(filesIn(dest_ / "srv/job/database/pelora_shop"), before) << "nothing new, no temporary file";

  // The first password is still the wrong one, so success shows that the source went on to the
  // second candidate.
  panelHost->MySQLFallbackPassword = password;
  Result chosen = run(*panelHost, options({{"database", "pelora_shop", "", "", 0}}));
  EXPECT_EQ(chosen.Succeeded, 1) << (chosen.Failures.empty() ? "" : chosen.Failures[0]);
  mariadb("DROP DATABASE pelora_shop");
}

TEST_F(E2E, PostgresDumpRestores) {
  PELORA_REQUIRE_PEER("PELORA_TEST_PG_PORT");
  // -X ignores the user's psqlrc, and -At prints bare rows with '|' between columns. ON_ERROR_STOP
  // makes a failing statement end psql with an error, which capture then reports.
  const std::string psql = "PGOPTIONS='-c client_min_messages=warning' psql -X -q -At -h '" +
                           *PeerEnv("PELORA_TEST_PG_SOCKDIR") + "' -p " + *PeerEnv("PELORA_TEST_PG_PORT") +
                           " -U postgres -v ON_ERROR_STOP=1";
  // Each statement has its own -c because several in one string run as a single transaction, and
  // PostgreSQL does not create or drop databases inside one.
  capture(psql +
          " -d postgres -c 'DROP DATABASE IF EXISTS pelora_app' -c 'DROP DATABASE IF EXISTS pelora_fresh' "
          "-c 'CREATE DATABASE pelora_app' -c 'CREATE DATABASE pelora_fresh'");
  capture(psql +
          " -d pelora_app -c \"CREATE TABLE t (id int PRIMARY KEY, name text); "
          "INSERT INTO t VALUES (1, 'plain'), (2, '中文'), (3, 'it''s')\"");
  const std::string query = " -c 'SELECT id, name FROM t ORDER BY id'";
  const std::string want = capture(psql + " -d pelora_app" + query);
  ASSERT_EQ(want, "1|plain\n2|中文\n3|it's\n");

  auto src = generic();
  src->DBPassword = *PeerEnv("PELORA_TEST_PG_PASSWORD");
  Result res = run(*src, options({{"database", "pelora_app", "", "postgres", 0}}));
  ASSERT_EQ(res.Files.size(), 1u) << (res.Failures.empty() ? "" : res.Failures[0]);
  // Restored into a second, empty database while the original still exists, so the dump must not
  // depend on the original name.
  capture("gzip -dc '" + res.Files[0] + "' | " + psql + " -d pelora_fresh >/dev/null");
  EXPECT_EQ(capture(psql + " -d pelora_fresh" + query), want);

  // Without the password the dump refuses to ask for one and fails.
  src->DBPassword.clear();
  Result refused = run(*src, options({{"database", "pelora_app", "", "postgres", 0}}));
  ASSERT_EQ(refused.Failures.size(), 1u);
  // Looks for one word only, as the rest of the text comes from the dump tool.
  EXPECT_NE(refused.Failures[0].find("password"), std::string::npos) << refused.Failures[0];
  capture(psql + " -d postgres -c 'DROP DATABASE pelora_app' -c 'DROP DATABASE pelora_fresh'");
}

TEST_F(E2E, SQLiteFileAndMongoDump) {
  PELORA_REQUIRE_PEER("PELORA_TEST_MONGODUMP");
  const fs::path dbFile = src_ / "app.db";
  capture("sqlite3 '" + dbFile.string() + "' \"CREATE TABLE t (x); INSERT INTO t VALUES (42);\"");
  ::chmod(dbFile.c_str(), 0644);
  auto src = generic();
  Result res =
      run(*src, options({{"database", "appdb", dbFile.string(), "sqlite3", 0}, {"database", "logs", "", "mongo", 0}}));
  ASSERT_EQ(res.Succeeded, 2) << (res.Failures.empty() ? "" : res.Failures[0]);
  // Sorted by path, so appdb comes before logs whichever order the run reported them in.
  std::sort(res.Files.begin(), res.Files.end());
  EXPECT_TRUE(res.Files[0].ends_with(".sqlite.gz")) << res.Files[0];
  // The SQLite database is backed up as a file, so the unpacked archive must equal it byte for
  // byte.
  EXPECT_EQ(capture("gzip -dc '" + res.Files[0] + "'"), ReadFile(dbFile));
  EXPECT_TRUE(res.Files[1].ends_with(".archive.gz")) << res.Files[1];
  EXPECT_TRUE(capture("gzip -dc '" + res.Files[1] + "'")
                  .starts_with("\x6d\xe2\x99\x81"
                               "db=logs\n"));
}

TEST_F(E2E, CancelMidStreamStopsTheRemoteTar) {
  // The process id makes the name unique, so the search for leftover processes cannot match those
  // of another run.
  const std::string marker = "bigsite-" + std::to_string(::getpid());
  const fs::path site = src_ / marker;
  fs::create_directories(site);
  capture("truncate -s 20G '" + (site / "huge.img").string() + "'");  // sparse: zeros to read for minutes

  auto ctx = core::Context::Background().Child();
  Options o = options({{"site", "big", site.string(), "", 0}});
  // Atomic, so the count holds even if progress is reported from another thread.
  std::atomic<std::int64_t> streamed{0};
  o.OnProgress = [&](const Item&, std::int64_t n) {
    // Cancels once more than 65536 bytes have been reported, so the archive is partly written when
    // the run is told to stop.
    if ((streamed += n) > (64 << 10)) ctx.Cancel();  // zeros compress ~1000:1: well inside the stream
  };
  std::vector<ItemResult> done;
  o.OnItemDone = [&](const Item&, const ItemResult& r) { done.push_back(r); };
  auto src = generic();
  const auto start = std::chrono::steady_clock::now();
  Result res = run(*src, o, ctx);
  // Reading the whole 20 GB would take longer, so the limit separates a prompt stop from a run
  // that went to its end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  ASSERT_FALSE(res.status);
  EXPECT_TRUE(res.status.error().Is(core::ErrCanceled)) << res.status.error().Text();
  ASSERT_EQ(done.size(), 1u);
  // A cancelled item counts as skipped and not as failed, and the partial file must be gone too.
  EXPECT_EQ(done[0].Status, "skipped");
  EXPECT_TRUE(filesIn(dest_ / "srv/job/site/big").empty());

  // The remote tar was killed with its command.
  std::string left;
  // The remote side may need a moment to notice, so this polls for up to 100 * 100 ms, or ten
  // seconds.
  for (int i = 0; i < 100; ++i) {
    // pgrep exits with 1 when nothing matches, the very result hoped for, and capture would report
    // that as a failure without "|| true". Limiting the search to the login's processes keeps it
    // from finding the shell that runs it.
    left = capture("pgrep -u peloratest -f -a '" + marker + "' || true");
    if (left.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(left, "");
}

TEST_F(E2E, RetentionAcrossRuns) {
  const fs::path site = src_ / "kept";
  fs::create_directories(site);
  WriteFile(site / "index.html", "x");
  auto src = generic();
  Options o = options({{"site", "kept", site.string(), "", 0}});
  o.KeepCount = 2;
  const fs::path folder = dest_ / "srv/job/site/kept";
  for (int i = 0; i < 3; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // names carry the second
    ASSERT_EQ(run(*src, o).Succeeded, 1);
  }
  auto names = filesIn(folder);
  // Three runs with KeepCount 2: the third adds an archive and removes the oldest, which is the
  // one removal logged.
  EXPECT_EQ(names.size(), 2u);
  EXPECT_TRUE(log_->has("info 已清理 1 份过期备份"));

  // By age: an archive from three days ago goes, the recent ones stay.
  WriteFile(folder / "kept_old.tar.gz", "old");
  // Backdates the modification time, since the name carries no date.
  capture("touch -d '3 days ago' '" + (folder / "kept_old.tar.gz").string() + "'");
  // Zero turns the count rule off, leaving age as the only reason to delete.
  o.KeepCount = 0;
  o.KeepDays = 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(run(*src, o).Succeeded, 1);
  auto after = filesIn(folder);
  // Two archives from before plus the new one. Three survive, which also shows that the old limit
  // of two no longer applies.
  EXPECT_EQ(after.size(), 3u);
  EXPECT_EQ(std::count(after.begin(), after.end(), "kept_old.tar.gz"), 0);
}

TEST_F(E2E, FullDiskFailsOnlyThatObject) {
  testing::Tmpfs vol("2m");
  if (!vol.ok()) GTEST_SKIP() << "needs root to mount a tmpfs";
  const fs::path big = src_ / "big", small = src_ / "small";
  fs::create_directories(big);
  fs::create_directories(small);
  // Random bytes hardly compress, so the archive of 3 MiB cannot fit on the 2 MB volume. Zeros
  // would shrink to a few kilobytes and fit.
  capture("head -c 3M /dev/urandom > '" + (big / "noise.bin").string() + "'");
  WriteFile(small / "index.html", "small");
  auto src = generic();
  // The big item comes first on purpose: the small one succeeds only if the run carries on and the
  // partial archive has been removed to free the space.
  Options o = options({{"site", "big", big.string(), "", 0}, {"site", "small", small.string(), "", 0}});
  o.DestRoot = vol.mnt();
  Result res = run(*src, o);
  EXPECT_EQ(res.Succeeded, 1);
  ASSERT_EQ(res.Failures.size(), 1u);
  EXPECT_NE(res.Failures[0].find("no space left on device"), std::string::npos) << res.Failures[0];
  EXPECT_TRUE(filesIn(fs::path(vol.mnt()) / "srv/job/site/big").empty());
  EXPECT_EQ(filesIn(fs::path(vol.mnt()) / "srv/job/site/small").size(), 1u);
}

}  // namespace
}  // namespace pelora::backup
