/*
 * Drives Start with made-up arguments and environments and checks the settings, output and log
 * lines it produces. Start returns either an exit status, for one-shot modes and fatal errors, or
 * the settings for a running service. The fixture collects the log without time stamps and works
 * in a temporary folder, so line counts and texts can be compared exactly. The tests follow a
 * start from reading flags and environment, through creating the data directory and choosing a
 * backup folder with its fallback, to tightening file permissions. The helpers for the write
 * probe, install detection and switch words are then tested directly.
 */
#include "app/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "core/log.h"
#include "store/store.h"
#include "testutil.h"
#include "version/version.h"

namespace pelora::app {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

// Stands in for the process environment. A name not in the map reads as the empty string, so Start
// cannot tell unset from empty. The map moves into the returned function, which therefore does not
// depend on the caller's copy.
Getenv envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// Changes the working directory for one test.
class ScopedCwd {
 public:
  // The old folder is saved in the initializer, before the body changes it. The working directory
  // belongs to the whole process, so the destructor must put it back even when an ASSERT leaves
  // the test early.
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Collects the process log, without its time prefix.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::SetLogSink([this](std::string_view line) {
      // The time stamp takes 20 characters. The min keeps substr from throwing on a shorter line.
      std::string text(line.substr(std::min<std::size_t>(20, line.size())));
      if (!text.empty() && text.back() == '\n') text.pop_back();
      log_.push_back(text);
    });
  }
  // The sink points at this fixture, which is destroyed after the test, so it must be removed
  // first.
  void TearDown() override { core::SetLogSink(nullptr); }

  struct Run {
    std::variant<int, Startup> result;
    std::string out, err;
  };
  Run start(std::vector<std::string> flags, std::map<std::string, std::string> env) {
    // The first argument is the program name, as in argv, and the usage text repeats it.
    flags.insert(flags.begin(), "pelora-backup");
    std::ostringstream out, err;
    auto r = Start(flags, envOf(std::move(env)), out, err);
    return Run{std::move(r), out.str(), err.str()};
  }
  // For tests that expect a running service. ASSERT cannot be used in a function that returns a
  // value, so an early exit is recorded as a failure and empty settings let the test carry on.
  Startup started(std::vector<std::string> flags, std::map<std::string, std::string> env) {
    Run r = start(std::move(flags), std::move(env));
    if (const int* code = std::get_if<int>(&r.result)) {
      ADD_FAILURE() << "exited with " << *code << ": " << r.err;
      return {};
    }
    return std::get<Startup>(r.result);
  }
  std::string logText() const {
    std::string all;
    for (const auto& l : log_) all += l + "\n";
    return all;
  }

  // Grows over all starts within one test; tests that start more than once clear it before
  // counting lines.
  std::vector<std::string> log_;
  TempDir tmp_;
};

TEST_F(StartupTest, DefaultsWithoutFlagsOrEnvironment) {
  // Without settings the data directory is ./data, so the test has to stand in its own folder.
  ScopedCwd cwd(tmp_.path());
  // A fixed label keeps the first log line independent of the machine the test runs on.
  Startup s = started({}, {{"QB_INSTALL_METHOD", "test"}});
  // The working directory is reported with links resolved, and the temporary folder may lie behind
  // one.
  const std::string data = fs::canonical(tmp_.path()).string() + "/data";
  EXPECT_EQ(s.Listen, ":8899");
  EXPECT_EQ(s.DataDir, data);
  EXPECT_EQ(s.DestDir, data + "/backups");
  EXPECT_TRUE(fs::is_directory(data + "/backups"));
  // The probe that tests whether the folder can be written must be removed again.
  EXPECT_FALSE(fs::exists(data + "/backups/.pelora-write-test"));
  EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms(0750));
  EXPECT_EQ(s.Cfg.DefaultDestRoot, data + "/backups");
  EXPECT_EQ(s.Cfg.DBPath, data + "/pelora.db");
  EXPECT_EQ(s.Cfg.KeyPath, data + "/secret.key");
  EXPECT_EQ(s.Cfg.DropDir, data);
  EXPECT_EQ(s.Cfg.FeedbackURL, "");
  EXPECT_FALSE(s.Cfg.AllowPrivateFeedback);
  EXPECT_FALSE(s.TrustProxy);
  EXPECT_FALSE(s.CookieSecure);
  EXPECT_EQ(s.FrameAncestors, "");
  // Only the starting line: the defaults must not cause a fallback message.
  ASSERT_EQ(log_.size(), 1u) << logText();
  EXPECT_EQ(log_[0], "沛洛备份 " + version::Full() + " 启动中（安装方式：test）");
  EXPECT_EQ(version::InstallMethod(), "test");
}

