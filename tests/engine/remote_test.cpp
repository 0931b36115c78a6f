// Connection tests and remote discovery: the host texts, the readers of a BT
// panel's own files (over the real sshd peer, reading panel files the test
// plants where the test login can read them), and the engine's operations
// over SSH and against a stand-in panel.
#include "engine/remote.h"

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <filesystem>

#include "../backup/fake_panel.h"
#include "bt/ssh.h"
#include "engine_fixture.h"
#include "store/sqlite.h"

namespace pelora::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::addPeerServer;
using testing::EngineHome;
using testing::PublicDir;

// Each row sets just the probe fields that matter to it. The OS name is used first, then the id,
// and with neither the text is 未知系统.
TEST(HostText, Summary) {
  auto host = [](std::string name, std::string id, std::string platform, std::string container = "",
                 std::vector<probe::Panel> panels = {}) {
    probe::Host h;
    h.OS.Name = std::move(name);
    h.OS.ID = std::move(id);
    h.OS.Platform = std::move(platform);
    h.Container = std::move(container);
    h.Panels = std::move(panels);
    return h;
  };
  struct Case {
    probe::Host h;
    std::string want;
  };
  // A platform such as synology, istoreos or raspberry replaces the OS name with a fixed label, an
  // unlisted one (somethingnew) is shown as it stands, and linux or docker leave the name alone.
  // Any container kind gives the same （容器） suffix. Of the two panels on the first CentOS row just
  // the first is named, and the panel with an empty name adds nothing.
  const Case cases[] = {
      {host("Debian GNU/Linux 12 (bookworm)", "debian", "linux"), "Debian GNU/Linux 12 (bookworm)"},
      {host("", "alpine", ""), "alpine"},
      {host("", "", ""), "未知系统"},
      {host("DSM 7.2", "synology", "synology"), "群晖 DSM"},
      {host("OpenWrt 23", "istoreos", "istoreos"), "iStoreOS"},
      {host("Raspbian", "raspbian", "raspberry"), "树莓派"},
      {host("X", "x", "somethingnew"), "somethingnew"},
      {host("Ubuntu 22.04", "ubuntu", "docker", "docker"), "Ubuntu 22.04（容器）"},
      {host("CentOS 7", "centos", "linux", "", {{"bt", "宝塔面板", "/www/server/panel"}, {"lnmp", "LNMP", ""}}),
       "CentOS 7 · 宝塔面板"},
      {host("CentOS 7", "centos", "linux", "lxc", {{"odd", "", ""}}), "CentOS 7（容器）"},
  };
  for (const auto& c : cases) EXPECT_EQ(hostSummary(c.h), c.want) << c.want;
}

// The tool summary starts with its own comma because it is appended to another text. The dump tool
// is named when it is mariadb-dump; plain mysqldump goes unmentioned, as the second expectation
// shows.
TEST(HostText, ToolsAndDatabases) {
  probe::Host h;
  h.Tools.GNUTar = true;
  h.Tools.MySQLDump = "mariadb-dump";
  EXPECT_EQ(hostToolSummary(h), "，GNU tar、mariadb-dump");
  h.Tools.GNUTar = false;
  h.Tools.MySQLDump = "mysqldump";
  EXPECT_EQ(hostToolSummary(h), "，busybox/其它 tar");

  // The probe's engine keys become display labels and its order is kept. A probe has no panel ids,
  // so each entry gets 0.
  h.Databases = {{"mongodb", "logs"}, {"mysql", "shop"}, {"postgres", "crm"}};
  EXPECT_THAT(hostDatabases(h),
              ::testing::ElementsAre(bt::Database{0, "logs", "MongoDB"}, bt::Database{0, "shop", "MySQL / MariaDB"},
                                     bt::Database{0, "crm", "PostgreSQL"}));
}

// ---- The panel's files over SSH ----

// A BT panel's data folder under a fresh prefix that the test login can read.
class PanelFiles {
 public:
  std::string prefix() const { return root_.str(); }
  // The path is relative on purpose: with a leading slash, the path operator would drop root_ and
  // point at the machine's real panel folder.
  fs::path data() const { return root_.path() / "www/server/panel/data"; }

