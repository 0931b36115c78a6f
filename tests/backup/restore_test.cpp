// Restore commands run for real through /bin/sh on temporary folders, the
// listing of site archives made by our own tar command, the dump scanner,
// and the checks and parsers around them.
#include "backup/restore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "backup/dumpscan.h"
#include "backup/retention.h"
#include "backup/verify.h"
#include "bt/ssh.h"
#include "testutil.h"

namespace pelora::backup {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

// Every expected name below is spelled out with this one stamp. File and folder names keep its
// dash, while database names turn it into an underscore: 20261218-101010 becomes 20261218_101010.
constexpr const char* kStamp = "20261218-101010";

// The site folder in these tests is called "it's site", so a path pasted into a command without
// this would break at the quote or the space.
std::string quote(const std::string& s) { return bt::ShellQuote(s); }

// Runs `command` with /bin/sh as the remote shell would, standard input from
// the file `input`; standard output and error together.
testutil::ShellResult sh(const std::string& command, const std::string& input = "/dev/null",
                         const std::string& env = "") {
  // Two shells are at work. The outer one expands `env` and sets up the redirections; `command`
  // reaches the inner one as a single quoted argument. `env` is pasted in unquoted so that it can
  // hold several assignments and a live "$PATH", so callers quote the values themselves. The
  // default input, /dev/null, gives a command that reads standard input an immediate end of file.
  return testutil::RunShell(env + " /bin/sh -c " + quote(command) + " < " + quote(input) + " 2>&1");
}

// The permission bits, with setuid, setgid and sticky, but without the file type. If stat fails
// the test is marked failed and the zeroed struct yields 0.
int modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return static_cast<int>(st.st_mode & 07777);
}

// The direct entries only, hidden files included, so a forgotten temporary file shows up in a
// comparison. Directory order is unspecified, hence the sort. A folder that is missing throws.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// ---- Folders and names ----

TEST(RestoreFolder, RefusedAndAccepted) {
  struct Case {
    std::string dir;
    std::string err;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"/var/www", ""},
      {"/var/www/shop/", ""},
      {"/www/wwwroot/shop.example.com", ""},
      {"/usr/local/site", ""},
      {"/usr/share/nginx/html", ""},
      {"/root/site", ""},
      {"/home/u/站点 one", ""},
      {"/data/it's", ""},
      {"", "请填写恢复目录"},
      {"var/www", "恢复目录必须是绝对路径: \"var/www\""},
      {"/var/www\n/x", "恢复目录不能包含换行或控制字符"},
      {std::string("/var/www\0x", 10), "恢复目录不能包含换行或控制字符"},
      {"/", "不能恢复到根目录 /"},
      {"//./", "不能恢复到根目录 /"},
      {"/etc", "不能恢复到系统目录 /etc"},
      {"/etc/", "不能恢复到系统目录 /etc"},
      {"/var/www/../../etc", "不能恢复到系统目录 /etc"},
      {"/var", "不能恢复到系统目录 /var"},
      {"/usr", "不能恢复到系统目录 /usr"},
      {"/usr/local", "不能恢复到系统目录 /usr/local"},
      {"/www/wwwroot", "不能恢复到系统目录 /www/wwwroot"},
      {"/home", "不能恢复到系统目录 /home"},
      {"/etc/nginx", "不能恢复到系统目录 /etc 之下: /etc/nginx"},
      {"/proc/1/root", "不能恢复到系统目录 /proc 之下: /proc/1/root"},
      {"/usr/lib/x", "不能恢复到系统目录 /usr/lib 之下: /usr/lib/x"},
      {"/www/server/panel", "不能恢复到系统目录 /www/server 之下: /www/server/panel"},
  };
  for (const auto& c : cases) {
    auto st = checkRestoreFolder(c.dir);
    // A message streamed into an assertion is evaluated only when it fails, so error() is not
    // called on a success here.
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.dir << ": " << st.error().Text();
      continue;
    }
    // ASSERT rather than EXPECT, because the lines after it read error(), which needs a failed
    // result.
    ASSERT_FALSE(st) << c.dir;
    EXPECT_EQ(st.error().Text(), c.err) << c.dir;
    // The kind of error is checked besides its text, so callers can tell bad input from a failure
    // while running without comparing messages.
    EXPECT_TRUE(st.error().Is(core::ErrInvalid)) << c.dir;
  }
}

TEST(RestoreNames, DatabaseNamesFitAndPass) {
  // The characters a database name may not hold are replaced. In "my.db-名字" the dot becomes an
  // underscore, the dash stays, and the two Chinese characters together become a single
  // underscore; the second one before "restore" belongs to the suffix. A leading dash is replaced
  // too, since checks elsewhere refuse a name like "-a", and an empty name becomes "db".
  EXPECT_EQ(restoreDatabaseName("shop", kStamp), "shop_restore_20261218_101010");
  EXPECT_EQ(drillDatabaseName("shop", kStamp), "pelora_drill_shop_20261218_101010");
  EXPECT_EQ(restoreDatabaseName("my.db-名字", kStamp), "my_db-__restore_20261218_101010");
  EXPECT_EQ(restoreDatabaseName("-x", kStamp), "_x_restore_20261218_101010");
  EXPECT_EQ(drillDatabaseName("", kStamp), "pelora_drill_db_20261218_101010");
  // 64 characters cannot fit whole. "_restore_20261218_101010" takes 24 of the 63 bytes allowed,
  // which leaves 39 for the name; the drill's prefix and stamp take 29, which leaves 34. The name
  // has to give way, not the stamp, because the drop command recognises its databases by the
  // complete suffix.
  const std::string longName(64, 'a');
  for (const std::string& n : {restoreDatabaseName(longName, kStamp), drillDatabaseName(longName, kStamp),
                               restoreDatabaseName("-x", kStamp), drillDatabaseName("中文", kStamp)}) {
    EXPECT_LE(n.size(), 63u) << n;
    EXPECT_TRUE(checkDBName(n)) << n;
    EXPECT_TRUE(n.ends_with("_20261218_101010")) << n;
    // What these functions make, the drop command accepts.
    EXPECT_TRUE(dropDatabaseCommand("postgres", n, "", std::nullopt)) << n;
  }
  EXPECT_EQ(sqliteRestorePath("/data/app.db", kStamp), "/data/app.db.restore-20261218-101010");

  // The stamp is in local time: 1797559810 is 02:10:10 UTC, which is 10:10:10 in Shanghai. tzset
  // makes the C library take up the new TZ value, and the setting applies to the whole process,
  // not just to this test.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  EXPECT_EQ(restoreStamp(1797559810), "20261218-101010");
}

