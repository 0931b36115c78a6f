// The sources' decisions with a scripted shell and a stand-in panel: which
// command runs with which standard input, the MySQL password choice, the
// panel fallback and the hints. The real commands run in e2e_test.cpp.
#include "backup/sources.h"

#include <gtest/gtest.h>

#include <mutex>

#include "backup/commands.h"
#include "backup/names.h"
#include "fake_panel.h"

namespace pelora::backup {
namespace {

// One command as the shell received it. stdinData is nullopt when the source passed no standard
// input, which the tests tell apart from an empty string.
struct Call {
  std::string command;
  std::optional<std::string> stdinData;
};

// Answers each command with the first rule whose needle it contains.
class ScriptedShell : public Shell {
 public:
  // Rules are tried in the order given and the first match answers, so a narrow rule has to stand
  // before a broad one. An empty needle is found in every command, which makes a catch-all.
  struct Rule {
    std::string needle;
    std::string out;  // written to the writer
    std::string stderrTail;
    std::optional<std::string> error;         // the command's failure
    std::optional<std::string> onlyForStdin;  // match only this standard input

    // The default for the last argument lets a four-value brace list stand for a rule that accepts
    // any standard input.
    Rule(std::string n, std::string o, std::string e, std::optional<std::string> err,
         std::optional<std::string> only = std::nullopt)
        : needle(std::move(n)),
          out(std::move(o)),
          stderrTail(std::move(e)),
          error(std::move(err)),
          onlyForStdin(std::move(only)) {}
  };
  explicit ScriptedShell(std::vector<Rule> rules) : rules_(std::move(rules)) {}