TEST_F(StartupTest, FlagsWinOverEnvironmentAndEmptyValuesFallThrough) {
  const std::string base = fs::canonical(tmp_.path()).string();
  const std::string a = base + "/a", b = base + "/b", c = base + "/c";
  fs::create_directory(a);
  // The last case is relative to this folder: a/x/../../c/./d becomes c/d beside `a`. Neither x
  // nor c has to exist beforehand.
  ScopedCwd cwd(a);
  // The order for the data directory is flag, QB_DATA_DIR, TRIM_PKGVAR. An empty flag counts as
  // not given. Blanks around the backup folder are trimmed, while the listen address is passed on
  // with its blanks.
  const struct {
    const char* name;
    std::vector<std::string> flags;
    std::map<std::string, std::string> env;
    std::string listen, data, dest;
  } cases[] = {
      {"flags",
       {"-listen", "127.0.0.1:1", "-data", a, "-dest", a + "/out"},
       {{"QB_BACKUP_LISTEN", ":2"}, {"QB_DATA_DIR", b}, {"TRIM_PKGVAR", c}, {"QB_BACKUP_DEST", b + "/out"}},
       "127.0.0.1:1",
       a,
       a + "/out"},
      {"empty flags fall through",
       {"-listen=", "-data=", "-dest="},
       {{"QB_BACKUP_LISTEN", " :2 "}, {"QB_DATA_DIR", b}, {"TRIM_PKGVAR", c}, {"QB_BACKUP_DEST", "  " + b + "/out\t"}},
       " :2 ",
       b,
       b + "/out"},
      {"package manager folder", {}, {{"TRIM_PKGVAR", c}}, ":8899", c, c + "/backups"},
      // Cleaning and making absolute remove the "..": accepted for the data directory.
      {"relative data dir with ..", {"-data", "x/../../c/./d"}, {}, ":8899", c + "/d", c + "/d/backups"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A copy, because the table is const and the label has to be added.
    auto env = tc.env;
    env["QB_INSTALL_METHOD"] = "test";
    Startup s = started(tc.flags, env);
    EXPECT_EQ(s.Listen, tc.listen);
    EXPECT_EQ(s.DataDir, tc.data);
    EXPECT_EQ(s.DestDir, tc.dest);
  }
}

TEST_F(StartupTest, PassesWebAndFeedbackSettingsOn) {
  // "y" is not one of the accepted words, so the cookie setting stays false. TRIM_PKGVAR decides
  // the install method here, but its folder is not used because -data wins.
  Startup s = started({"-data", tmp_.str()}, {{"QB_TRUST_PROXY", "  Yes "},
                                              {"QB_COOKIE_SECURE", "y"},
                                              {"QB_FRAME_ANCESTORS", " http://127.0.0.1:5666 "},
                                              {"QB_FEEDBACK_URL", "http://127.0.0.1:1/fb"},
                                              {"TRIM_PKGVAR", "/nonexistent"}});
  EXPECT_TRUE(s.TrustProxy);
  EXPECT_FALSE(s.CookieSecure);
  EXPECT_EQ(s.FrameAncestors, " http://127.0.0.1:5666 ");
  EXPECT_EQ(s.Cfg.FeedbackURL, "http://127.0.0.1:1/fb");
  EXPECT_EQ(version::InstallMethod(), "fnos");
}

TEST_F(StartupTest, OneShotModesCreateNothing) {
  const std::string data = tmp_.str() + "/data";
  // The data directory is named by both flag and environment, so creating it by either route would
  // show up in the check at the end.
  Run version = start({"-version", "-data", data}, {{"QB_DATA_DIR", data}});
  EXPECT_EQ(std::get<int>(version.result), 0);
  // The local variable does not hide the namespace: a name before :: is looked up only among
  // namespaces and types.
  EXPECT_EQ(version.out, version::Full() + "\n");
  EXPECT_EQ(version.err, "");

  Run bad_address = start({"-healthcheck", "-listen", "8899", "-data", data}, {});
  EXPECT_EQ(std::get<int>(bad_address.result), 2);
  EXPECT_EQ(bad_address.err, "监听地址无效，无法做健康检查\n");

  EXPECT_FALSE(fs::exists(data));
  // Not even the starting line is logged in these modes.
  EXPECT_TRUE(log_.empty()) << logText();
}

TEST_F(StartupTest, HelpAndBadFlagsShowTheUsage) {
  // Help that was asked for goes to the error stream too, but exits with 0, while a bad flag exits
  // with 2.
  Run help = start({"--help"}, {});
  EXPECT_EQ(std::get<int>(help.result), 0);
  EXPECT_TRUE(help.err.starts_with("Usage of pelora-backup:\n  -data string\n")) << help.err;
  for (const char* text : {"监听地址，例如 0.0.0.0:8899（默认读取 QB_BACKUP_LISTEN 或 :8899）",
                           "数据目录（默认读取 QB_DATA_DIR、TRIM_PKGVAR 或 ./data）",
                           "备份存放目录（默认读取 QB_BACKUP_DEST）", "  -version\n    \t打印版本号后退出\n",
                           "  -healthcheck\n    \t检查本机服务是否正常后退出（供容器健康检查使用）\n"}) {
    EXPECT_NE(help.err.find(text), std::string::npos) << text;
  }
  // Only the first element spells out its type; the element type of the list is deduced from it.
  for (std::vector<std::string> args : {std::vector<std::string>{"-nope"}, {"-listen"}, {"-version=maybe"}}) {
    Run bad = start(args, {});
    EXPECT_EQ(std::get<int>(bad.result), 2) << args[0];
    // The line break in front shows that the usage follows a message and does not open the output.
    EXPECT_NE(bad.err.find("\nUsage of pelora-backup:\n"), std::string::npos) << bad.err;
    EXPECT_EQ(bad.out, "");
  }
  EXPECT_TRUE(log_.empty()) << logText();
}

TEST_F(StartupTest, DataDirectoryThatCannotBeCreatedIsFatal) {
  // A plain file where a parent folder is needed. Creation stops there, so the message names the
  // file and not the full path asked for.
  testutil::WriteFile(tmp_ / "file", "x");
  Run r = start({"-data", tmp_.str() + "/file/data"}, {{"QB_INSTALL_METHOD", "test"}});
  EXPECT_EQ(std::get<int>(r.result), 1);
  // The starting line comes first, then the reason for the exit.
  ASSERT_EQ(log_.size(), 2u) << logText();
  EXPECT_EQ(log_[1], "创建数据目录失败: mkdir " + tmp_.str() + "/file: not a directory");
}

TEST_F(StartupTest, RelativeDataDirectoryWithoutAWorkingDirectoryIsFatal) {
  const fs::path gone = tmp_ / "gone";
  fs::create_directory(gone);
  // The order matters: the folder is entered first and removed afterwards. The process then has a
  // working directory without a path, and relative names can no longer be resolved.
  ScopedCwd cwd(gone);
  fs::remove(gone);
  // Without a working directory "../state" cannot be made absolute.
  Run r = start({"-data", "../state"}, {{"QB_INSTALL_METHOD", "test"}});
  EXPECT_EQ(std::get<int>(r.result), 1);
  ASSERT_EQ(log_.size(), 2u) << logText();
  EXPECT_EQ(log_[1], "数据目录不能包含 ..：../state");
}

TEST_F(StartupTest, RefusedOrUnwritableBackupFoldersFallBack) {
  const std::string data = tmp_.str() + "/data";
  const std::string fallback = data + "/backups";
  testutil::WriteFile(tmp_ / "file", "x");
  const std::string under_file = tmp_.str() + "/file/sub";
  // The rules judge tmp/x/evil (missing, so on its text alone); the folder
  // used would be the name "x\evil", a link that could lead anywhere.
  fs::create_directory(tmp_ / "elsewhere");
  fs::create_directory_symlink(tmp_ / "elsewhere", tmp_ / "x\\evil");
  const std::string backslashed = tmp_.str() + "/x\\evil";
  // Two stages can turn a folder down. The rules judge the cleaned path and say 不可用: /srv/../etc
  // counts as /etc. What passes them goes to the write probe, which says 不可写: /backups/../store is
  // fine as /store, but the probe refuses the ".." as written. Both stages end in the same
  // fallback.
  const struct {
    std::string dest;
    std::string line;
  } cases[] = {
      {"/",
       "备份目录 / 不可用（备份目录不能包含程序的数据目录（其中保存着密钥和数据库），请换一个专用文件夹），改存到 " +
           fallback},
      {"C:\\", "备份目录 C:\\ 不可用（这个目录不适合作为备份目录，请选择专用的备份文件夹），改存到 " + fallback},
      {"/srv/../etc",
       "备份目录 /srv/../etc 不可用（这个目录不适合作为备份目录，请选择专用的备份文件夹），改存到 " + fallback},
      {"/backups/../store",
       "备份目录 /backups/../store 不可写（路径不能包含 ..：/backups/../store），改存到 " + fallback},
      {under_file,
       "备份目录 " + under_file + " 不可写（mkdir " + tmp_.str() + "/file: not a directory），改存到 " + fallback},
      {"D:\\Backup", "备份目录 D:\\Backup 不可写（路径不是本机的绝对路径：D:\\Backup），改存到 " + fallback},
      {backslashed,
       "备份目录 " + backslashed + " 不可写（路径不是本机的绝对路径：" + backslashed + "），改存到 " + fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest);
    log_.clear();
    Startup s = started({"-dest", c.dest, "-data", data}, {{"QB_INSTALL_METHOD", "test"}});
    EXPECT_EQ(s.DestDir, fallback);
    ASSERT_EQ(log_.size(), 2u) << logText();
    EXPECT_EQ(log_[1], c.line);
  }
  // The cleaned form of /backups/../store must not have been created along the way.
  EXPECT_FALSE(fs::exists("/store"));
}

TEST_F(StartupTest, UnusableFallbackIsLoggedAndKept) {
  const std::string data = tmp_.str() + "/data";
  const std::string fallback = data + "/backups";
  fs::create_directory(data);
  // A file occupies the place of the fallback folder, so creating it fails for whoever chose it.
  testutil::WriteFile(fallback, "in the way");
  const std::string why = "mkdir " + fallback + ": not a directory";

  Startup s = started({"-data", data, "-dest", "/"}, {{"QB_INSTALL_METHOD", "test"}});
  // The start is not aborted: the fallback stays in the settings although it cannot be used now.
  EXPECT_EQ(s.DestDir, fallback);
  // The starting line, the refusal of "/" and the failure of the fallback.
  ASSERT_EQ(log_.size(), 3u) << logText();
  EXPECT_EQ(log_[2], "兜底备份目录 " + fallback + " 也不可用: " + why);

  // Without a chosen folder the fallback is tried twice, and both lines name it.
  log_.clear();
  s = started({"-data", data}, {{"QB_INSTALL_METHOD", "test"}});
  EXPECT_EQ(s.DestDir, fallback);
  ASSERT_EQ(log_.size(), 3u) << logText();
  EXPECT_EQ(log_[1], "备份目录 " + fallback + " 不可写（" + why + "），改存到 " + fallback);
  EXPECT_EQ(log_[2], "兜底备份目录 " + fallback + " 也不可用: " + why);
}

// With the usual umask a fresh data directory gets a database only its
// owner can read, and files an older version left readable are tightened at
// the next start.
TEST_F(StartupTest, DataFilesAreOwnerOnly) {
  // The mask belongs to the whole process, so the destructor restores it on any way out of the
  // test. With 022 a file created with 0666 ends up as 0644, so a result of 0600 cannot come from
  // the mask.
  struct Umask022 {
    mode_t old = ::umask(022);
    ~Umask022() { ::umask(old); }
  } umask022;
  const fs::path data = tmp_.path() / "data";
  // lstat reports on a link itself and not on its target. -1 matches no real mode, so an absent
  // file fails the comparison.
  auto modeOf = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  };
  // Returns the lines about permissions since the last call and clears the log, so each check
  // covers only the starts in between.
  auto permissionLines = [this] {
    std::vector<std::string> lines;
    for (const auto& l : log_) {
      if (l.find("权限") != std::string::npos) lines.push_back(l);
    }
    log_.clear();
    return lines;
  };

  Startup s = started({"-data", data.string()}, {{"QB_INSTALL_METHOD", "test"}});
  {
    // The store lives only in this block. It has to be closed before the modes of its files are
    // changed below.
    auto db = store::Store::Open(s.Cfg.DBPath);
    ASSERT_TRUE(db) << db.error().Text();
    // A write makes SQLite create its -wal and -shm files. Their modes are checked while the store
    // is open, because SQLite normally deletes both when the last connection closes.
    ASSERT_TRUE((*db)->SetSecret("k", "v"));
    for (const char* name : {"pelora.db", "pelora.db-wal", "pelora.db-shm"}) {
      EXPECT_EQ(modeOf(data / name), 0600) << name;
    }
  }
  EXPECT_EQ(permissionLines(), std::vector<std::string>{});

  // As an older version, a copy or a restore may leave them.
  fs::permissions(data / "pelora.db", fs::perms(0644));
  testutil::WriteFile(data / "pelora.db-wal", "", 0664);
  testutil::WriteFile(data / "pelora.db-shm", "", 0644);
  testutil::WriteFile(data / "secret.key", std::string(32, 'k'), 0640);
  testutil::WriteFile(tmp_.path() / "outside", "", 0644);
  // The link bears the name of a database file but leads outside the data directory. It must be
  // neither tightened nor logged.
  fs::create_symlink(tmp_.path() / "outside", data / "pelora.db-journal");

  started({"-data", data.string()}, {{"QB_INSTALL_METHOD", "test"}});
  // The order of the lines is part of the check, and each one names the old mode.
  EXPECT_EQ(permissionLines(), (std::vector<std::string>{
                                   "已将 pelora.db 的权限收紧为 0600（原为 0644）",
                                   "已将 pelora.db-wal 的权限收紧为 0600（原为 0664）",
                                   "已将 pelora.db-shm 的权限收紧为 0600（原为 0644）",
                                   "已将 secret.key 的权限收紧为 0600（原为 0640）",
                               }));
  for (const char* name : {"pelora.db", "pelora.db-wal", "pelora.db-shm", "secret.key"}) {
    EXPECT_EQ(modeOf(data / name), 0600) << name;
  }
  EXPECT_EQ(modeOf(tmp_.path() / "outside"), 0644) << "a link is not followed";

  // The files are already 0600, so another start has nothing to change and logs nothing.
  started({"-data", data.string()}, {{"QB_INSTALL_METHOD", "test"}});
  EXPECT_EQ(permissionLines(), std::vector<std::string>{});
}