TEST(RestoreNames, BeforeRestoreCopies) {
  struct Case {
    std::string in, want;
  };
  // The marker goes in front of the whole extension, so that the copy still ends the way its type
  // is recognised. Neither the first nor the last dot finds that place by itself:
  // web_2026.12.18.tar.gz has dots in its date, and .tar.gz is two parts. A name without an
  // extension gets the marker at its end.
  const std::vector<Case> cases = {
      {"shop_20261218_101010.sql.gz", "shop_20261218_101010.before-restore.sql.gz"},
      {"site_20261218_101010.tar.gz", "site_20261218_101010.before-restore.tar.gz"},
      {"logs_20261218_101010.archive.gz", "logs_20261218_101010.before-restore.archive.gz"},
      {"app_20261218_101010.sqlite.gz", "app_20261218_101010.before-restore.sqlite.gz"},
      {"web_2026.12.18.tar.gz", "web_2026.12.18.before-restore.tar.gz"},
      {"panel.zip", "panel.before-restore.zip"},
      {"dump.gz", "dump.before-restore.gz"},
      {"noext", "noext.before-restore"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(beforeRestoreName(c.in), c.want) << c.in;
    EXPECT_TRUE(isBeforeRestoreName(beforeRestoreName(c.in))) << c.in;
    // The marker must be absent from an ordinary backup name, or the two kinds of file could not
    // be told apart.
    EXPECT_FALSE(isBeforeRestoreName(c.in)) << c.in;
  }
  // Within a file name's limits, the time stamp kept.
  std::string name = "a";
  // Each of these characters is 3 bytes in UTF-8, so the name is 241 bytes. Stamp and extension
  // add 23 and the marker 15, 279 in all, which is over 255 and forces a cut.
  for (int i = 0; i < 80; ++i) name += "名";
  const std::string copy = beforeRestoreName(name + "_20261218_101010.sql.gz");
  EXPECT_LE(copy.size(), 255u);
  // A whole 名 directly before the stamp shows that the cut fell between characters and did not
  // leave part of one behind.
  EXPECT_TRUE(copy.ends_with("名_20261218_101010.before-restore.sql.gz")) << copy;
  // The marker counts only as a complete word; a longer word that begins with it does not.
  EXPECT_FALSE(isBeforeRestoreName("x.before-restored.sql.gz"));
}

// ---- Parsers ----

TEST(RestoreParsers, FreeSpace) {
  // This machine's own df.
  auto real = sh("df -Pk /");
  // Parsing is pointless if df itself failed, so the test stops here and shows what df printed.
  ASSERT_EQ(real.status, 0) << real.out;
  auto free = parseFreeSpace(real.out);
  ASSERT_TRUE(free) << free.error().Text();
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs("/", &vfs), 0);
  // f_bavail is what an ordinary user may still fill, the figure df prints as available, and it is
  // counted in units of f_frsize, not f_bsize.
  const auto want = static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
  // df and statvfs look at a live volume at two different moments, so the figures may differ by up
  // to 64 MiB.
  EXPECT_NEAR(static_cast<double>(*free), static_cast<double>(want), 64.0 * 1024 * 1024);

  struct Case {
    std::string out;
    std::int64_t want;  // -1: an error
  };
  // The columns cannot be found by counting fields from either end. In "map auto home 100 40 60
  // 40% /mnt/my disk" both the device and the mount point hold spaces, and the answer is still 60
  // blocks of 1024 bytes, 61440. A full volume is a valid 0, which is why errors are marked with
  // -1.
  const std::vector<Case> cases = {
      {"Filesystem     1024-blocks     Used Available Capacity Mounted on\n"
       "/dev/vda1         41152736 12345678  26703440      32% /www\n",
       26703440LL * 1024},
      {"Filesystem 1024-blocks Used Available Capacity Mounted on\nmap auto home 100 40 60 40% /mnt/my disk\n",
       60 * 1024},
      {"Filesystem 1024-blocks Used Available Capacity Mounted on\r\noverlay 10 10 0 100% /\r\n", 0},
      {"", -1},
      {"df: /x: No such file or directory\n", -1},
      {"Filesystem 1024-blocks Used Available Capacity Mounted on\n", -1},
      {"/dev/sda1 10 5 -5 150% /\n", -1},
  };
  for (const auto& c : cases) {
    auto got = parseFreeSpace(c.out);
    // An error carries a fixed beginning, which is all that is compared; the rest depends on the
    // output that could not be read.
    if (c.want < 0) {
      ASSERT_FALSE(got) << c.out;
      EXPECT_TRUE(got.error().Text().starts_with("无法读取剩余空间: ")) << got.error().Text();
    } else {
      ASSERT_TRUE(got) << c.out << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.out;
    }
  }
}