  // Creates the SQLite file data()/<rel> and runs `sql` in it.
  void db(const std::string& rel, const std::string& sql) {
    const fs::path p = data() / rel;
    // SQLite creates a missing database file but not its parent folders, so db/site.db needs this
    // first.
    fs::create_directories(p.parent_path());
    auto c = store::sqlite::Connection::Open(p.string());
    // A failed ASSERT here leaves just this helper; the calling test runs on and fails later at
    // its own expectations.
    ASSERT_TRUE(c) << c.error().Text();
    ASSERT_TRUE(c->Exec(sql)) << sql;
    // Closed before publishing, so that the reader on the other side of SSH finds a finished file
    // with no connection holding it.
    ASSERT_TRUE(c->Close());
    publish();
  }
  // Here rel counts from the prefix, while db() counts from the panel's data folder.
  void file(const std::string& rel, const std::string& content) {
    const fs::path p = root_.path() / rel;
    fs::create_directories(p.parent_path());
    testutil::WriteFile(p, content);
    publish();
  }
  void myCnf(const std::string& text) { file("root/.my.cnf", text); }

 private:
  // Folders 0755 and files 0644 all the way down.
  void publish() {
    // The walk starts below the root, whose own mode is left as PublicDir made it. It runs after
    // each write and resets modes throughout the tree, so a test that wants another mode must set
    // it after its last db() or file() call.
    for (const auto& e : fs::recursive_directory_iterator(root_.path())) {
      ::chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644);
    }
  }
  PublicDir root_;
};

// Dereferences the peer variables without a check, so a caller must have passed
// PELORA_REQUIRE_PEER first.
bt::SSHTarget peerTarget() {
  bt::SSHTarget t;
  t.Host = *testutil::PeerEnv("PELORA_TEST_SSH_HOST");
  t.Port = std::stoi(*testutil::PeerEnv("PELORA_TEST_SSH_PORT"));
  t.User = *testutil::PeerEnv("PELORA_TEST_SSH_USER");
  // The variable names a key file; the target takes the key's text.
  t.PrivateKey = testutil::ReadFile(*testutil::PeerEnv("PELORA_TEST_SSH_KEY"));
  return t;
}

// One SSH connection serves the whole suite, while panel_ is a member and so a fresh folder for
// each test. Tests pass panel_.prefix() with each call, which keeps their files apart on the
// shared connection.
class PanelOverSSH : public ::testing::Test {
 protected:
  void SetUp() override {
    PELORA_REQUIRE_PEER("PELORA_TEST_SSH_PORT");
    // Dialled by the first test that gets here. If dialling fails, conn_ stays null, the failed
    // ASSERT skips the test body, and the next test dials again.
    if (!conn_) {
      auto c = bt::DialSSH(ctx_, 20s, peerTarget());
      ASSERT_TRUE(c) << c.error().Text();
      conn_ = *c;
    }
  }
  // Dropped here because a static would otherwise live until process exit, when other globals may
  // already be gone.
  static void TearDownTestSuite() { conn_.reset(); }

  static inline std::shared_ptr<bt::SSH> conn_;
  // Created with the fixture, before SetUp, so the 60 seconds cover dialling and all remote calls
  // of a test together.
  core::Context ctx_ = core::Context::Background().WithTimeout(60s);
  PanelFiles panel_;
};