TEST(EnsureWritableDir, NeverWritesThroughALinkAtTheProbeName) {
  TempDir tmp;
  const fs::path dir = tmp / "backups";
  fs::create_directory(dir);
  // Stands for a user's file that opening the probe through the link could overwrite.
  testutil::WriteFile(tmp / "precious", "keep me");
  fs::create_symlink(tmp / "precious", dir / ".pelora-write-test");
  // The probe is opened without following links, so the link itself makes the open fail and its
  // target stays as it was.
  auto r = ensureWritableDir(dir.string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "open " + dir.string() + "/.pelora-write-test: too many levels of symbolic links");
  EXPECT_EQ(testutil::ReadFile(tmp / "precious"), "keep me");

  fs::remove(dir / ".pelora-write-test");
  // With the link gone the same folder is accepted. The returned path is the cleaned one, without
  // the trailing "//./".
  auto ok = ensureWritableDir(dir.string() + "//./");
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(*ok, dir.string());
  EXPECT_FALSE(fs::exists(dir / ".pelora-write-test"));
}

TEST(DetectInstall, FirstMatchWins) {
  // The order is the label, TRIM_PKGVAR, .dockerenv, the OpenWrt files, the systemd unit and
  // finally "binary". Several cases hold more than one mark to prove it: an OpenWrt system with
  // the systemd unit is still "ipk". A label of blanks counts as not set.
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> files;
    std::string want;
  } cases[] = {
      {"nothing", {}, {}, "binary"},
      {"systemd unit", {}, {"lib/systemd/system/pelora-backup.service"}, "deb"},
      {"openwrt", {}, {"etc/openwrt_release", "lib/systemd/system/pelora-backup.service"}, "ipk"},
      {"procd", {}, {"lib/functions/procd.sh"}, "ipk"},
      {"docker", {}, {".dockerenv", "etc/openwrt_release"}, "docker"},
      {"fnos", {{"TRIM_PKGVAR", "/var/apps/pelora"}}, {".dockerenv"}, "fnos"},
      {"label", {{"QB_INSTALL_METHOD", " synology\t"}, {"TRIM_PKGVAR", "x"}}, {".dockerenv"}, "synology"},
      {"blank label", {{"QB_INSTALL_METHOD", "  "}}, {}, "binary"},
  };
  for (const auto& c : cases) {
    // Marker files are looked up below this folder, so those of the machine running the test play
    // no part.
    TempDir root;
    for (const auto& f : c.files) {
      fs::create_directories((root / f).parent_path());
      testutil::WriteFile(root / f, "");
    }
    EXPECT_EQ(detectInstall(envOf(c.env), root.str()), c.want) << c.name;
  }
}

TEST(IsTruthy, AcceptsTheFourWordsOnly) {
  // Case and surrounding white space do not matter, and the ideographic space U+3000 is trimmed as
  // well.
  for (const char* yes : {"1", "on", "yes", "true", " Yes ", "TRUE", "On", "\ttrue\n", "\u3000yes"}) {
    EXPECT_TRUE(isTruthy(yes)) << yes;
  }
  // Short forms such as "y" and "t" are refused, although -version=T is accepted on the command
  // line. Blanks inside the text are kept, so "1 1" is not "1".
  for (const char* no : {"", "0", "y", "enabled", "false", "off", "no", "t", "yes please", "1 1"}) {
    EXPECT_FALSE(isTruthy(no)) << no;
  }
}

}  // namespace
}  // namespace pelora::app