TEST(RestoreParsers, RowCountsAndPrepared) {
  using Counts = std::vector<std::pair<std::string, std::int64_t>>;
  // mysql -N -B escapes a tab in a name; psql -A -t does not print one.
  auto mysql = parseRowCounts("orders\t1200\nempty\t0\nodd\\tname\t7\n");
  ASSERT_TRUE(mysql) << mysql.error().Text();
  // In the input the odd name holds a backslash and a "t", two characters, so the only real tab on
  // its line is the one before the count. The rows come back sorted by name whatever order the
  // client printed them in, which lets the counts of two databases be compared directly.
  EXPECT_EQ(*mysql, (Counts{{"empty", 0}, {"odd\\tname", 7}, {"orders", 1200}}));
  // Carriage returns and blank lines in the output are dropped and do not become rows.
  auto pg = parseRowCounts("s2.t3\t1\r\n\nt\t3\n");
  ASSERT_TRUE(pg) << pg.error().Text();
  EXPECT_EQ(*pg, (Counts{{"s2.t3", 1}, {"t", 3}}));
  // No output at all is a valid answer: a database without tables.
  EXPECT_EQ(parseRowCounts("")->size(), 0u);
  // A line that is not a name, a tab and a count of zero or more fails the whole parse. Skipping
  // such lines instead would let a client's error message pass for an empty database.
  for (std::string bad :
       {"orders 12\n", "orders\tmany\n", "\t3\n", "t\t-1\n", "ERROR 1049 (42000): Unknown database"}) {
    auto got = parseRowCounts(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().Text().starts_with("无法识别的行数输出: ")) << got.error().Text();
  }

  // The word Prepare prints decides the flag later given to siteRollbackCommand: true when an
  // existing folder was moved aside, false when there was none.
  EXPECT_EQ(parsePrepared("moved\n"), true);
  EXPECT_EQ(parsePrepared("fresh\n"), false);
  EXPECT_FALSE(parsePrepared("mv: cannot move"));
}

// ---- Site archives ----

class SiteRestore : public ::testing::Test {
 protected:
  // The tree holds 14 bytes of PHP, 3000 bytes of data and a second name for the PHP file. Its
  // mode, 0750, is an unusual one, so a test can tell a mode restored from the archive from one a
  // new folder would normally get. The archive is made last, since it has to record that mode.
  void SetUp() override {
    fs::create_directories(site_ / "sub");
    WriteFile(site_ / "index.php", "<?php echo 1;\n");
    WriteFile(site_ / "sub/data.txt", std::string(3000, 'x'));
    fs::create_hard_link(site_ / "index.php", site_ / "sub/link.php");
    ::chmod(site_.c_str(), 0750);
    archive_ = archiveOf(site_, "site.tar.gz");
  }

  // The archive our backups make of `dir`.
  std::string archiveOf(const fs::path& dir, const std::string& name) {
    const std::string out = (tmp_ / name).string();
    // The braces make the redirection cover the whole command, even if it is a list of several.
    // Error output is not part of the archive; it comes back in r.out.
    auto r = sh("{ " + tarCommandFor(dir.string(), {}, true, false) + "; } > " + quote(out));
    EXPECT_EQ(r.status, 0) << r.out;
    return out;
  }

  // The plan asks for the owner options that suit the user running the tests, since only root can
  // give files away. If planning fails, the test is marked failed and goes on with an empty plan,
  // which siteRollbackCommand refuses to undo.
  SiteRestorePlan plan(const fs::path& dir, std::string_view mode, int strip) {
    auto p = siteRestorePlan(dir.string(), mode, kStamp, strip, ::geteuid() == 0);
    EXPECT_TRUE(p) << p.error().Text();
    return p.value_or(SiteRestorePlan{});
  }

  TempDir tmp_;
  // Members are initialised in the order they are declared, and this one uses tmp_, so it has to
  // stay below it.
  const fs::path site_ = tmp_ / "www" / "it's site";
  std::string archive_;
};

TEST_F(SiteRestore, ListsArchives) {
  SiteListing own = ListSiteArchive(core::Context::Background(), archive_);
  ASSERT_TRUE(own.status) << own.status.error().Text();
  EXPECT_EQ(own.TopLevel, std::vector<std::string>{"it's site"});
  EXPECT_TRUE(own.SingleDir);
  EXPECT_EQ(own.Strip, 1);
  EXPECT_EQ(own.Files, 3);     // index.php, data.txt and the hard link
  EXPECT_EQ(own.Bytes, 3014);  // the link's content is the file's

  // A folder named like an option is archived as "./-x": tar counts the "."
  // toward --strip-components.
  fs::create_directories(tmp_ / "www/-x");
  WriteFile(tmp_ / "www/-x/a", "a");
  SiteListing dashed = ListSiteArchive(core::Context::Background(), archiveOf(tmp_ / "www/-x", "dash.tar.gz"));
  ASSERT_TRUE(dashed.status) << dashed.status.error().Text();
  EXPECT_EQ(dashed.TopLevel, std::vector<std::string>{"-x"});
  // The entries are named like "./-x/a". Both "." and "-x" must go to leave "a", so one level
  // would not be enough.
  EXPECT_EQ(dashed.Strip, 2);

  struct Case {
    const char* name;
    std::string tarArgs;  // run in the site folder
    std::vector<std::string> top;
    bool single;
  };
  // One folder counts as single only if the same number of leading parts can be stripped from all
  // entries. "sub" with "./sub/data.txt" has one top folder, but the first form needs one level
  // removed and the second two, so it is extracted as it is, with Strip 0. A lone file is not a
  // folder either.
  const std::vector<Case> cases = {
      {"panel style, ./ prefixes", ".", {"index.php", "sub"}, false},
      {"files at the top", "index.php sub", {"index.php", "sub"}, false},
      {"one folder without its own entry", "--no-recursion sub/data.txt", {"sub"}, true},
      {"one file", "index.php", {"index.php"}, false},
      {"the same folder named two ways", "sub ./sub/data.txt", {"sub"}, false},
  };
  for (const auto& c : cases) {
    const std::string out = (tmp_ / "case.tar.gz").string();
    // tarArgs is left unquoted on purpose: the shell has to split it into separate options and
    // paths.
    auto r = sh("cd " + quote(site_.string()) + " && tar -czf " + quote(out) + " " + c.tarArgs);
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.out;
    SiteListing l = ListSiteArchive(core::Context::Background(), out);
    ASSERT_TRUE(l.status) << c.name << ": " << l.status.error().Text();
    std::sort(l.TopLevel.begin(), l.TopLevel.end());  // "." lists in the folder's order
    EXPECT_EQ(l.TopLevel, c.top) << c.name;
    EXPECT_EQ(l.SingleDir, c.single) << c.name;
    EXPECT_EQ(l.Strip, c.single ? 1 : 0) << c.name;
  }

  // Damaged archives fail as the full check fails them.
  const std::string data = ReadFile(archive_);
  std::string badCrc = data;
  // A gzip file ends with a 4-byte CRC and a 4-byte length, so this changes the first CRC byte.
  // The compressed data stays intact, and the damage shows only to a reader that goes on to the
  // very end.
  badCrc[badCrc.size() - 8] ^= 0x55;
  WriteFile(tmp_ / "crc.tar.gz", badCrc);
  WriteFile(tmp_ / "cut.tar.gz", data.substr(0, data.size() / 2));
  WriteFile(tmp_ / "plain.tar.gz", "not gzip at all");
  for (const char* name : {"crc.tar.gz", "cut.tar.gz", "plain.tar.gz", "missing.tar.gz"}) {
    const std::string path = (tmp_ / name).string();
    SiteListing l = ListSiteArchive(core::Context::Background(), path);
    VerifyReport v = VerifyFull(core::Context::Background(), path, "site");
    ASSERT_FALSE(l.status) << name;
    ASSERT_FALSE(v.status) << name;
    // Listing and full check have to agree word for word, so that the same broken archive is
    // described the same way whichever of them meets it first.
    EXPECT_EQ(l.status.error().Text(), v.status.error().Text()) << name;
  }
}