// Sites from default.db when db/site.db is missing: ordered by id, a row
// without a name skipped, a relative path listed but kept out of the map.
TEST_F(PanelOverSSH, SitesFromDefaultDBWhenSiteDBIsMissing) {
  // Row 2 is inserted before row 1 so that the expected order can come only from sorting by id.
  // NULL appears in name, path and type, to tell it apart from the empty strings beside it.
  panel_.db("default.db",
            "CREATE TABLE sites (id INTEGER, name TEXT, path TEXT, ps TEXT);"
            "INSERT INTO sites VALUES (2, 'b.example', '/www/wwwroot/b', 'x'), (1, 'a.example', '/www/wwwroot/a', ''),"
            " (3, '', '/www/wwwroot/nameless', ''), (4, 'rel.example', 'wwwroot/rel', ''),"
            " (5, 'null.example', NULL, ''), (6, 'a.example', '/www/wwwroot/a2', ''),"
            " (7, NULL, '/www/wwwroot/null', '');"
            "CREATE TABLE databases (id INTEGER, name TEXT, type TEXT);"
            "INSERT INTO databases VALUES (1, 'shop', 'MySQL'), (2, 'notype', NULL), (3, '', 'MySQL');");
  // A writable folder: a read-write open of the missing site.db would create it.
  fs::create_directories(panel_.data() / "db");
  ::chmod((panel_.data() / "db").c_str(), 0777);

  // The planted files must stay as they are from here on: another db() call would set the writable
  // folder back to 0755 and take the point out of the site.db check below.
  auto sites = bt::listSitesViaSSH(ctx_, *conn_, panel_.prefix());
  ASSERT_TRUE(sites) << sites.error().Text();
  // Five of the seven rows remain: 3 (empty name) and 7 (NULL name) are dropped, and the NULL path
  // of row 5 reads as an empty string.
  EXPECT_THAT(*sites, ::testing::ElementsAre(bt::Site{1, "a.example", "/www/wwwroot/a"},
                                             bt::Site{2, "b.example", "/www/wwwroot/b"},
                                             bt::Site{4, "rel.example", "wwwroot/rel"}, bt::Site{5, "null.example", ""},
                                             bt::Site{6, "a.example", "/www/wwwroot/a2"}));
  EXPECT_FALSE(fs::exists(panel_.data() / "db/site.db")) << "the panel's files are opened read-only";

  auto paths = bt::sitePathsOnPanel(ctx_, *conn_, panel_.prefix());
  ASSERT_TRUE(paths);
  // a.example occurs twice, as ids 1 and 6, and the later row wins: /www/wwwroot/a2. Row 4 with
  // its relative path and row 5 with none are left out, so two entries remain.
  EXPECT_EQ(*paths,
            (std::map<std::string, std::string>{{"a.example", "/www/wwwroot/a2"}, {"b.example", "/www/wwwroot/b"}}));

  auto dbs = bt::listDatabasesViaSSH(ctx_, *conn_, panel_.prefix());
  ASSERT_TRUE(dbs) << dbs.error().Text();
  EXPECT_THAT(*dbs, ::testing::ElementsAre(bt::Database{1, "shop", "MySQL"}, bt::Database{2, "notype", ""}));
}

// The newer file wins when it answers; a file without the table is passed
// over for the next one; no file at all is an empty listing, not an error.
TEST_F(PanelOverSSH, FirstFileThatAnswersWins) {
  panel_.db("db/site.db",
            "CREATE TABLE sites (id INTEGER, name TEXT, path TEXT);"
            "INSERT INTO sites VALUES (9, 'new.example', '/www/wwwroot/new');");
  // This file opens but has no databases table, so the query fails and the reader moves on to
  // default.db.
  panel_.db("db/database.db", "CREATE TABLE other (x INTEGER);");
  panel_.db("default.db",
            "CREATE TABLE sites (id INTEGER, name TEXT, path TEXT);"
            "INSERT INTO sites VALUES (1, 'old.example', '/www/wwwroot/old');"
            "CREATE TABLE databases (id INTEGER, name TEXT, type TEXT);"
            "INSERT INTO databases VALUES (3, 'crm', 'MySQL');");
  auto sites = bt::listSitesViaSSH(ctx_, *conn_, panel_.prefix());
  ASSERT_TRUE(sites) << sites.error().Text();
  // Listings are not merged: old.example in default.db stays out once db/site.db has answered.
  EXPECT_THAT(*sites, ::testing::ElementsAre(bt::Site{9, "new.example", "/www/wwwroot/new"}));
  auto dbs = bt::listDatabasesViaSSH(ctx_, *conn_, panel_.prefix());
  ASSERT_TRUE(dbs) << dbs.error().Text();
  // The choice of file is made per listing. default.db supplies the databases although the sites
  // came from db/site.db.
  EXPECT_THAT(*dbs, ::testing::ElementsAre(bt::Database{3, "crm", "MySQL"}));

  // Nothing is planted under this prefix, so not even the panel's data folder exists.
  PanelFiles empty;
  auto none = bt::listSitesViaSSH(ctx_, *conn_, empty.prefix());
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());
  auto noneDB = bt::listDatabasesViaSSH(ctx_, *conn_, empty.prefix());
  ASSERT_TRUE(noneDB) << noneDB.error().Text();
  EXPECT_TRUE(noneDB->empty());
  auto noPaths = bt::sitePathsOnPanel(ctx_, *conn_, empty.prefix());
  ASSERT_TRUE(noPaths);
  EXPECT_TRUE(noPaths->empty());
}