  // Records the call before looking for a rule, so an unexpected command still appears in calls().
  // A rule may carry both output and an error: the bytes are written first and the failure is
  // reported afterwards, like a dump that breaks off late.
  bt::StreamResult StreamDetail(const core::Context&, const std::string& command, core::Writer& out,
                                const std::optional<std::string>& stdinData) override {
    {
      // Only calls_ needs the lock. rules_ is const, and the writer is called with the lock
      // released.
      std::lock_guard l(mu_);
      calls_.push_back({command, stdinData});
    }
    for (const auto& r : rules_) {
      if (command.find(r.needle) == std::string::npos) continue;
      // An optional without a value never equals one that has a value, so a rule for "A\n" also
      // passes over a command that got no standard input.
      if (r.onlyForStdin && r.onlyForStdin != stdinData) continue;
      bt::StreamResult res;
      if (!r.out.empty()) (void)out.Write(r.out);
      res.Bytes = static_cast<std::int64_t>(r.out.size());
      res.StderrTail = r.stderrTail;
      if (r.error) res.status = core::Fail(core::Error(*r.error));
      return res;
    }
    // Marks the test as failed but does not stop it; the source under test carries on with an
    // empty result.
    ADD_FAILURE() << "unexpected command: " << command;
    return {};
  }
  // Hands out a copy made under the lock, so the caller can index it freely.
  std::vector<Call> calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  const std::vector<Rule> rules_;
  std::mutex mu_;
  std::vector<Call> calls_;
};

// Appends across calls, so a writer shared by several BackupItem calls holds the output of all of
// them in order.
class StringWriter : public core::Writer {
 public:
  core::Status Write(std::string_view d) override {
    data += d;
    return {};
  }
  std::string data;
};

// Puts the level in front of each line, so comparing one vector checks level, text, order and the
// absence of further messages.
class LinesLogger : public Logger {
 public:
  void Error(const std::string& l) override { lines.push_back("error " + l); }
  void Info(const std::string& l) override { lines.push_back("info " + l); }
  void Warn(const std::string& l) override { lines.push_back("warn " + l); }
  std::vector<std::string> lines;
};

// The same stderr text serves a case with a password and one without, so the expected hint cannot
// be derived from this text alone.
const std::string kDenied =
    "mysqldump: Got error: 1045: \"Access denied for user 'root'@'localhost' (using password: YES)\"";
// Expected when a password was configured and the server refused it. It starts with a full stop
// because it is appended to the error text.
const std::string kRefusedHint =
    "。填写的数据库密码被拒绝，请核对服务器上的 /root/.my.cnf 或面板「数据库」页面里的密码";
// Expected when no password was configured at all; the case that uses it has no panel either.
const std::string kNoPasswordHint =
    "。没有可用的 MySQL root 密码：可以在「服务器 → 编辑 → 数据库密码」里填上（宝塔面板的「数据库」页面能看到，"
    "或服务器上执行 cat /root/.my.cnf 查看），也可以填面板 API 密钥让程序改走面板导出";

// The type stays empty on purpose: SSHSource still runs mysqldump for such an item, whereas
// GenericSource rejects an empty type, as DirectoriesAndNames shows.
Item db(std::string name) { return Item{"database", std::move(name), "", "", 0}; }

// Pins the order of the choice: the root password is probed first, then the fallback if the first
// was refused, and the dump runs with the winner. With A refused and B accepted the shell sees
// three calls, with standard input "A\n", "B\n" and "B\n".
TEST(SSHSource, MySQLPasswordChoice) {
  struct Case {
    const char* name;
    std::string root, fallback;
    std::vector<ScriptedShell::Rule> probes;
    std::vector<std::optional<std::string>> probeStdins;  // expected probes, in order
    // nullopt means that the dump gets no standard input, which is expected when the password in
    // use is empty.
    std::optional<std::string> dumpStdin;
  };
  // A real refusal by the server, which is what makes the source go on to the fallback password.
  ScriptedShell::Rule refuseA{"SELECT 1", "", "ERROR 1045 (28000): Access denied", "exit status 1", "A\n"};
  ScriptedShell::Rule acceptB{"SELECT 1", "1\n", "", std::nullopt, "B\n"};
  // Also a failed probe, but exit status 127 says nothing about the password. The source keeps A
  // and does not try B.
  ScriptedShell::Rule noClient{"SELECT 1", "", "bash: line 1: mariadb: command not found", "exit status 127", "A\n"};
  // Two equal passwords leave nothing to choose, so no probe runs. In the last case the empty root
  // password is not probed; only B is, and after its refusal the dump falls back to the empty one.
  std::vector<Case> cases = {
      {"A refused, B accepted", "A", "B", {refuseA, acceptB}, {"A\n", "B\n"}, "B\n"},
      {"no client program: B never tried", "A", "B", {noClient}, {"A\n"}, "A\n"},
      {"A equals B: no probe", "A", "A", {}, {}, "A\n"},
      {"only B, refused: A (empty) is used",
       "",
       "B",
       {{"SELECT 1", "", "denied", "exit status 1", "B\n"}},
       {"B\n"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto rules = c.probes;
    // Accepts any standard input, so a wrong password choice shows up in the comparison below and
    // not as an unexpected command.
    rules.push_back({"mysqldump", "gz-bytes", "", std::nullopt, std::nullopt});
    auto shell = std::make_shared<ScriptedShell>(rules);
    SSHSource src;
    src.SSH = shell;
    src.MySQLRootPassword = c.root;
    src.MySQLFallbackPassword = c.fallback;
    StringWriter w;
    SourceResult r = src.BackupItem(core::Context::Background(), db("shop"), w);
    ASSERT_TRUE(r.status) << c.name << ": " << r.status.error().Text();
    auto calls = shell->calls();
    // The extra call is the dump itself. This has to be an ASSERT, because the loop below indexes
    // calls by the expected probes.
    ASSERT_EQ(calls.size(), c.probeStdins.size() + 1) << c.name;
    for (std::size_t i = 0; i < c.probeStdins.size(); ++i) {
      EXPECT_EQ(calls[i].command, kMySQLPasswordProbe) << c.name;
      EXPECT_EQ(calls[i].stdinData, c.probeStdins[i]) << c.name;
    }
    EXPECT_EQ(calls.back().stdinData, c.dumpStdin) << c.name;
    // The password must travel over standard input and not in the command text. The line feed is
    // part of the needle because a bare "A" could occur in ordinary command text; for an empty
    // root a lone line feed would be as unspecific, so a control byte takes its place.
    EXPECT_EQ(calls.back().command.find(c.root.empty() ? "\x01" : c.root + "\n"), std::string::npos);
  }
}

// The panel steps in only if the dump delivered nothing. Bytes already passed to the writer cannot
// be taken back, so an export after them would land behind the remains of the failed dump.
TEST(SSHSource, DumpFailuresAndPanelFallback) {
  // The answers follow the course of a panel export: look up the id by name, start the backup,
  // list its folder, download the archive. The panel is shared by all cases, so its recorded
  // targets add up over the loop.
  testing::FakePanel panel({
      {"/data?action=getData&table=databases", 200, R"({"data":[{"id":"7","name":"shop","type":"MySQL"}]})"},
      {"/database?action=ToBackup", 200, R"({"status":true,"msg":"ok"})"},
      {"/files?action=GetDir", 200, R"({"FILES":["Db_shop_20240101_000000.sql.gz;42;1700000000;x"]})"},
      {"/download?", 200, "panel-archive"},
  });
  struct Case {
    const char* name;
    ScriptedShell::Rule dump;
    std::string password;
    bool withPanel;
    std::string wantErr;  // empty: success through the panel
  };
  // The last case reports no command error, yet zero bytes still count as a failure, and the
  // message takes the last line of stderr: "line one\nlast line" gives "last line".
  std::vector<Case> cases = {
      {"refused login still yields gzip bytes: no panel, refused hint",
       {"mysqldump", std::string(20, 'z'), kDenied, "远程命令失败: exit status 2 (x)"},
       "pw",
       true,
       "导出数据库 shop 失败: 远程命令失败: exit status 2 (x)" + kRefusedHint},
      {"no password at all",
       {"mysqldump", std::string(20, 'z'), kDenied, "远程命令失败: exit status 2 (x)"},
       "",
       false,
       "导出数据库 shop 失败: 远程命令失败: exit status 2 (x)" + kNoPasswordHint},
      {"nothing delivered: the panel exports",
       {"mysqldump", "", "sh: gzip: not found", "远程命令失败: exit status 127 (y)"},
       "pw",
       true,
       ""},
      {"nothing delivered, no panel",
       {"mysqldump", "", "line one\nlast line", std::nullopt},
       "pw",
       false,
       "导出的数据为空：last line"},
  };
  for (const auto& c : cases) {
    auto shell = std::make_shared<ScriptedShell>(std::vector<ScriptedShell::Rule>{c.dump});
    SSHSource src;
    src.SSH = shell;
    src.MySQLRootPassword = c.password;
    // Without this the source has no panel to fall back to, and the dump's own failure is what it
    // returns.
    if (c.withPanel) src.Panel = bt::NewPanel(panel.Address(), "key");
    StringWriter w;
    SourceResult r = src.BackupItem(core::Context::Background(), db("shop"), w);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r.status) << c.name << ": " << r.status.error().Text();
      EXPECT_EQ(r.Name, "Db_shop_20240101_000000.sql.gz");
      // The length of "panel-archive". Together with the check of w.data it shows that nothing
      // from the failed dump came before the panel's bytes.
      EXPECT_EQ(r.Bytes, 13);
      EXPECT_EQ(w.data, "panel-archive");
    } else {
      ASSERT_FALSE(r.status) << c.name;
      EXPECT_EQ(r.status.error().Text(), c.wantErr) << c.name;
    }
  }
  // Only the third case reached the panel.
  auto targets = panel.Targets();
  // One export makes four requests, so a second case reaching the panel would raise the count. The
  // ASSERT also guards the indexes below.
  ASSERT_EQ(targets.size(), 4u);
  EXPECT_TRUE(targets[0].starts_with("/data?action=getData&table=databases"));
  // The path is percent-encoded, %2F being a slash: /www/backup/database/shop/ followed by the
  // name from the folder listing.
  EXPECT_TRUE(targets[3].starts_with("/download?filename=%2Fwww%2Fbackup%2Fdatabase%2Fshop%2FDb_shop_"));

  // A cancelled dump reports the cancellation, not a failed export.
  auto shell =
      std::make_shared<ScriptedShell>(std::vector<ScriptedShell::Rule>{{"mysqldump", "zz", "", "context canceled"}});
  SSHSource src;
  src.SSH = shell;
  src.MySQLRootPassword = "pw";
  auto ctx = core::Context::Background().Child();
  // ScriptedShell does not look at the context, so its rule can still answer with two bytes and an
  // error. The result is checked by kind and not by text.
  ctx.Cancel();
  StringWriter w;
  SourceResult r = src.BackupItem(ctx, db("shop"), w);
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().Is(core::ErrCanceled));
}

TEST(Sources, DirectoriesAndNames) {
  const std::string tail = "; rc=$?;";
  struct Case {
    const char* name;
    // A factory, because each case needs its own shell and the cases build different Source types.
    std::function<std::unique_ptr<Source>(std::shared_ptr<Shell>)> make;
    Item item;
    std::string wantCommandStart;  // or the error
    std::string wantErr;
  };
  // Without a Host the expected command is the same as for a GNU host with nice; a default Host
  // drops both nice and --one-file-system.
  auto generic = [](std::optional<probe::Host> host, std::string root) {
    return [host, root](std::shared_ptr<Shell> sh) -> std::unique_ptr<Source> {
      auto s = std::make_unique<GenericSource>();
      s->SSH = std::move(sh);
      s->Host = host;
      s->SiteRoot = root;
      s->Excludes = {"*.log"};
      return s;
    };
  };
  // Maps a site name to its recorded path. The source takes the folder from this map and not from
  // the item, so the "/ignored" in a case below must not appear in the command.
  auto panelHost = [](std::map<std::string, std::string> paths, std::string root) {
    return [paths, root](std::shared_ptr<Shell> sh) -> std::unique_ptr<Source> {
      auto s = std::make_unique<SSHSource>();
      s->SSH = std::move(sh);
      s->SitePaths = paths;
      s->SiteRoot = root;
      return s;
    };
  };
  probe::Host plain;  // BusyBox-like: no GNU tar, no nice
  probe::Host gnu;
  gnu.Tools.GNUTar = true;
  gnu.Tools.Nice = true;
  gnu.Tools.PGDump = "pg_dump";
  // A path is trimmed, cleaned and split: "  /srv/shop/ " becomes /srv/shop, then '/srv' for cd
  // and 'shop' for tar, so the archive's entries start at the site's own folder. Under the root
  // /data/sites the name "a/../b" comes down to 'b'. Rejected values are quoted in the message,
  // with a line feed shown as \n.
  std::vector<Case> cases = {
      {"generic: path trimmed",
       generic(plain, ""),
       {"site", "shop", "  /srv/shop/ ", "", 0},
       "cd '/srv' && ( tar -czf - --exclude='*.log' 'shop'",
       ""},
      {"generic: default root",
       generic(std::nullopt, ""),
       {"site", "blog", "", "", 0},
       "cd '/var/www' && ( nice -n 10 tar -czf - --one-file-system --exclude='*.log' 'blog'",
       ""},
      {"generic: own root, cleaned",
       generic(gnu, " /data/sites/ "),
       {"site", "a/../b", "", "", 0},
       "cd '/data/sites' && ( nice -n 10 tar -czf - --one-file-system --exclude='*.log' 'b'",
       ""},
      {"generic: relative path", generic(gnu, ""), {"site", "x", "www/x", "", 0}, "", "目录不合法: \"www/x\""},
      {"generic: line feed", generic(gnu, ""), {"site", "x", "/www/x\ny", "", 0}, "", "目录不合法: \"/www/x\\ny\""},
      {"generic: postgres through the probe's tools",
       generic(gnu, ""),
       {"database", "app", "", "PostgreSQL", 0},
       "if (set -o pipefail) 2>/dev/null; then set -o pipefail; fi; nice -n 10 pg_dump ",
       ""},
      {"generic: empty type", generic(gnu, ""), {"database", "app", "", "", 0}, "", "不支持的数据库类型：\"\""},
      {"generic: bad name", generic(gnu, ""), {"database", "a b", "", "mysql", 0}, "", "数据库名不合法: \"a b\""},
      {"generic: unknown kind", generic(gnu, ""), {"file", "x", "/x", "", 0}, "", "未知备份类型 \"file\""},
      {"panel host: recorded path",
       panelHost({{"shop", "/home/www/shop"}}, ""),
       {"site", "shop", "/ignored", "", 0},
       "cd '/home/www' && ( nice -n 10 tar -czf - --one-file-system 'shop'",
       ""},
      {"panel host: default root",
       panelHost({{"shop", ""}}, ""),
       {"site", "shop", "", "", 0},
       "cd '/www/wwwroot' && ( nice -n 10 tar -czf - --one-file-system 'shop'",
       ""},
      {"panel host: bad recorded path",
       panelHost({{"shop", "www/shop"}}, ""),
       {"site", "shop", "", "", 0},
       "",
       "站点目录不合法: \"www/shop\""},
  };
  for (const auto& c : cases) {
    auto shell = std::make_shared<ScriptedShell>(
        std::vector<ScriptedShell::Rule>{{"", "data", "pelora-backup:files-changed\n", std::nullopt}});
    auto src = c.make(shell);
    StringWriter w;
    SourceResult r = src->BackupItem(core::Context::Background(), c.item, w);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(r.status) << c.name;
      EXPECT_EQ(r.status.error().Text(), c.wantErr) << c.name;
      // Bad input has to be refused before a command is sent, so the shell must not have been
      // called at all.
      EXPECT_TRUE(shell->calls().empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(r.status) << c.name << ": " << r.status.error().Text();
    // One command per item: neither a folder nor the PostgreSQL dump is preceded by a password
    // probe.
    ASSERT_EQ(shell->calls().size(), 1u) << c.name;
    EXPECT_TRUE(shell->calls()[0].command.starts_with(c.wantCommandStart)) << c.name << "\n"
                                                                           << shell->calls()[0].command;
    // The length of "data". The marker on stderr does not turn the run into a failure, even with
    // no Log set.
    EXPECT_EQ(r.Bytes, 4);
    std::string ext = c.item.Kind == "site" ? ".tar.gz" : ".sql.gz";
    // An item name may hold slashes, as "a/../b" does, so the expected start goes through safeName
    // too.
    EXPECT_TRUE(r.Name.starts_with(safeName(c.item.Name) + "_2")) << r.Name;
    EXPECT_TRUE(r.Name.ends_with(ext)) << r.Name;
  }

  // The files-changed marker becomes a warning in the run's log.
  auto log = std::make_shared<LinesLogger>();
  auto shell = std::make_shared<ScriptedShell>(std::vector<ScriptedShell::Rule>{
      {"tar", "data", "tar: x: file changed as we read it\npelora-backup:files-changed\n", std::nullopt}});
  GenericSource src;
  src.SSH = shell;
  src.Log = log;
  StringWriter w;
  ASSERT_TRUE(src.BackupItem(core::Context::Background(), {"site", "shop", "/srv/shop", "", 0}, w).status);
  // The whole vector is compared: tar's own stderr line and the raw marker must not be logged
  // beside the warning.
  EXPECT_EQ(log->lines,
            std::vector<std::string>{"warn shop 在打包过程中有文件被修改，备份包完整，但个别文件可能不是最终状态"});

  // An empty generic dump names what the server said.
  auto empty = std::make_shared<ScriptedShell>(
      std::vector<ScriptedShell::Rule>{{"mysqldump", "", "warning\nmysqldump: Couldn't find table", std::nullopt}});
  // Reuses the source with another shell, one that reports success but delivers no bytes. The
  // message picks the last stderr line and leaves out "warning".
  src.SSH = empty;
  SourceResult r = src.BackupItem(core::Context::Background(), {"database", "shop", "", "mysql", 0}, w);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().Text(), "导出的数据为空：mysqldump: Couldn't find table");
}

// The panel path alone, without a shell: the id is looked up by name in the panel's list, then the
// backup is started, its folder listed and the archive fetched.
TEST(APISource, BacksUpThroughThePanel) {
  // The wanted site stands second and has its id as a string, so neither the first row nor a
  // strict number type will do. Of the two archives the one stamped 1700000000 has to win over
  // 1600000000.
  testing::FakePanel panel({
      {"/data?action=getData&table=sites", 200,
       R"({"data":[{"id":3,"name":"other.com"},{"id":"12","name":"example.com","path":"/www/wwwroot/example.com"}]})"},
      {"/data?action=getData&table=databases", 200, R"({"data":[]})"},
      {"/site?action=ToBackup", 200, R"({"status":true})"},
      {"/files?action=GetDir", 200,
       R"({"FILES":["web_example.com_20240101_000000.tar.gz;10;1700000000;x","web_example.com_old.tar.gz;10;1600000000;x"]})"},
      {"/download?", 200, "site-archive-bytes"},
  });
  APISource src;
  src.Panel = bt::NewPanel(panel.Address(), "key");
  StringWriter w;
  SourceResult r = src.BackupItem(core::Context::Background(), {"site", "example.com", "", "", 0}, w);
  ASSERT_TRUE(r.status) << r.status.error().Text();
  EXPECT_EQ(r.Name, "web_example.com_20240101_000000.tar.gz");
  // The length of "site-archive-bytes".
  EXPECT_EQ(r.Bytes, 18);
  EXPECT_EQ(w.data, "site-archive-bytes");
  auto targets = panel.Targets();
  ASSERT_GE(targets.size(), 2u);
  // The backup request comes straight after the site list, with no other call between them.
  EXPECT_EQ(targets[1], "/site?action=ToBackup");

  struct Bad {
    Item item;
    std::string want;
  };
  // The first two kinds are known but the name is not in the panel's list; the third kind is not
  // known at all.
  std::vector<Bad> bad = {
      {{"site", "missing.com", "", "", 0}, "面板上找不到站点 \"missing.com\""},
      {{"database", "shop", "", "", 0}, "面板上找不到数据库 \"shop\""},
      {{"file", "x", "", "", 0}, "未知备份类型 \"file\""},
  };
  for (const auto& b : bad) {
    SourceResult e = src.BackupItem(core::Context::Background(), b.item, w);
    ASSERT_FALSE(e.status) << b.want;
    EXPECT_EQ(e.status.error().Text(), b.want);
  }
  // With no panel client set the call has to end in an error message and not in a null
  // dereference.
  APISource none;
  SourceResult e = none.BackupItem(core::Context::Background(), {"site", "x", "", "", 0}, w);
  ASSERT_FALSE(e.status);
  EXPECT_EQ(e.status.error().Text(), "未配置面板客户端");
}

}  // namespace
}  // namespace pelora::backup