TEST_F(SiteRestore, CopyBesideTheOriginal) {
  SiteListing l = ListSiteArchive(core::Context::Background(), archive_);
  ASSERT_TRUE(l.status);
  SiteRestorePlan p = plan(site_, kRestoreCopy, l.Strip);
  EXPECT_EQ(p.Into, site_.string() + ".restore-20261218-101010");
  // A copy leaves the site where it is, so there is nothing to set aside.
  EXPECT_TRUE(p.Aside.empty());

  // Space is asked before Prepare, while the target does not exist yet, so the command has to
  // answer for a folder above it.
  auto space = sh(p.Space);
  ASSERT_EQ(space.status, 0) << space.out;
  auto free = parseFreeSpace(space.out);
  ASSERT_TRUE(free) << space.out;
  EXPECT_GT(*free, 0);

  // The order is fixed: Prepare claims the target, then Extract unpacks the archive from standard
  // input into it. Extract relies on Prepare having run first.
  ASSERT_EQ(sh(p.Prepare).status, 0);
  auto x = sh(p.Extract, archive_);
  ASSERT_EQ(x.status, 0) << x.out;
  EXPECT_EQ(ReadFile(fs::path(p.Into) / "index.php"), "<?php echo 1;\n");
  // In the archive, one of the two linked names is stored as a reference to the other's path. That
  // path must lose the same leading folder as the entries do, or the link would not be found
  // inside the new folder.
  EXPECT_EQ(ReadFile(fs::path(p.Into) / "sub/link.php"), "<?php echo 1;\n");
  EXPECT_EQ(modeOf(p.Into), 0750) << "the stripped folder's mode comes from the site folder";
  EXPECT_EQ(namesIn(site_), (std::vector<std::string>{"index.php", "sub"}));

  // The name is taken now: neither Prepare nor Extract touch what is there.
  auto again = sh(p.Prepare);
  EXPECT_NE(again.status, 0);
  EXPECT_NE(again.out.find("恢复目标已存在: " + p.Into), std::string::npos) << again.out;
  EXPECT_NE(sh(p.Extract, archive_).status, 0);

  // The flag is false because nothing was moved aside; the rollback then only removes the folder
  // that Prepare created.
  auto undo = sh(siteRollbackCommand(p, false));
  ASSERT_EQ(undo.status, 0) << undo.out;
  EXPECT_FALSE(fs::exists(p.Into));
  EXPECT_TRUE(fs::exists(site_ / "index.php"));

  // A panel archive with its files at the top level is extracted as it is.
  const std::string flat = (tmp_ / "flat.tar.gz").string();
  ASSERT_EQ(sh("cd " + quote(site_.string()) + " && tar -czf " + quote(flat) + " .").status, 0);
  // The plan has the same target as the one before. This works only because the rollback has just
  // freed the name.
  SiteRestorePlan asIs = plan(site_, kRestoreCopy, 0);
  ASSERT_EQ(sh(asIs.Prepare).status, 0);
  ASSERT_EQ(sh(asIs.Extract, flat).status, 0);
  EXPECT_EQ(namesIn(asIs.Into), (std::vector<std::string>{"index.php", "sub"}));
}