// The panel's own mysql_root comes first, unless it is empty or the placeholder admin; then
// .my.cnf is read. There a password line counts with or without a section header, and its quotes
// are stripped. The last row shows that the first password line decides: it is empty, so the later
// one under [mysqldump] is not tried and the result is ErrNoMySQLRoot.
TEST_F(PanelOverSSH, MySQLRootPassword) {
  struct Case {
    const char* name;
    std::string panelDB;    // file under data/ holding the config table; empty: none
    std::string panelRoot;  // its mysql_root
    std::string myCnf;      // /root/.my.cnf; empty: none
    std::string want;       // empty: ErrNoMySQLRoot
  };
  const Case cases[] = {
      {"panel's own", "default.db", "s3cret", "[client]\npassword=unused\n", "s3cret"},
      {"newer file", "db/default.db", "n3w", "", "n3w"},
      {"placeholder, client section", "default.db", "admin", "[mysqld]\nport=3306\n[client]\npassword=fromfile\n",
       "fromfile"},
      {"empty in the panel", "default.db", "", "password='quoted pw'\n", "quoted pw"},
      {"placeholder, no file", "default.db", "admin", "", ""},
      {"no panel, first match empty", "", "", "[client]\npassword=\n[mysqldump]\npassword=later\n", ""},
  };
  for (const auto& c : cases) {
    // A new folder for each row, so that files planted for one case cannot answer for the next.
    PanelFiles p;
    if (!c.panelDB.empty()) {
      // panelRoot is pasted into the SQL as it is, so a row's value must not contain a single
      // quote.
      p.db(c.panelDB,
           "CREATE TABLE config (id INTEGER, mysql_root TEXT); INSERT INTO config VALUES (1, '" + c.panelRoot + "');");
    }
    if (!c.myCnf.empty()) p.myCnf(c.myCnf);
    auto pw = bt::readMySQLRootViaSSH(ctx_, *conn_, p.prefix());
    if (c.want.empty()) {
      ASSERT_FALSE(pw) << c.name << ": " << *pw;
      EXPECT_TRUE(pw.error().Is(bt::ErrNoMySQLRoot)) << c.name;
      EXPECT_EQ(pw.error().Text(), "面板未保存可用的 MySQL root 密码") << c.name;
    } else {
      ASSERT_TRUE(pw) << c.name << ": " << pw.error().Text();
      EXPECT_EQ(*pw, c.want) << c.name;
    }
  }
}

// Whatever pyStr writes, Python reads back as the same text.
TEST_F(PanelOverSSH, PyStrRoundTrip) {
  // Covers both quote kinds, backslashes, control characters, multi-byte text and a byte that is
  // not valid UTF-8.
  const std::string texts[] = {"it's \\ \"q\"", "tab\there\nline\r\n", "站点/中文 \x01 end", "\\'", "x\xffy"};
  for (const std::string& t : texts) {
    // write() adds no newline, unlike print(), so the output can be compared byte for byte.
    auto r = conn_->RunPython(ctx_, "import sys\nsys.stdout.write(" + bt::pyStr(t) + ")\n");
    ASSERT_TRUE(r.status) << r.status.error().Text();
    // The lone 0xFF byte cannot survive as text: it comes back as U+FFFD, which is EF BF BD in
    // UTF-8. The other strings must return unchanged.
    const std::string want = t == "x\xffy" ? "x\xEF\xBF\xBDy" : t;
    EXPECT_EQ(r.Output, want) << t;
  }
}

