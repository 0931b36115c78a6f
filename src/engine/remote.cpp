// Connection tests and remote discovery over SSH; the panel's own files are
// read by bt/panel_files.
#include "engine/remote.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

#include "backup/commands.h"
#include "backup/restore.h"
#include "core/strings.h"
#include "engine/engine.h"

namespace pelora::engine {

using namespace std::chrono_literals;

namespace {

// Every dial of this module gives the TCP connection this long.
constexpr auto kDialTimeout = 20s;

// The command a connection test runs: the panel's port, or "unknown" where
// there is no panel. The path is quoted only when a prefix makes it vary.
std::string portCommand(std::string_view prefix) {
  // The prefix and the panel path are joined with no separator, so the result is a valid path only
  // when one of the two brings the slash between them.
  std::string path = prefix.empty() ? std::string(bt::kPanelPortFile)
                                    : bt::ShellQuote(std::string(prefix) + std::string(bt::kPanelPortFile));
  // The fallback echo makes the remote command exit with 0 when the file is missing. A server
  // without the panel therefore still passes the test, and a failing status from Run points to the
  // connection instead.
  return "cat " + path + " 2>/dev/null || echo unknown";
}

// When nothing but the given characters is left, the search returns npos and the whole string is
// erased. For example, "8888\n" with the set "\n\r " becomes "8888", and "\n" becomes "".
std::string trimRightOf(std::string s, std::string_view chars) {
  auto end = s.find_last_not_of(chars);
  s.erase(end == std::string::npos ? 0 : end + 1);
  return s;
}

// A server record with its decrypted credentials.
struct Access {
  store::Server server;
  Credentials creds;
};

// The result owns both the record and the credentials, so a caller can update the record in place,
// as pinHostKey does with a new fingerprint.
core::Result<Access> openServer(Engine& e, std::int64_t serverID) {
  auto server = e.Store().GetServer(serverID);
  if (!server) return core::Fail(server.error());
  auto creds = e.credentials(*server);
  if (!creds) return core::Fail(creds.error());
  return Access{std::move(*server), std::move(*creds)};
}

// The server's pooled connection, its host key pinned at first contact.
core::Result<Lease> leaseConnection(Engine& e, const core::Context& ctx, Access& a) {
  auto conn = e.Pool().Get(ctx, a.server.ID, kDialTimeout, sshTarget(a.server, a.creds));
  if (!conn) return core::Fail(conn.error());
  // The lease takes the connection over before anything else runs, so every later return, here or
  // in the caller, gives it back to the pool.
  Lease lease(e.Pool(), std::move(*conn));
  e.pinHostKey(a.server, lease->HostKeyFingerprint());
  return lease;
}

}  // namespace

bt::SSHTarget sshTarget(const store::Server& server, const Credentials& creds) {
  bt::SSHTarget t;
  t.Host = server.Host;
  t.Port = server.SSHPort;
  t.User = server.SSHUser;
  t.Password = creds.SSHPassword;
  t.PrivateKey = creds.SSHKey;
  // Empty until a first connection has been made; pinHostKey then stores the fingerprint that
  // connection saw, and later dials carry it.
  t.HostKeyFingerprint = server.SSHHostKey;
  t.ErrorLine = backup::ErrorLine;
  return t;
}

// ---- Engine operations ----

void Engine::pinHostKey(store::Server& server, const std::string& fingerprint) {
  // Only the first fingerprint is ever stored here. A recorded key is left alone until
  // TrustHostKey empties it, so a changed host key cannot replace the old one by merely
  // connecting.
  if (!server.SSHHostKey.empty() || fingerprint.empty()) return;
  // A storage failure leaves the key unpinned; the next connection tries again.
  if (db_->SetServerHostKey(server.ID, fingerprint)) server.SSHHostKey = fingerprint;
}

// From the two lambdas on, every outcome is also stored as the server's status. A record that
// cannot be loaded or decrypted returns before them and leaves the stored status as it was.
core::Result<std::string> Engine::TestServer(const core::Context& ctx, std::int64_t serverID) {
  auto access = openServer(*this, serverID);
  if (!access) return core::Fail(access.error());
  auto& [server, creds] = *access;

  auto fail = [&](const core::Error& err) -> core::Result<std::string> {
    (void)db_->SetServerStatus(serverID, "error", err.Text());
    return core::Fail(err);
  };
  auto succeed = [&](std::string message) -> core::Result<std::string> {
    (void)db_->SetServerStatus(serverID, "ok", message);
    return message;
  };

  // In this mode the panel's API alone decides the result and no SSH connection is dialled.
  if (server.Mode == "api") {
    const bt::Panel panel = bt::NewPanel(server.PanelURL, creds.PanelKey);
    if (auto ok = panel.Ping(ctx); !ok) return fail(ok.error());
    auto sites = panel.ListSites(ctx);
    if (!sites) return fail(sites.error());
    return succeed(fmt::format("面板连接正常，发现 {} 个站点", sites->size()));
  }

  // A private connection: the test must not depend on, or disturb, the
  // pooled one that runs may be using.
  auto conn = bt::DialSSH(ctx, kDialTimeout, sshTarget(server, creds));
  if (!conn) return fail(conn.error());
  std::shared_ptr<bt::SSH> ssh = std::move(*conn);
  // Declared after ssh and so destroyed before it: the connection is closed on each return below
  // while the pointer it refers to is still alive.
  struct Closer {
    std::shared_ptr<bt::SSH>& ssh;
    ~Closer() { (void)ssh->Close(); }
  } closer{ssh};
  pinHostKey(server, ssh->HostKeyFingerprint());

  const std::string& prefix = cfg_.PanelDataPrefix;
  auto port = ssh->Run(ctx, portCommand(prefix));
  if (!port.status) return fail(port.status.error());
  std::string message = "SSH 连接正常，宝塔面板端口 " + trimRightOf(std::move(port.Output), "\n\r ");
  // Where the database password comes from only changes the text. A failed lookup counts as no
  // password found, and the test still ends as "ok", with a hint that database backups will fail.
  if (!creds.DBPassword.empty()) {
    message += "；数据库使用填写的数据库密码";
  } else if (auto root = bt::readMySQLRootViaSSH(ctx, *ssh, prefix); root && !root->empty()) {
    message += "；数据库密码取自服务器记录（面板数据库或 /root/.my.cnf）";
  } else {
    message +=
        "；没有找到 MySQL root 密码，数据库备份会失败——请在「编辑」里填写数据库密码（宝塔面板的数据库页面或 cat "
        "/root/.my.cnf 能看到）";
  }
  return succeed(std::move(message));
}

core::Status Engine::TrustHostKey(std::int64_t serverID) {
  // The pooled connection is dropped before the key is cleared. With an empty key on record, the
  // next contact pins whatever fingerprint it meets.
  pool_.Drop(serverID);
  return db_->SetServerHostKey(serverID, "");
}

// The panel answer counts only when sites and databases were both read. If either call fails and
// the mode is not "api", both lists are read again over SSH, so one result never mixes the two
// ways.
core::Result<RemoteLists> Engine::ListRemote(const core::Context& ctx, std::int64_t serverID) {
  auto access = openServer(*this, serverID);
  if (!access) return core::Fail(access.error());
  const store::Server& server = access->server;

  if (!server.PanelURL.empty()) {
    const bt::Panel panel = bt::NewPanel(server.PanelURL, access->creds.PanelKey);
    auto sites = panel.ListSites(ctx);
    core::Error err;
    if (sites) {
      auto dbs = panel.ListDatabases(ctx);
      if (dbs) return RemoteLists{std::move(*sites), std::move(*dbs)};
      err = dbs.error();
    } else {
      err = sites.error();
    }
    // Over SSH the panel address is only a shortcut; its failure is dropped.
    if (server.Mode == "api") return core::Fail(err);
  }

  auto ssh = leaseConnection(*this, ctx, *access);
  if (!ssh) return core::Fail(ssh.error());
  if (server.Kind == "generic") {
    auto lists = genericListRemote(ctx, **ssh);
    if (!lists) return core::Fail(lists.error());
    return std::move(*lists);
  }
  const std::string& prefix = cfg_.PanelDataPrefix;
  auto sites = bt::listSitesViaSSH(ctx, **ssh, prefix);
  if (!sites) return core::Fail(sites.error());
  auto dbs = bt::listDatabasesViaSSH(ctx, **ssh, prefix);
  if (!dbs) return core::Fail(dbs.error());
  return RemoteLists{std::move(*sites), std::move(*dbs)};
}

core::Result<probe::Host> Engine::HostInfo(const core::Context& ctx, std::int64_t serverID) {
  auto access = openServer(*this, serverID);
  if (!access) return core::Fail(access.error());
  auto ssh = leaseConnection(*this, ctx, *access);
  if (!ssh) return core::Fail(ssh.error());
  return probe::Detect(ctx, **ssh);
}

core::Result<std::string> runForOutput(const core::Context& ctx, bt::SSH& conn, const std::string& command,
                                       const std::string& stdinData) {
  constexpr std::size_t kLimit = 4 << 20;
  class Collect : public core::Writer {
   public:
    std::string text;
    core::Status Write(std::string_view d) override {
      // Output past the limit is dropped but still reported as written, so the command runs to its
      // end and its exit status stays meaningful. With 4 bytes of room left, a 10-byte chunk adds
      // its first 4.
      if (text.size() < kLimit) text.append(d.substr(0, kLimit - text.size()));
      return {};
    }
  } out;
  bt::StreamResult r = conn.StreamDetail(ctx, command, out,
                                         stdinData.empty() ? std::nullopt : std::optional<std::string>(stdinData));
  if (!r.status) return core::Fail(r.status.error());
  return std::string(core::TrimSpace(out.text));
}

// The second client is tried only when the first cannot run. A failure of both reads as "not
// MariaDB", and restoreDatabase then imports the dump without rewriting collations.
bool runsMariaDB(const core::Context& ctx, bt::SSH& conn) {
  auto version = runForOutput(ctx, conn, "{ mysql --version || mariadb --version; } 2>/dev/null");
  return version && version->find("MariaDB") != std::string::npos;
}

core::Error importFailure(const bt::UploadResult& up) {
  // Nothing on standard error means the client said nothing, as when uploadArchive could not even
  // open the local file; the upload's own error is then the only explanation.
  if (up.StderrTail.empty()) return core::Wrap("导入失败", up.status.error());
  return core::Errorf("导入失败: {}", backup::importErrorLine(up.StderrTail));
}

core::Result<TableCount> countTables(const core::Context& ctx, bt::SSH& conn, std::string_view dbType,
                                     std::string_view name, std::string_view password) {
  auto command = backup::countRowsCommand(dbType, name, password, std::nullopt);
  if (!command) return core::Fail(command.error());
  auto out = runForOutput(ctx, conn, command->Command, command->Head);
  if (!out) return core::Fail(out.error());
  auto tables = backup::parseRowCounts(*out);
  if (!tables) return core::Fail(tables.error());
  TableCount count;
  count.Tables = static_cast<std::int64_t>(tables->size());
  // Tables with 10 and 5 rows give Tables = 2 and Rows = 15.
  for (const auto& [_, rows] : *tables) count.Rows += rows;
  return count;
}

core::Result<std::unique_ptr<ArchiveReader>> ArchiveReader::Open(const std::string& path, core::Writer* observer) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Fail(core::PathError("open", path, errno));
  return std::unique_ptr<ArchiveReader>(new ArchiveReader(fd, path, observer));
}

ArchiveReader::~ArchiveReader() { ::close(fd_); }

core::Result<std::size_t> ArchiveReader::Read(char* buf, std::size_t n) {
  constexpr std::size_t kChunk = 1 << 20;
  for (;;) {
    // One call returns at most 1 MiB, so the caller must keep reading until it gets 0, the end of
    // the file. A read interrupted by a signal is repeated, not reported.
    ssize_t got = ::read(fd_, buf, std::min(n, kChunk));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return core::Fail(core::PathError("read", path_, errno));
    // The observer sees exactly the bytes that are uploaded, in order. Its status is ignored so
    // that a scanner's complaint cannot stop the transfer; restoreDatabase asks the scanner for
    // its verdict afterwards.
    if (got > 0 && observer_) (void)observer_->Write(std::string_view(buf, static_cast<std::size_t>(got)));
    return static_cast<std::size_t>(got);
  }
}

}  // namespace pelora::engine