TEST_F(SiteRestore, ReplaceAndRollBack) {
  SiteRestorePlan p = plan(site_, kRestoreReplace, 1);
  EXPECT_EQ(p.Into, site_.string());
  EXPECT_EQ(p.Aside, site_.string() + ".before-restore-20261218-101010");
  // These changes make the live folder differ from the archive, so the checks below can tell which
  // of the two is in place.
  WriteFile(site_ / "index.php", "changed since the backup");
  WriteFile(site_ / "new.txt", "new");

  // An archive that breaks off half-way: the rollback puts the original back.
  const std::string data = ReadFile(archive_);
  WriteFile(tmp_ / "cut.tar.gz", data.substr(0, data.size() / 2));
  auto prep = sh(p.Prepare);
  ASSERT_EQ(prep.status, 0) << prep.out;
  EXPECT_EQ(parsePrepared(prep.out), true);
  EXPECT_NE(sh(p.Extract, (tmp_ / "cut.tar.gz").string()).status, 0);
  // The flag is true since Prepare reported "moved". The rollback removes the half-extracted
  // folder and gives the one set aside its old name back.
  auto undo = sh(siteRollbackCommand(p, true));
  ASSERT_EQ(undo.status, 0) << undo.out;
  EXPECT_EQ(ReadFile(site_ / "index.php"), "changed since the backup");
  EXPECT_EQ(namesIn(site_), (std::vector<std::string>{"index.php", "new.txt", "sub"}));
  // The aside name must be free again, because the second run below uses the same plan and with it
  // the same stamp.
  EXPECT_FALSE(fs::exists(p.Aside));

  // Now to the end: the archive's files in place, the old ones aside.
  ASSERT_EQ(sh(p.Prepare).out, "moved\n");
  auto x = sh(p.Extract, archive_);
  ASSERT_EQ(x.status, 0) << x.out;
  EXPECT_EQ(ReadFile(site_ / "index.php"), "<?php echo 1;\n");
  // Replacing is not merging: a file made after the backup is absent from the restored site and is
  // found only in the folder set aside.
  EXPECT_FALSE(fs::exists(site_ / "new.txt"));
  EXPECT_EQ(ReadFile(fs::path(p.Aside) / "new.txt"), "new");
  EXPECT_EQ(modeOf(site_), 0750);

  // A second Prepare with the same stamp finds the aside name taken, and a
  // "fresh" rollback refuses while the moved folder is there.
  auto again = sh(p.Prepare);
  EXPECT_NE(again.status, 0);
  EXPECT_NE(again.out.find(p.Aside), std::string::npos) << again.out;
  EXPECT_NE(sh(siteRollbackCommand(p, false)).status, 0);
  EXPECT_EQ(ReadFile(site_ / "index.php"), "<?php echo 1;\n");
  EXPECT_EQ(ReadFile(fs::path(p.Aside) / "new.txt"), "new");

  // A file where the folder should be is not moved.
  WriteFile(tmp_ / "www/file", "x");
  SiteRestorePlan onFile = plan(tmp_ / "www/file", kRestoreReplace, 1);
  auto refused = sh(onFile.Prepare);
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.out.find("恢复目标不是目录"), std::string::npos) << refused.out;
  EXPECT_EQ(ReadFile(tmp_ / "www/file"), "x");
}

TEST_F(SiteRestore, ReplaceIntoAFreshFolder) {
  // Neither the site folder nor its two parents exist, so both the space query and Prepare start
  // from a path with nothing there.
  const fs::path dir = tmp_ / "new/deep/site";
  SiteRestorePlan p = plan(dir, kRestoreReplace, 1);
  auto space = sh(p.Space);
  ASSERT_EQ(space.status, 0) << space.out;
  EXPECT_TRUE(parseFreeSpace(space.out)) << space.out;

  ASSERT_EQ(sh(p.Prepare).out, "fresh\n");
  ASSERT_EQ(sh(p.Extract, archive_).status, 0);
  EXPECT_EQ(ReadFile(dir / "sub/data.txt"), std::string(3000, 'x'));

  // Told "moved" with nothing aside, the rollback refuses and keeps all.
  auto wrong = sh(siteRollbackCommand(p, true));
  EXPECT_NE(wrong.status, 0);
  EXPECT_NE(wrong.out.find("没有做任何改动"), std::string::npos) << wrong.out;
  EXPECT_TRUE(fs::exists(dir / "index.php"));

  ASSERT_EQ(sh(siteRollbackCommand(p, false)).status, 0);
  EXPECT_FALSE(fs::exists(dir));
  // Only the site folder itself is undone; the parents that were created on the way to it stay.
  EXPECT_TRUE(fs::is_directory(tmp_ / "new/deep"));

  // A folder named like an option, restored from its "./-x" archive.
  fs::create_directories(tmp_ / "www/-x");
  WriteFile(tmp_ / "www/-x/a", "a");
  const std::string dashed = archiveOf(tmp_ / "www/-x", "dash.tar.gz");
  // The number of levels comes from the listing, which gives 2 here. With 1, "./-x/a" would be
  // extracted as "-x/a", and the folder would hold another "-x" instead of "a".
  SiteRestorePlan d =
      plan(tmp_ / "www/-x", kRestoreReplace, ListSiteArchive(core::Context::Background(), dashed).Strip);
  ASSERT_EQ(sh(d.Prepare).out, "moved\n");
  ASSERT_EQ(sh(d.Extract, dashed).status, 0);
  EXPECT_EQ(namesIn(tmp_ / "www/-x"), std::vector<std::string>{"a"});
}

TEST(SiteRestorePlanCommands, OwnersAndRefusals) {
  auto root = siteRestorePlan("/var/www/shop", kRestoreReplace, kStamp, 1, true);
  ASSERT_TRUE(root);
  EXPECT_NE(root->Extract.find("--strip-components=1 --same-owner --same-permissions"), std::string::npos)
      << root->Extract;
  auto user = siteRestorePlan("/var/www/shop", kRestoreCopy, kStamp, 0, false);
  ASSERT_TRUE(user);
  EXPECT_NE(user->Extract.find("tar -xzf - --no-same-owner"), std::string::npos) << user->Extract;
  // With nothing to strip, the option is left out altogether.
  EXPECT_EQ(user->Extract.find("--strip-components"), std::string::npos) << user->Extract;

  // One refusal for each input: an unknown mode, a stamp in the wrong form, and a folder that
  // checkRestoreFolder refuses.
  for (auto bad : {siteRestorePlan("/var/www/shop", "merge", kStamp, 1, true),
                   siteRestorePlan("/var/www/shop", kRestoreCopy, "2026-12-18", 1, true),
                   siteRestorePlan("/etc", kRestoreCopy, kStamp, 1, true)}) {
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().Is(core::ErrInvalid)) << bad.error().Text();
  }
  // A plan not made by siteRestorePlan is never undone.
  SiteRestorePlan empty;
  // The command for an empty plan is still something that can be run, and it fails by itself, so
  // no empty path ever reaches a removal.
  EXPECT_NE(sh(siteRollbackCommand(empty, true)).status, 0);
}