// ---- Engine operations ----

class RemoteEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    Config c = home_.config();
    // Set before the engine is opened, so that it looks for panel files and /root/.my.cnf under
    // the test's folder and not on the real machine.
    c.PanelDataPrefix = panel_.prefix();
    e_ = home_.open(c);
    ASSERT_TRUE(e_);
  }

  // Reads the row afresh each time, so that expectations see what the engine stored and not a copy
  // the test holds. On failure it returns an empty Server and the test goes on.
  store::Server server(std::int64_t id) {
    auto s = e_->Store().GetServer(id);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : store::Server{};
  }

  // A server reached through the panel API only (nothing listens for SSH).
  std::int64_t addServer(const std::string& mode, const std::string& panelURL, const std::string& panelKey = "") {
    store::Server s;
    s.Name = "panel";
    s.Kind = "bt";
    s.Host = "127.0.0.1";
    s.SSHPort = 1;
    s.Mode = mode;
    s.PanelURL = panelURL;
    Credentials plain;
    plain.PanelKey = panelKey;
    // The row holds sealed values only. The four secrets are sealed together, the unset ones
    // included.
    auto sealed = e_->SealSecrets(plain);
    EXPECT_TRUE(sealed);
    s.SSHPassEnc = sealed->SSHPassword;
    s.SSHKeyEnc = sealed->SSHKey;
    s.PanelKeyEnc = sealed->PanelKey;
    s.DBPassEnc = sealed->DBPassword;
    return *e_->Store().CreateServer(s);
  }

  // The SHA-256 fingerprint of the sshd peer's host key.
  static std::string peerFingerprint() {
    const std::string pub = *testutil::PeerEnv("PELORA_TEST_SSH_DIR") + "/host_ed25519.pub";
    // ssh-keygen computes the fingerprint, so the expected value does not depend on the code under
    // test.
    FILE* f = popen(("ssh-keygen -lf " + bt::ShellQuote(pub)).c_str(), "r");
    char buf[512] = {};
    const std::size_t n = f ? fread(buf, 1, sizeof buf - 1, f) : 0;
    if (f) pclose(f);
    const std::string line(buf, n);  // "256 SHA256:… comment (ED25519)"
    // Takes the second word: with "256 SHA256:… comment" the first space is at 3, so the text from
    // 4 up to the next space is returned. With no output, a is npos, a + 1 wraps to 0 and the
    // result is an empty string, which cannot match a pinned key.
    const auto a = line.find(' ');
    return line.substr(a + 1, line.find(' ', a + 1) - a - 1);
  }

  EngineHome home_;
  PanelFiles panel_;
  // Declared after home_ and panel_, so it is destroyed before the folders it works in.
  std::unique_ptr<Engine> e_;
  core::Context ctx_ = core::Context::Background().WithTimeout(60s);
};

constexpr std::string_view kNoRootEnding =
    "；没有找到 MySQL root 密码，数据库备份会失败——请在「编辑」里填写数据库密码（宝塔面板的数据库页面或 cat "
    "/root/.my.cnf 能看到）";

