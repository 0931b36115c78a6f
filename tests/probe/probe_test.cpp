/*
 * Checks the host probe from both ends: text given straight to Parse is compared with the Host it
 * yields, and Detect is run through Runner implementations that either replay stored output or
 * execute the command in a local shell. The text is split into sections by lines starting with
 * "##ZQ:", and many Parse tests fill just one section so that a failure points at one kind of
 * fact. The fake-tree test joins both halves: it runs ScriptFor over a temporary directory and
 * hands what was printed to Parse. A runner returns output together with a status, and Detect is
 * expected to yield a Host only when that status is a success.
 */
#include "probe/probe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "core/strings.h"
#include "testutil.h"

namespace pelora::probe {
namespace {

// Output captured from a CentOS 7 host with the BT panel, trimmed.
constexpr const char* kBTHost =
    "Last login: banner before the first marker\r\n"
    "##ZQ:OS\r\n"
    "NAME=\"CentOS Linux\"\r\n"
    "VERSION=\"7 (Core)\"\r\n"
    "ID=\"centos\"\r\n"
    "ID_LIKE=\"rhel fedora\"\r\n"
    "VERSION_ID=\"7\"\r\n"
    "PRETTY_NAME=\"CentOS Linux 7 (Core)\"\r\n"
    "##ZQ:OPENWRT\r\n"
    "##ZQ:ARCH\r\n"
    "x86_64\r\n"
    "##ZQ:MARKER\r\n"
    "##ZQ:TOOL\r\n"
    "tar:gnu\r\n"
    "nice:yes\r\n"
    "mysqldump:mysqldump\r\n"
    "python:python\r\n"
    "##ZQ:PANEL\r\n"
    "panel:bt:/www/server/panel\r\n"
    "##ZQ:ROOT\r\n"
    "root\t/www/wwwroot\r\n"
    "root\t/home\r\n"
    "##ZQ:SITE\r\n"
    "shop.example.com\t/www/wwwroot/shop.example.com\r\n"
    "default\t/www/wwwroot/default\r\n"
    "blog.example.com\t/www/wwwroot/blog.example.com\r\n"
    "##ZQ:DB\r\n"
    "mysql\tshop\r\n"
    "mysql\tblog\r\n"
    "##ZQ:END\r\n";

// Pins the whole JSON text, so a renamed key or a changed order fails here too. The input also
// shows what must be dropped or rewritten: the banner before the first marker, the carriage
// returns, and the site named "default". The version comes out as "7", from VERSION_ID, rather
// than "7 (Core)" from VERSION, and x86_64 becomes amd64.
TEST(Parse, CapturedBTHost) {
  Host h = Parse(kBTHost);
  EXPECT_EQ(core::DumpJson(h.ToJson()),
            R"J({"os":{"id":"centos","idLike":["rhel","fedora"],"name":"CentOS Linux 7 (Core)","version":"7",)J"
            R"J("family":"rhel","platform":"linux","packageKind":"rpm","install":"rpm","arch":"amd64","goos":"linux"},)J"
            R"J("panels":[{"kind":"bt","name":"宝塔面板","root":"/www/server/panel"}],)J"
            R"J("sites":[{"name":"blog.example.com","path":"/www/wwwroot/blog.example.com","source":"bt"},)J"
            R"J({"name":"shop.example.com","path":"/www/wwwroot/shop.example.com","source":"bt"}],)J"
            R"J("databases":[{"engine":"mysql","name":"blog"},{"engine":"mysql","name":"shop"}],)J"
            R"J("tools":{"gnuTar":true,"nice":true,"mysqldump":"mysqldump","python":"python"},)J"
            R"J("webRoots":["/home","/www/wwwroot"]})J");
}

// Parse has no error result, so output without facts must still give a usable Host. An end marker
// alone, nothing, and text without a marker all have to produce the same defaults.
TEST(Parse, EmptyOutputGivesDefaults) {
  for (const char* out : {"##ZQ:END\n", "", "no markers at all\n"}) {
    Host h = Parse(out);
    // Starts from a default Host, so a field that is not set below is also required to have its
    // default value.
    Host want;
    want.OS.Family = "unknown";
    want.OS.Platform = "linux";
    want.OS.PackageKind = "tar.gz";
    want.OS.Install = "tar.gz";
    want.OS.GOOS = "linux";
    EXPECT_EQ(h, want) << core::Quote(out) << ": " << core::DumpJson(h.ToJson());
    // Empty strings and lists are left out of the JSON, but "id" and the two tool flags are
    // printed even when they hold nothing.
    EXPECT_EQ(core::DumpJson(h.ToJson()),
              R"({"os":{"id":"","family":"unknown","platform":"linux","packageKind":"tar.gz","install":"tar.gz",)"
              R"("goos":"linux"},"tools":{"gnuTar":false,"nice":false}})");
  }
}

// Builds output with one section of interest after a fixed Debian OS section. The body needs its
// own final line feed, because the end marker is appended directly behind it and must begin a
// line.
std::string withSection(const std::string& marker, const std::string& body) {
  return "##ZQ:OS\nID=debian\n" + marker + "\n" + body + "##ZQ:END\n";
}

// Known spellings are folded into one name per architecture, so armv7l, armv6l and armhf all
// become arm. An unlisted one such as ppc64le passes through once the blanks around it are
// trimmed, and an empty line leaves the field empty.
TEST(Parse, Architecture) {
  struct Case {
    const char* printed;
    const char* want;
  } cases[] = {{"x86_64", "amd64"}, {"amd64", "amd64"},   {"aarch64", "arm64"}, {"armv7l", "arm"},
               {"armv6l", "arm"},   {"armhf", "arm"},     {"i686", "386"},      {"riscv64", "riscv64"},
               {"mips", "mips"},    {"  ppc64le \n", "ppc64le"}, {"", ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(withSection("##ZQ:ARCH", std::string(c.printed) + "\n")).OS.Arch, c.want) << c.printed;
  }
}

// The container cases fix which evidence counts more. A marker path beats a cgroup line:
// cgroup:docker followed by /etc/lxc-release gives lxc. With cgroup:docker and cgroup:lxc
// together, docker is kept. The platform is worked out separately, so the casaos case sets both
// fields from its two lines.
TEST(Parse, MarkersAndContainer) {
  struct Case {
    const char* lines;
    const char* container;
    const char* platform;
  } cases[] = {
      {"/.dockerenv\ncgroup:lxc\n", "docker", "linux"},
      {"cgroup:lxc\n", "lxc", "linux"},
      {"cgroup:docker\ncgroup:lxc\n", "docker", "linux"},
      {"cgroup:docker\n/etc/lxc-release\n", "lxc", "linux"},
      {"/run/.containerenv\n", "docker", "linux"},
      // Marker paths reach the appliance checks.
      {"/etc/synoinfo.conf\n", "", "synology"},
      {"/usr/local/casaos\ncgroup:docker\n", "docker", "casaos"},
      {"/etc/openwrt_release\n", "", "istoreos"},
  };
  for (const auto& c : cases) {
    Host h = Parse(withSection("##ZQ:MARKER", c.lines));
    EXPECT_EQ(h.Container, c.container) << c.lines;
    EXPECT_EQ(h.OS.Platform, c.platform) << c.lines;
  }
}

// The OS section is empty, so the identity rests on the OPENWRT text alone. The ID is expected to
// be istoreos and not the quoted DISTRIB_ID, while family and install kind are openwrt and ipk.
TEST(Parse, OpenWrtReleaseText) {
  Host h = Parse("##ZQ:OS\n##ZQ:OPENWRT\nDISTRIB_ID='OpenWrt'\n##ZQ:ARCH\naarch64\n##ZQ:END\n");
  EXPECT_EQ(h.OS.ID, "istoreos");
  EXPECT_EQ(h.OS.Family, "openwrt");
  EXPECT_EQ(h.OS.Install, "ipk");
  EXPECT_EQ(h.OS.Arch, "arm64");
}

// The first four cases are two pairs in opposite order: mariadb-dump wins over mysqldump, and
// python3 over python, whichever is printed first. The last case holds lines that must change
// nothing: a tar that is not gnu, a nice that is not yes, a line without a colon and an unknown
// tool.
TEST(Parse, Tools) {
  struct Case {
    const char* lines;
    const char* want;
  } cases[] = {
      {"mysqldump:mysqldump\nmysqldump:mariadb-dump\n", R"({"gnuTar":false,"nice":false,"mysqldump":"mariadb-dump"})"},
      {"mysqldump:mariadb-dump\nmysqldump:mysqldump\n", R"({"gnuTar":false,"nice":false,"mysqldump":"mariadb-dump"})"},
      {"python:python3\npython:python\n", R"({"gnuTar":false,"nice":false,"python":"python3"})"},
      {"python:python\npython:python3\n", R"({"gnuTar":false,"nice":false,"python":"python3"})"},
      {"tar:gnu\nnice:yes\npgdump:pg_dump\nmongodump:mongodump\n",
       R"({"gnuTar":true,"nice":true,"pgDump":"pg_dump","mongoDump":"mongodump"})"},
      {"tar:bsd\nnice:no\nnoColon\nzip:yes\n", R"({"gnuTar":false,"nice":false})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::DumpJson(Parse(withSection("##ZQ:TOOL", c.lines)).Tools.ToJson()), c.want) << c.lines;
  }
}

// Each case checks the panel list and also the source given to a site, which is the kind of the
// first panel after sorting. In sortedByKind the output names bt first, yet 1panel sorts ahead of
// it and becomes the source. An unknown kind serves as its own display name, and the root ends at
// the next colon, so "/a:b" becomes "/a".
TEST(Parse, PanelsAndSiteSource) {
  struct Case {
    const char* name;
    std::string lines;
    std::vector<Panel> want;
  } cases[] = {
      {"aapanelHidesBt", "panel:bt:/www/server/panel\npanel:aapanel:/www/server/panel\n",
       {{"aapanel", "aaPanel", "/www/server/panel"}}},
      {"sortedByKind", "panel:bt:/www/server/panel\npanel:1panel:/opt/1panel\n",
       {{"1panel", "1Panel", "/opt/1panel"}, {"bt", "宝塔面板", "/www/server/panel"}}},
      {"firstOfAKindWins", "panel:lnmp:/usr/local\npanel:lnmp:/other\n", {{"lnmp", "LNMP", "/usr/local"}}},
      {"rootCutAtColon", "panel:amh:/a:b\n", {{"amh", "AMH", "/a"}}},
      {"unknownKindNoRoot", "panel:webmin\n", {{"webmin", "webmin", ""}}},
      {"notPanels", "panel:\npanel\nother:bt:/x\n", {}},
  };
  for (const auto& c : cases) {
    // The SITE section follows the end marker that withSection has already written, and its site
    // is still expected, so the end marker does not stop the parser.
    Host h = Parse(withSection("##ZQ:PANEL", c.lines) + "##ZQ:SITE\na.com\t/www/wwwroot/a.com\n");
    EXPECT_EQ(h.Panels, c.want) << c.name;
    ASSERT_EQ(h.Sites.size(), 1u) << c.name;
    EXPECT_EQ(h.Sites[0].Source, c.want.empty() ? "" : c.want[0].Kind) << c.name;
  }
}

// Mixes good lines with ones that must vanish. For roots these are a repeat, an empty path and a
// line not starting with "root". For sites they are the name "default", a relative path, an empty
// name, and a name or path already seen, so alice keeps only her first folder. For databases they
// are repeats, an empty name and a line without a tab. Blanks around a name or path are trimmed.
TEST(Parse, SitesRootsAndDatabases) {
  Host h = Parse(
      "##ZQ:ROOT\n"
      "root\t/www/wwwroot\nroot\t/home/wwwroot\nroot\t/www/wwwroot\nroot\t\nweb\t/x\n"
      "##ZQ:SITE\n"
      "example.com\t/www/wwwroot/example.com\n"
      "default\t/www/wwwroot/default\n"
      "example.com\t/home/wwwroot/example.com\n"   // same name again: the first wins
      "b.org\t/www/wwwroot/b.org\n"
      "b-again\t/www/wwwroot/b.org\n"              // same path again: listed once
      "rel\trelative/path\n"
      "\t/www/wwwroot/noname\n"
      "alice\t/home/alice/public_html\n"
      "alice\t/home/alice/domains/a.net/public_html\n"
      "  spaced  \t  /www/sites/spaced  \n"
      "##ZQ:DB\n"
      "mysql\tshop\nmongodb\tevents\nmysql\tshop\npostgres\tcrm\nmysql\taaa\nmysql\t\nnotab\n"
      "##ZQ:END\n");
  std::vector<Site> wantSites = {
      {"alice", "/home/alice/public_html", ""},
      {"b.org", "/www/wwwroot/b.org", ""},
      {"example.com", "/www/wwwroot/example.com", ""},
      {"spaced", "/www/sites/spaced", ""},
  };
  // Sites are ordered by path, not by name. The list above is written by name, and sorting moves
  // "spaced" to second place, because /www/sites comes before /www/wwwroot.
  std::sort(wantSites.begin(), wantSites.end(), [](const Site& a, const Site& b) { return a.Path < b.Path; });
  EXPECT_EQ(h.Sites, wantSites);
  EXPECT_EQ(h.WebRoots, (std::vector<std::string>{"/home/wwwroot", "/www/wwwroot"}));
  // Databases are ordered by engine and then by name, so aaa comes before shop within mysql
  // although it was printed later.
  EXPECT_EQ(h.Databases, (std::vector<Database>{
                             {"mongodb", "events"}, {"mysql", "aaa"}, {"mysql", "shop"}, {"postgres", "crm"}}));
}

// A lone mips would be reported as mips, so arm64 shows that the second section replaced the first
// instead of being ignored.
TEST(Parse, RepeatedMarkerKeepsTheLaterText) {
  Host h = Parse("##ZQ:ARCH\nmips\n##ZQ:ARCH\naarch64\n##ZQ:END\n");
  EXPECT_EQ(h.OS.Arch, "arm64");
}

// A runner that answers from memory.
class FakeRunner : public Runner {
 public:
  // Ignores the context, records the command and returns the same stored answer on each call, so a
  // test can look at what was sent as well as at what came back.
  core::CommandResult Run(const core::Context&, const std::string& command) override {
    commands.push_back(command);
    return {output, result};
  }
  std::vector<std::string> commands;
  std::string output;
  // Success unless a test sets it; the test below for a successful Detect relies on that default.
  core::Status result;
};

// Detect may add nothing of its own: one command, equal to kScript, and a result equal to what
// Parse makes of the same text.
TEST(Detect, SendsTheScriptOnceAndParses) {
  FakeRunner r;
  r.output = kBTHost;
  auto h = Detect(core::Context::Background(), r);
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(*h, Parse(kBTHost));
  ASSERT_EQ(r.commands.size(), 1u);
  EXPECT_EQ(r.commands[0], kScript);
}

// A sentinel can be recognised with Is after it has been wrapped, which lets the next test check
// the identity of the error apart from its wording.
const core::Error kLost = core::Error::Sentinel("连接已断开");

// The stored output would parse well, so the failure can only come from the status. Both the text,
// outer message first, and the wrapped sentinel have to survive the trip through Detect.
TEST(Detect, RunnerErrorIsReturnedUnchanged) {
  FakeRunner r;
  r.output = kBTHost;  // whatever came before the failure is discarded
  r.result = core::Fail(core::Wrap("远程命令失败", kLost));
  auto h = Detect(core::Context::Background(), r);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Text(), "远程命令失败: 连接已断开");
  EXPECT_TRUE(h.error().Is(kLost));
}

// Runs a command with a local shell, in its own session (no terminal for a
// client to prompt on), stdin from /dev/null, output and errors together.
class LocalShell : public Runner {
 public:
  explicit LocalShell(std::string shell) : shell_(std::move(shell)) {}
  // The child writes into a pipe that the parent drains until end of file, and only then is the
  // child reaped. In the other order, a script that prints more than the pipe holds would block
  // while the parent waits for it. End of file comes when every holder of the write end has closed
  // it, so a background process that keeps the output open delays the return.
  core::CommandResult Run(const core::Context& ctx, const std::string& command) override {
    int fds[2];
    if (pipe(fds) != 0) return {"", core::Fail(core::FromErrno(errno))};
    pid_t pid = fork();
    if (pid == 0) {
      // The new session also makes the child the leader of a process group whose id is its pid.
      // That is what lets kill(-pid) below reach the programs the shell has started, not just the
      // shell.
      setsid();
      int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      close(fds[0]);
      execl(shell_.c_str(), shell_.c_str(), "-c", command.c_str(), static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit skips the exit handlers and buffered output copied
      // from the test process by fork, which would otherwise run or be written twice.
      _exit(127);
    }
    // The parent must give up its own copy of the write end, or read would never report end of
    // file and the loop would not finish.
    close(fds[1]);
    std::string out;
    char buf[4096];
    for (;;) {
      // After the kill the loop keeps reading until end of file, so output written before the
      // cancellation is still returned.
      if (ctx.Done()) kill(-pid, SIGKILL);
      pollfd p{fds[0], POLLIN, 0};
      // A zero means that nothing arrived within 100 ms. Going round again gives the context a
      // regular check even while the script is silent.
      if (poll(&p, 1, 100) == 0) continue;
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Tested before the exit status, because a shell killed above would otherwise be reported as a
    // plain exit failure instead of a cancelled call.
    if (ctx.Done()) return {out, core::Fail(ctx.ErrOrCanceled())};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {out, core::Fail(core::Error("exit status"))};
    return {out, {}};
  }

 private:
  std::string shell_;
};

// Gives the kernel's own spelling, such as x86_64. The structure is zeroed first, so a failing
// uname leaves an empty string.
std::string machineArch() {
  utsname u{};
  uname(&u);
  return u.machine;
}

// The real script on this Debian machine, under bash and a strict POSIX sh.
TEST(Detect, RealScriptOnThisMachine) {
  for (const char* shell : {"/bin/bash", "/bin/dash"}) {
    if (access(shell, X_OK) != 0) continue;
    LocalShell runner(shell);
    auto h = Detect(core::Context::Background(), runner);
    ASSERT_TRUE(h) << shell << ": " << h.error().Text();
    EXPECT_EQ(h->OS.Family, "debian") << shell;
    EXPECT_EQ(h->OS.ID, "debian") << shell;
    EXPECT_FALSE(h->OS.Version.empty()) << shell;
    // Only x86_64 has a fixed expectation here; on another machine the value is compared with
    // itself.
    EXPECT_EQ(h->OS.Arch, machineArch() == "x86_64" ? "amd64" : h->OS.Arch) << shell;
    EXPECT_TRUE(h->Tools.GNUTar) << shell;
    EXPECT_TRUE(h->Tools.Nice) << shell;
    EXPECT_FALSE(h->Tools.Python.empty()) << shell;
    EXPECT_NE(std::find(h->WebRoots.begin(), h->WebRoots.end(), "/home"), h->WebRoots.end()) << shell;
    // The container is checked only when the marker file exists, so the test can run inside Docker
    // and directly on a machine.
    if (access("/.dockerenv", F_OK) == 0) {
      EXPECT_EQ(h->Container, "docker") << shell;
    }
  }
}

// The script over a fake tree, with stand-ins for the database clients:
// every section meets files that match it.
TEST(Detect, ScriptSectionsOverAFakeTree) {
  testutil::TempDir tree;
  const auto root = tree.path();
  auto dir = [&](const std::string& rel) { std::filesystem::create_directories(root / rel); };
  // Creates the parent folders first, so the entries below can be listed in any order.
  auto file = [&](const std::string& rel, const std::string& content, int mode = 0644) {
    std::filesystem::create_directories((root / rel).parent_path());
    testutil::WriteFile(root / rel, content, mode);
  };
  // No line feed at the end: the next marker must still start a line.
  file("etc/os-release", "ID=ubuntu\nPRETTY_NAME=\"Ubuntu 22.04.4 LTS\"\nVERSION_ID=\"22.04\"");
  // The only sign of a container in this tree. The kubepods path is expected to be reported as
  // docker.
  file("proc/1/cgroup", "0::/kubepods/burstable/pod1\n");
  // Changes the platform to casaos while the ID stays ubuntu, which shows that the two are decided
  // separately.
  dir("usr/local/casaos");
  // Panels: aaPanel shares bt's folder; lnmp is a regular file.
  dir("www/server/panel/data");
  file("www/server/panel/data/aaPanel.pl", "");
  dir("opt/1panel");
  // The panel is found by this file under root, but the root expected for it below is /usr/local.
  file("root/lnmp", "");
  // Web roots and their site folders; logs, backups, plain files and
  // folder names that are not sites are left out.
  for (const char* d :
       {"www/wwwroot/example.com", "www/wwwroot/shop.example.com", "www/wwwroot/access.log", "www/wwwroot/old.bak",
        "www/wwwroot/default", "var/www/html", "home/wwwroot/example.com", "home/alice/public_html",
        "home/bob/domains/b.net/public_html", "home/bob/domains/c.net", "home/carol"}) {
    // The example.com under home/wwwroot repeats a name found under www/wwwroot and must lose to
    // it. c.net and carol have no public_html, so neither becomes a site.
    dir(d);
  }
  file("www/wwwroot/notes.txt", "");

  // Only stand-ins and the few tools the script needs are on the path.
  testutil::TempDir bin;
  // Each tool is linked by itself instead of adding its folder to the path, so that a mysql,
  // python3 or mongosh installed on the test machine cannot be found and change the result.
  for (const char* tool : {"cat", "tail", "uname", "grep", "tar", "nice"}) {
    std::string real = std::string("/usr/bin/") + tool;
    if (access(real.c_str(), X_OK) != 0) real = std::string("/bin/") + tool;
    std::filesystem::create_symlink(real, bin / tool);
  }
  // The text is used as printf's format inside single quotes, so a "\\n" here becomes a line feed
  // when the stub runs. It must not contain a single quote or a percent sign.
  auto stub = [&](const std::string& name, const std::string& out) {
    testutil::WriteFile(bin / name, "#!/bin/sh\nprintf '" + out + "'\n", 0755);
  };
  // Only shop and blog are user databases. The column heading and the four system schemas must not
  // appear in the result.
  stub("mysql", "Database\\ninformation_schema\\nshop\\nmysql\\nblog\\nperformance_schema\\nsys\\n");
  // The empty second line must not turn into a database without a name.
  stub("psql", "crm\\n\\n");
  stub("mongosh", "events\\n");
  // Its output must not show up: with both Mongo shells present, only the answer from mongosh is
  // expected.
  stub("mongo", "from-the-old-shell\\n");
  stub("mariadb-dump", "");
  stub("pg_dump", "");
  stub("python", "");

  for (const char* shell : {"/bin/bash", "/bin/dash"}) {
    if (access(shell, X_OK) != 0) continue;
    SCOPED_TRACE(shell);
    LocalShell runner(shell);
    // Runs the script directly, because Detect sends kScript, which knows no other root. The path
    // is set in the command text, since Run takes no environment; the shell itself is started by
    // its full name and does not depend on it.
    auto out = runner.Run(core::Context::Background(), "PATH=" + bin.str() + "\n" + ScriptFor(root.string()));
    ASSERT_TRUE(out.status) << out.Output;
    Host h = Parse(out.Output);

    EXPECT_EQ(h.OS.ID, "ubuntu");
    EXPECT_EQ(h.OS.Name, "Ubuntu 22.04.4 LTS");
    EXPECT_EQ(h.OS.Platform, "casaos");
    EXPECT_EQ(h.Container, "docker");
    EXPECT_EQ(core::DumpJson(h.Tools.ToJson()),
              R"({"gnuTar":true,"nice":true,"mysqldump":"mariadb-dump","pgDump":"pg_dump","python":"python"})");
    // The paths are those the host would have, without the temporary folder in front. The
    // aaPanel.pl file turns the shared folder into aapanel, so bt is not listed.
    EXPECT_EQ(h.Panels, (std::vector<Panel>{{"1panel", "1Panel", "/opt/1panel"},
                                            {"aapanel", "aaPanel", "/www/server/panel"},
                                            {"lnmp", "LNMP", "/usr/local"}}));
    EXPECT_EQ(h.WebRoots,
              (std::vector<std::string>{"/home", "/home/wwwroot", "/var/www", "/var/www/html", "/www/wwwroot"}));
    // All four sites carry 1panel as their source, since it sorts first among the three panels
    // found.
    EXPECT_EQ(h.Sites, (std::vector<Site>{
                           {"alice", "/home/alice/public_html", "1panel"},
                           {"bob", "/home/bob/domains/b.net/public_html", "1panel"},
                           {"example.com", "/www/wwwroot/example.com", "1panel"},
                           {"shop.example.com", "/www/wwwroot/shop.example.com", "1panel"},
                       }));
    EXPECT_EQ(h.Databases, (std::vector<Database>{
                               {"mongodb", "events"}, {"mysql", "blog"}, {"mysql", "shop"}, {"postgres", "crm"}}));
  }
}

TEST(Detect, ScriptForAnEmptyRootIsTheScript) {
  EXPECT_EQ(ScriptFor(""), kScript);
  // A single quote inside the root has to close the quoted string, add an escaped quote and open
  // the string again, so /tmp/it's becomes '/tmp/it'\''s'. Without that the shell would read the
  // rest of the script as part of the string.
  EXPECT_NE(ScriptFor("/tmp/it's").find("R='/tmp/it'\\''s'\n"), std::string::npos);
}

}  // namespace
}  // namespace pelora::probe