// ---- Databases ----

// A gzip file of `text`, made by gzip itself (-n: a 10-byte header).
std::string gzipped(const TempDir& tmp, const std::string& text, const std::string& name) {
  // The plain text stays beside the archive as name.txt. A test that compares folder listings has
  // to take its first listing after calling this.
  const fs::path plain = tmp / (name + ".txt");
  WriteFile(plain, text);
  const std::string out = (tmp / name).string();
  EXPECT_EQ(sh("gzip -nc " + quote(plain.string()) + " > " + quote(out)).status, 0);
  return out;
}

// The bytes a restore sends: Head, then the archive.
std::string withHead(const TempDir& tmp, const RemoteCommand& cmd, const std::string& archive) {
  // Each call overwrites the same file, so the command must have run before the next call.
  const fs::path in = tmp / "stdin";
  WriteFile(in, cmd.Head + ReadFile(archive));
  return in.string();
}

TEST(DatabaseCommands, PasswordsAndRefusals) {
  const std::optional<DumpTools> tools;
  // The space, the quote and the final backslash are what careless quoting, or a shell read
  // without -r, would change.
  const std::string secret = "s3cr3t 'x\\";
  for (std::string type : {"mysql", "mariadb", "postgres"}) {
    const std::string name = restoreDatabaseName("shop", kStamp);
    for (auto cmd :
         {createDatabaseCommand(type, name, secret, tools), dropDatabaseCommand(type, name, secret, tools),
          importCommand(type, "shop", name, "", secret, false, tools), countRowsCommand(type, name, secret, tools)}) {
      ASSERT_TRUE(cmd) << type << ": " << cmd.error().Text();
      // The password travels as the first line of standard input. On the command line it would
      // show in the process list, so the next check looks for it there. This also explains why a
      // password with a line break is refused: its second line would be taken for data.
      EXPECT_EQ(cmd->Head, secret + "\n") << type;
      EXPECT_EQ(cmd->Command.find("s3cr3t"), std::string::npos) << cmd->Command;
    }
    auto none = countRowsCommand(type, name, "", tools);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->Head.empty());
    // Without a password there is no first line to take off. A command that read one anyway would
    // swallow the beginning of the dump.
    EXPECT_EQ(none->Command.find("IFS="), std::string::npos) << none->Command;
  }

  struct Case {
    const char* name;
    core::Result<RemoteCommand> got;
    std::string err;
  };
  // The last two cases guard the drop command. It accepts only names that end in a complete
  // restore or drill stamp, so neither "shop" nor the shortened "shop_restore_2026" can be dropped
  // through it.
  const std::vector<Case> cases = {
      {"line break in password", importCommand("mysql", "a", "a", "", "x\ny", false, tools),
       "数据库密码含有不支持的字符"},
      {"bad target", importCommand("postgres", "a", "-a", "", "", false, tools), "数据库名不合法: \"-a\""},
      {"bad source", importCommand("mysql", "a;b", "a", "", "", false, tools), "数据库名不合法: \"a;b\""},
      {"long postgres name", createDatabaseCommand("postgres", std::string(64, 'a'), "", tools),
       "PostgreSQL 数据库名最长 63 字节: \"" + std::string(64, 'a') + "\""},
      {"unknown type", importCommand("oracle", "a", "a", "", "", false, tools), "不支持的数据库类型：\"oracle\""},
      {"relative sqlite path", importCommand("sqlite", "", "", "app.db", "", false, tools),
       "SQLite 数据库需要填写数据库文件的绝对路径: \"app.db\""},
      {"drop a user's database", dropDatabaseCommand("mysql", "shop", "", tools),
       "只能删除恢复或演练时创建的数据库: \"shop\""},
      {"drop near miss", dropDatabaseCommand("mysql", "shop_restore_2026", "", tools),
       "只能删除恢复或演练时创建的数据库: \"shop_restore_2026\""},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_EQ(c.got.error().Text(), c.err) << c.name;
  }
  auto mongo = createDatabaseCommand("mongodb", "logs_restore_20261218_101010", "", tools);
  ASSERT_TRUE(mongo);
  // MongoDB needs no step to create a database, since it appears with the first data written. An
  // empty command with a successful result tells the caller that there is nothing to run.
  EXPECT_TRUE(mongo->Command.empty());
  auto rename = importCommand("mongodb", "logs", "logs_restore_20261218_101010", "", "", false, tools);
  ASSERT_TRUE(rename);
  // The import renames the namespaces itself instead of filtering lines. The quotes keep the shell
  // from expanding the stars.
  EXPECT_EQ(rename->Command,
            "mongorestore --archive --gzip --drop --nsFrom='logs.*' --nsTo='logs_restore_20261218_101010.*'");
}