// Both servers are the same sshd peer read through the same prefix. The generic case must
// therefore run before the panel files are planted, or it would find a port and a password.
TEST_F(RemoteEngine, TestServerOverSSH) {
  PELORA_REQUIRE_PEER("PELORA_TEST_SSH_PORT");
  // A generic host: no port file, no root password anywhere.
  const std::int64_t generic = addPeerServer(*e_, "generic");
  // The key must be unset beforehand; otherwise the fingerprint check below would not prove that
  // TestServer pinned it.
  ASSERT_TRUE(server(generic).SSHHostKey.empty());
  auto msg = e_->TestServer(ctx_, generic);
  ASSERT_TRUE(msg) << msg.error().Text();
  EXPECT_EQ(*msg, "SSH 连接正常，宝塔面板端口 unknown" + std::string(kNoRootEnding));
  store::Server s = server(generic);
  EXPECT_EQ(s.Status, "ok");
  EXPECT_EQ(s.StatusMessage, *msg);
  EXPECT_EQ(s.SSHHostKey, peerFingerprint()) << "first contact pins the key";

  // A panel host: the port file's value, and the password the panel keeps.
  panel_.file("www/server/panel/data/port.pl", "8888 \r\n");
  panel_.db("default.db", "CREATE TABLE config (mysql_root TEXT); INSERT INTO config VALUES ('r00t');");
  const std::int64_t panelHost = addPeerServer(*e_, "bt", "bt");
  msg = e_->TestServer(ctx_, panelHost);
  ASSERT_TRUE(msg) << msg.error().Text();
  // The blank and the line ending after 8888 in port.pl are trimmed off.
  EXPECT_EQ(*msg, "SSH 连接正常，宝塔面板端口 8888；数据库密码取自服务器记录（面板数据库或 /root/.my.cnf）");

  // A database password of the server's own comes first.
  store::Server withDB = server(panelHost);
  Credentials plain;
  plain.DBPassword = "mine";
  // Takes just the sealed database password; the SSH login already in the row stays, as the next
  // connection needs it.
  withDB.DBPassEnc = e_->SealSecrets(plain)->DBPassword;
  ASSERT_TRUE(e_->Store().UpdateServer(withDB));
  msg = e_->TestServer(ctx_, panelHost);
  ASSERT_TRUE(msg) << msg.error().Text();
  EXPECT_EQ(*msg, "SSH 连接正常，宝塔面板端口 8888；数据库使用填写的数据库密码");
}

TEST_F(RemoteEngine, TestServerFailures) {
  PELORA_REQUIRE_PEER("PELORA_TEST_SSH_PORT");
  const std::int64_t id = addPeerServer(*e_, "generic");
  store::Server s = server(id);
  Credentials plain;
  plain.SSHPassword = "wrong-password";
  s.SSHPassEnc = e_->SealSecrets(plain)->SSHPassword;
  // Without this the peer's key would still be in the row and could log in despite the wrong
  // password.
  s.SSHKeyEnc.clear();
  ASSERT_TRUE(e_->Store().UpdateServer(s));

  auto msg = e_->TestServer(ctx_, id);
  ASSERT_FALSE(msg);
  // Only the start is fixed; the port and the reason for the failure vary.
  EXPECT_THAT(msg.error().Text(), ::testing::StartsWith("SSH 连接 127.0.0.1:"));
  s = server(id);
  EXPECT_EQ(s.Status, "error");
  EXPECT_EQ(s.StatusMessage, msg.error().Text());
  // A login that fails must not pin a key, even though the server was reached.
  EXPECT_TRUE(s.SSHHostKey.empty());

  // An unknown server changes nothing and says so by identity.
  auto none = e_->TestServer(ctx_, id + 100);
  // The engine's store is new and holds one server, so id + 100 cannot exist.
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(store::ErrNotFound));
}