// The MySQL import runs against a stand-in client that records what reaches
// it: the filter must take out exactly the lines naming the source database
// and leave every data byte alone.
TEST(DatabaseCommands, MySQLImportFilter) {
  TempDir tmp;
  fs::create_directories(tmp / "bin");
  // ${MYSQL_PWD-unset} tells a variable that is missing from one that is set but empty, which is
  // what the check for an empty password relies on.
  WriteFile(tmp / "bin/mariadb",
            "#!/bin/sh\nprintf '%s' \"$*\" > \"$OUT.args\"; printf '%s' \"${MYSQL_PWD-unset}\" > \"$OUT.pwd\"; "
            "cat > \"$OUT.sql\"\n",
            0755);
  // The dot in the name is deliberate. Used unescaped in a pattern, `my.shop` would also match
  // `myXshop`, and that USE line has to survive.
  const std::string head =
      "-- Current Database: `my.shop`\n"
      "CREATE DATABASE /*!32312 IF NOT EXISTS*/ `my.shop` /*!40100 DEFAULT CHARACTER SET utf8mb4 COLLATE "
      "utf8mb4_0900_ai_ci */;\n"
      "USE `my.shop`;\n"
      "USE `myXshop`;\n"
      "CREATE TABLE `t` (`s` text COLLATE utf8mb4_0900_as_cs) DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_0900_ai_ci;\n";
  // The row holds a collation name, a USE statement for the source and bytes that are not valid
  // UTF-8. All of it is data, so a filter that matched anywhere in a line or decoded text would
  // corrupt it.
  const std::string data = "INSERT INTO `t` VALUES ('utf8mb4_0900_ai_ci \xff\xfe\x80 USE `my.shop`;');\n";
  const std::string dump = head + data;
  const std::string archive = gzipped(tmp, dump, "dump.sql.gz");
  const std::optional<DumpTools> tools = DumpTools{"mariadb-dump", "", "", true};

  struct Case {
    const char* name;
    std::string source, target;
    bool rewrite;
    std::string want;
  };
  // A new name takes out the CREATE DATABASE and USE lines of the source, so the tables land in
  // the target; the comment naming the source may stay. Rewriting collations is independent of
  // that: both utf8mb4_0900_ai_ci and utf8mb4_0900_as_cs become utf8mb4_unicode_ci, but only
  // outside the INSERT line.
  const std::vector<Case> cases = {
      {"same database: as it is", "my.shop", "my.shop", false, dump},
      {"new name", "my.shop", "copy", false,
       "-- Current Database: `my.shop`\n"
       "USE `myXshop`;\n"
       "CREATE TABLE `t` (`s` text COLLATE utf8mb4_0900_as_cs) DEFAULT CHARSET=utf8mb4 "
       "COLLATE=utf8mb4_0900_ai_ci;\n" +
           data},
      {"collations", "my.shop", "my.shop", true,
       "-- Current Database: `my.shop`\n"
       "CREATE DATABASE /*!32312 IF NOT EXISTS*/ `my.shop` /*!40100 DEFAULT CHARACTER SET utf8mb4 COLLATE "
       "utf8mb4_unicode_ci */;\n"
       "USE `my.shop`;\n"
       "USE `myXshop`;\n"
       "CREATE TABLE `t` (`s` text COLLATE utf8mb4_unicode_ci) DEFAULT CHARSET=utf8mb4 "
       "COLLATE=utf8mb4_unicode_ci;\n" +
           data},
  };
  const std::string out = (tmp / "out").string();
  for (const auto& c : cases) {
    for (std::string password : {"pa ss 'w\\", ""}) {
      auto cmd = importCommand("mariadb", c.source, c.target, "", password, c.rewrite, tools);
      ASSERT_TRUE(cmd) << cmd.error().Text();
      // The folder with the recording client comes first in PATH, so it is found before an
      // installed one, while the rest of PATH still supplies the ordinary tools.
      auto r = sh(cmd->Command, withHead(tmp, *cmd, archive),
                  "PATH=" + quote((tmp / "bin").string()) + ":\"$PATH\" OUT=" + quote(out));
      ASSERT_EQ(r.status, 0) << c.name << ": " << r.out;
      EXPECT_EQ(ReadFile(out + ".sql"), c.want) << c.name;
      EXPECT_EQ(ReadFile(out + ".args"), "--default-character-set=utf8mb4 " + c.target) << c.name;
      EXPECT_EQ(ReadFile(out + ".pwd"), password.empty() ? "unset" : password) << c.name;
    }
  }
}

TEST(DatabaseCommands, SQLiteFileReplaced) {
  TempDir tmp;
  const fs::path db = tmp / "app.db";
  WriteFile(db, "old database", 0640);
  const std::string archive = gzipped(tmp, "restored database", "app.sqlite.gz");
  WriteFile(tmp / "bad.sqlite.gz", "not gzip");
  auto replace = importCommand("sqlite", "app", "app", db.string(), "", false, std::nullopt);
  ASSERT_TRUE(replace);
  // Taken once all the files of the test exist, so any later difference is something the command
  // left behind.
  const std::vector<std::string> before = namesIn(tmp.path());

  // A damaged archive leaves the file and no temporary file behind.
  EXPECT_NE(sh(replace->Command, (tmp / "bad.sqlite.gz").string()).status, 0);
  EXPECT_EQ(ReadFile(db), "old database");
  EXPECT_EQ(namesIn(tmp.path()), before);

  // A database in use is refused.
  WriteFile(tmp / "app.db-wal", "frames");
  auto busy = sh(replace->Command, archive);
  EXPECT_NE(busy.status, 0);
  EXPECT_NE(busy.out.find("正在被使用"), std::string::npos) << busy.out;
  EXPECT_EQ(ReadFile(db), "old database");
  fs::remove(tmp / "app.db-wal");

  auto r = sh(replace->Command, archive);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadFile(db), "restored database");
  // The replacement takes over the mode of the file it replaces, so programs that could read the
  // database still can.
  EXPECT_EQ(modeOf(db), 0640);
  EXPECT_EQ(namesIn(tmp.path()), before);

  const std::string copyPath = sqliteRestorePath(db.string(), kStamp);
  auto copy = importCommand("sqlite", "app", "app", copyPath, "", false, std::nullopt);
  ASSERT_TRUE(copy);
  ASSERT_EQ(sh(copy->Command, archive).status, 0);
  EXPECT_EQ(ReadFile(copyPath), "restored database");
  // There is no earlier file here to take a mode from, so the copy is readable by its owner only.
  EXPECT_EQ(modeOf(copyPath), 0600);
}

// ---- The dump scanner ----

TEST(DatabaseCommands, ImportErrorLineIsTheClients) {
  // Neither the first nor the last line will do. psql follows its error with the statement and a
  // caret, while other tools print progress before it. If no line looks like a known error, the
  // text itself is used, and empty output gets a placeholder.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"psql:<stdin>:3: ERROR:  syntax error at or near \"SELEC\"\nLINE 1: SELEC broken;\n        ^\n",
       "psql:<stdin>:3: ERROR:  syntax error at or near \"SELEC\""},
      {"ERROR 1064 (42000) at line 12: You have an error in your SQL syntax\n",
       "ERROR 1064 (42000) at line 12: You have an error in your SQL syntax"},
      {"2026-12-18T10:10:10 preparing\nFailed: bad archive\n", "Failed: bad archive"},
      {"gzip: stdin: unexpected end of file\n", "gzip: stdin: unexpected end of file"},
      {"", "无输出"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(importErrorLine(text), want) << text;
}

TEST(DumpScanner, CountsAcrossChunks) {
  TempDir tmp;
  const std::string first =
      "CREATE TABLE `a` (x int) COLLATE=utf8mb4_0900_ai_ci;\n"
      "  CREATE TABLE indented does not count\n"
      "-- CREATE TABLE in a comment does not count\n"
      "CREATE TABLE `b` (y int) COLLATE=utf8mb4_09";
  // The second gzip member begins inside a collation name and a line.
  const std::string second = "00_as_cs;\nCREATE TABLE";  // no space after: not a CREATE TABLE line
  // The collation name here sits inside a row, and the scanner counts it all the same. With the
  // one in table a and the one split between the first two members, that makes 3.
  const std::string third = "\nCREATE TABLE `c` (z text);\nINSERT INTO `c` VALUES ('utf8mb4_0900_bin');\n";
  // A few bytes that inflate to more than one output buffer holds.
  const std::string fourth = std::string(300000, 'x') + "\nCREATE TABLE `d` (w int);\n";
  // Gzip files joined end to end are one valid stream, and its content is the joined contents. The
  // scanner therefore has to go on after the end of a member and carry an unfinished line into the
  // next.
  const std::string data = ReadFile(gzipped(tmp, first, "1.gz")) + ReadFile(gzipped(tmp, second, "2.gz")) +
                           ReadFile(gzipped(tmp, third, "3.gz")) + ReadFile(gzipped(tmp, fourth, "4.gz"));
  // Pieces of one byte put a boundary at every possible place, in headers and trailers too; the
  // last size sends all at once. The results must not depend on it.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4093}, data.size()}) {
    DumpScanner s;
    for (std::size_t i = 0; i < data.size(); i += chunk) {
      ASSERT_TRUE(s.Write(std::string_view(data).substr(i, chunk)));
    }
    EXPECT_TRUE(s.Finish()) << chunk << ": " << s.Finish().error().Text();
    EXPECT_EQ(s.CreateTables(), 4) << chunk;
    EXPECT_EQ(s.Collations0900(), 3) << chunk;
    // Bytes counts the content after decompression, not what was written to the scanner.
    EXPECT_EQ(s.Bytes(), static_cast<std::int64_t>(first.size() + second.size() + third.size() + fourth.size()))
        << chunk;
  }

  // Faults are kept, never returned by Write.
  std::string badData = data;
  // The bytes from 12 on lie behind the 10-byte header, so the header is still accepted and the
  // fault appears only while inflating.
  for (std::size_t i = 12; i < 30; ++i) badData[i] = static_cast<char>(0xff);
  struct Case {
    const char* name;
    std::string bytes;
    std::string err;  // the start of Finish's message
  };
  // Cutting 5 bytes off removes part of the last 8-byte trailer: all the content has arrived, yet
  // the stream is incomplete and must fail. A valid gzip file with no content gets the same
  // message as no bytes at all.
  const std::vector<Case> cases = {
      {"cut", data.substr(0, data.size() - 5), "解压失败: unexpected EOF"},
      {"damaged", badData, "解压失败: "},
      {"not gzip", "plain text", "gzip 头无效: "},
      {"nothing", "", "备份包内容为空"},
      {"empty content", ReadFile(gzipped(tmp, "", "empty.gz")), "备份包内容为空"},
  };
  for (const auto& c : cases) {
    DumpScanner s;
    for (std::size_t i = 0; i < c.bytes.size(); i += 3) {
      EXPECT_TRUE(s.Write(std::string_view(c.bytes).substr(i, 3))) << c.name;
    }
    auto st = s.Finish();
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().Text().starts_with(c.err)) << c.name << ": " << st.error().Text();
  }
}

TEST(DumpScanner, EndMarkerIsTheLastLine) {
  TempDir tmp;
  // The long line puts more than 64 KiB between the start of the dump and its end, so a marker at
  // the start is far from the last line.
  const std::string body = "CREATE TABLE `a` (x int);\n" + std::string(70000, 'y') + "\n";
  struct Case {
    const char* name;
    std::string type;
    std::string dump;
    bool complete;
  };
  const std::vector<Case> cases = {
      {"mysqldump", "mysql", body + "-- Dump completed on 2026-12-18 10:10:10\n", true},
      {"mariadb-dump, blank lines after", "mariadb", body + "-- Dump completed on 2026-12-18 10:10:10\n\n", true},
      {"pg_dump", "postgres", body + "--\n-- PostgreSQL database dump complete\n--\n\n", false},
      {"pg_dump, the marker last", "postgres", body + "-- PostgreSQL database dump complete\n", true},
      {"cut between statements", "mysql", body, false},
      {"marker inside the data", "mysql", "-- Dump completed on x\n" + body, false},
      {"no marker to look for", "mongodb", body, true},
  };
  for (const auto& c : cases) {
    DumpScanner s;
    const std::string data = ReadFile(gzipped(tmp, c.dump, "d.gz"));
    for (std::size_t i = 0; i < data.size(); i += 1000) ASSERT_TRUE(s.Write(std::string_view(data).substr(i, 1000)));
    EXPECT_EQ(s.EndsWithMarker(c.type), c.complete) << c.name;
  }
}

}  // namespace
}  // namespace pelora::backup