TEST_F(RemoteEngine, PanelAPI) {
  backup::testing::FakePanel good({
      {"/system?action=GetSystemTotal", 200, R"({"system":"Debian"})"},
      {"/data?action=getData&table=sites", 200,
       R"({"data":[{"id":1,"name":"a.example","path":"/www/wwwroot/a"},{"id":"2","name":"b.example","path":"/b"}]})"},
      {"/data?action=getData&table=databases", 500, "boom"},
  });
  const std::int64_t id = addServer("api", good.Address(), "k");
  auto msg = e_->TestServer(ctx_, id);
  ASSERT_TRUE(msg) << msg.error().Text();
  // Both sites are counted, although the second has its id as the string "2".
  EXPECT_EQ(*msg, "面板连接正常，发现 2 个站点");
  EXPECT_EQ(server(id).Status, "ok");
  EXPECT_EQ(server(id).StatusMessage, *msg);

  // The sites answer, the databases do not: in API mode that is the result.
  auto lists = e_->ListRemote(ctx_, id);
  ASSERT_FALSE(lists);
  EXPECT_EQ(lists.error().Text(), "面板返回 HTTP 500");

  // The rejection arrives with HTTP 200, so it has to be recognised from status and msg in the
  // body. The caller gets ErrPanelAuth, and the stored message is the engine's own wording.
  backup::testing::FakePanel rejecting({
      {"/", 200, R"({"status":false,"msg":"密钥校验失败"})"},
  });
  const std::int64_t bad = addServer("api", rejecting.Address(), "wrong");
  msg = e_->TestServer(ctx_, bad);
  ASSERT_FALSE(msg);
  EXPECT_TRUE(msg.error().Is(bt::ErrPanelAuth));
  EXPECT_EQ(server(bad).Status, "error");
  EXPECT_EQ(server(bad).StatusMessage, "面板 API 密钥校验失败");

  backup::testing::FakePanel complete({
      {"/data?action=getData&table=sites", 200, R"({"data":[{"id":1,"name":"a.example","path":"/www/wwwroot/a"}]})"},
      {"/data?action=getData&table=databases", 200, R"({"data":[{"id":4,"name":"shop","type":"MySQL"}]})"},
  });
  const std::int64_t ok = addServer("api", complete.Address(), "k");
  lists = e_->ListRemote(ctx_, ok);
  ASSERT_TRUE(lists) << lists.error().Text();
  // The listing is built from the two table replies; this panel has no entry for GetSystemTotal.
  EXPECT_THAT(lists->Sites, ::testing::ElementsAre(bt::Site{1, "a.example", "/www/wwwroot/a"}));
  EXPECT_THAT(lists->Databases, ::testing::ElementsAre(bt::Database{4, "shop", "MySQL"}));
}

// In SSH mode the panel address is a shortcut: when it cannot be reached the
// listing comes from the panel's files over SSH.
TEST_F(RemoteEngine, ListRemoteFallsBackToSSH) {
  PELORA_REQUIRE_PEER("PELORA_TEST_SSH_PORT");
  panel_.db("db/site.db",
            "CREATE TABLE sites (id INTEGER, name TEXT, path TEXT);"
            "INSERT INTO sites VALUES (3, 'shop.example', '/www/wwwroot/shop');");
  panel_.db("db/database.db",
            "CREATE TABLE databases (id INTEGER, name TEXT, type TEXT);"
            "INSERT INTO databases VALUES (5, 'shop', 'MySQL');");
  const std::int64_t id = addPeerServer(*e_, "bt");
  store::Server s = server(id);
  // Nothing is expected to listen on port 1, so the panel request fails fast and the SSH route has
  // to supply the lists. In API mode the same failure would be the result, as in the PanelAPI
  // test.
  s.PanelURL = "127.0.0.1:1";
  ASSERT_TRUE(e_->Store().UpdateServer(s));

  auto lists = e_->ListRemote(ctx_, id);
  ASSERT_TRUE(lists) << lists.error().Text();
  EXPECT_THAT(lists->Sites, ::testing::ElementsAre(bt::Site{3, "shop.example", "/www/wwwroot/shop"}));
  EXPECT_THAT(lists->Databases, ::testing::ElementsAre(bt::Database{5, "shop", "MySQL"}));
  // Listing over SSH pins the key at first contact too, just as TestServer does.
  EXPECT_EQ(server(id).SSHHostKey, peerFingerprint());
}

// A generic host's listing comes from the host probe: ids 0, engine labels.
TEST_F(RemoteEngine, ListRemoteOfGenericHost) {
  PELORA_REQUIRE_PEER("PELORA_TEST_SSH_PORT");
  PELORA_REQUIRE_PEER("PELORA_TEST_MYSQL_SOCKET");
  const std::string sock = *testutil::PeerEnv("PELORA_TEST_MYSQL_SOCKET");
  // system() hands its text to /bin/sh, so the command is quoted once to reach bash unchanged.
  // sql() below quotes the query a second time, for bash itself.
  auto sh = [](const std::string& cmd) { return std::system(("bash -c " + bt::ShellQuote(cmd)).c_str()); };
  auto sql = [&](const std::string& q) {
    // --no-defaults has to be the first option; it keeps the caller's own option files from
    // redirecting the client to another server.
    return sh("mariadb --no-defaults -S " + bt::ShellQuote(sock) + " -u root -e " + bt::ShellQuote(q));
  };
  // The test login's client settings point at this MariaDB peer.
  const std::string cnf = "install -m 600 -o peloratest -g peloratest " +
                          bt::ShellQuote(*testutil::PeerEnv("PELORA_TEST_MYSQL_CNF_SOCKET")) + " ~peloratest/.my.cnf";
  // install -o sets the owner, so the test process needs the rights to do that. Mode 600 keeps the
  // file readable by the test login alone.
  ASSERT_EQ(sh(cnf), 0);
  ASSERT_EQ(sql("CREATE DATABASE IF NOT EXISTS pelora_remote_list"), 0);

  const std::int64_t id = addPeerServer(*e_, "generic");
  // The result is kept and checked after the DROP, so that a failed listing does not leave the
  // database behind on the shared peer.
  auto lists = e_->ListRemote(ctx_, id);
  (void)sql("DROP DATABASE IF EXISTS pelora_remote_list");
  ASSERT_TRUE(lists) << lists.error().Text();
  // Contains and not ElementsAre, because the peer may hold other databases.
  EXPECT_THAT(lists->Databases, ::testing::Contains(bt::Database{0, "pelora_remote_list", "MySQL / MariaDB"}));
  for (const auto& d : lists->Databases) EXPECT_EQ(d.ID, 0) << d.Name;
  for (const auto& site : lists->Sites) EXPECT_EQ(site.ID, 0) << site.Name;
}

// A recorded key the server no longer presents refuses every connection
// until the key is trusted again; the next connection pins the new one.
TEST_F(RemoteEngine, TrustHostKey) {
  PELORA_REQUIRE_PEER("PELORA_TEST_SSH_PORT");
  const std::int64_t id = addPeerServer(*e_, "generic");
  // Stands for a key recorded earlier: it is not empty, so the connection is not a first contact,
  // and it differs from the peer's.
  ASSERT_TRUE(e_->Store().SetServerHostKey(id, "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"));

  auto refused = e_->HostInfo(ctx_, id);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(bt::ErrHostKeyMismatch)) << refused.error().Text();
  auto listed = e_->ListRemote(ctx_, id);
  ASSERT_FALSE(listed);
  // The mismatch comes back as an error with its identity intact, not as an empty listing.
  EXPECT_TRUE(listed.error().Is(bt::ErrHostKeyMismatch)) << listed.error().Text();

  // Only clears the record. The new key is pinned by the HostInfo call that follows, which then
  // counts as first contact.
  ASSERT_TRUE(e_->TrustHostKey(id));
  EXPECT_TRUE(server(id).SSHHostKey.empty());
  auto host = e_->HostInfo(ctx_, id);
  ASSERT_TRUE(host) << host.error().Text();
  // Expects the sshd peer to run on Debian.
  EXPECT_EQ(host->OS.ID, "debian");
  EXPECT_EQ(server(id).SSHHostKey, peerFingerprint());
}

// Calls pinHostKey directly, with no connection made. It takes the server by reference, so both
// the caller's copy and the stored row are checked after each step.
TEST_F(RemoteEngine, PinHostKeyOnlyAtFirstContact) {
  const std::int64_t id = addServer("ssh", "");
  store::Server s = server(id);
  e_->pinHostKey(s, "");
  EXPECT_TRUE(server(id).SSHHostKey.empty()) << "nothing seen, nothing pinned";
  e_->pinHostKey(s, "SHA256:first");
  EXPECT_EQ(s.SSHHostKey, "SHA256:first");
  EXPECT_EQ(server(id).SSHHostKey, "SHA256:first");
  // A key is already pinned, so a different one changes neither the copy nor the row. Replacing it
  // takes TrustHostKey.
  e_->pinHostKey(s, "SHA256:second");
  EXPECT_EQ(s.SSHHostKey, "SHA256:first");
  EXPECT_EQ(server(id).SSHHostKey, "SHA256:first");
}

}  // namespace
}  // namespace pelora::engine
