// Connection tests, remote discovery and the readers of a BT panel's own
// files over SSH.
#include "engine/remote.h"

#include <fmt/format.h>

#include <filesystem>
#include <limits>

#include "backup/commands.h"
#include "core/strings.h"
#include "engine/engine.h"

namespace pelora::engine {

using namespace std::chrono_literals;

namespace {

// Every dial of this module gives the TCP connection this long.
constexpr auto kDialTimeout = 20s;

std::vector<std::string> prefixed(std::string_view prefix, std::initializer_list<std::string_view> paths) {
  std::vector<std::string> out;
  for (std::string_view p : paths) out.push_back(std::string(prefix) + std::string(p));
  return out;
}

// The command a connection test runs: the panel's port, or "unknown" where
// there is no panel. The path is quoted only when a prefix makes it vary.
std::string portCommand(std::string_view prefix) {
  std::string path =
      prefix.empty() ? std::string(kPanelPortFile) : bt::ShellQuote(std::string(prefix) + std::string(kPanelPortFile));
  return "cat " + path + " 2>/dev/null || echo unknown";
}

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
  t.HostKeyFingerprint = server.SSHHostKey;
  t.ErrorLine = backup::ErrorLine;
  return t;
}

// ---- Text helpers ----

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  for (std::string& line : core::Split(text, "\n")) {
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (!core::TrimSpace(line).empty()) out.push_back(std::move(line));
  }
  return out;
}

std::string firstLine(std::string_view text) {
  auto lines = splitLines(text);
  return lines.empty() ? std::string() : std::string(core::TrimSpace(lines.front()));
}

std::int64_t parseInt(std::string_view s) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t n = 0;
  for (char c : core::TrimSpace(s)) {
    if (c < '0' || c > '9') break;
    const int d = c - '0';
    n = n > (kMax - d) / 10 ? kMax : n * 10 + d;  // saturate rather than wrap
  }
  return n;
}

// ---- The panel query ----

std::string pyStr(std::string_view s) {
  std::string out = "'";
  for (std::size_t i = 0; i < s.size();) {
    auto [rune, len] = core::DecodeRune(s, i);
    switch (rune) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\\':
        out += "\\\\";
        break;
      case -1:
        core::AppendRune(out, 0xFFFD);
        break;
      default:
        out.append(s.substr(i, len));
    }
    i += len;
  }
  out += "'";
  return out;
}

std::string buildPythonScript(const std::vector<std::string>& files, std::string_view query) {
  std::vector<std::string> quoted;
  for (const auto& f : files) quoted.push_back(pyStr(f));
  // Every row is fetched before anything is printed, so a file that breaks
  // off half-way leaves no partial listing before the next file's.
  return fmt::format(R"(import sqlite3
import sys

for path in [{}]:
    try:
        con = sqlite3.connect('file:' + path + '?mode=ro', uri=True)
        try:
            rows = con.execute({}).fetchall()
        finally:
            con.close()
    except Exception:
        continue
    for row in rows:
        print('\t'.join('' if v is None else str(v) for v in row))
    break
sys.exit(0)
)",
                     core::Join(quoted, ", "), pyStr(query));
}

core::Result<std::string> panelQuery(const core::Context& ctx, bt::SSH& ssh, const std::vector<std::string>& files,
                                     std::string_view query) {
  auto res = ssh.RunPython(ctx, buildPythonScript(files, query));
  if (!res.status) return core::Fail(res.status.error());
  return std::move(res.Output);
}

// ---- Readers of the panel's records ----

std::string parseMyCnf(std::string_view text) {
  for (const std::string& raw : splitLines(text)) {
    std::string_view line = core::TrimSpace(raw);
    if (line.starts_with('#') || line.starts_with(';')) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = core::TrimSpace(line.substr(0, eq));
    if (key != "password" && key != "pass") continue;
    std::string_view value = core::TrimSpace(line.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }
  return {};
}

std::string mysqlPasswordFromMyCnf(const core::Context& ctx, bt::SSH& ssh, std::string_view prefix) {
  auto content = ssh.ReadFile(ctx, std::string(prefix) + "/root/.my.cnf");
  if (!content) return {};
  return parseMyCnf(*content);
}

core::Result<std::string> readMySQLRootViaSSH(const core::Context& ctx, bt::SSH& ssh, std::string_view prefix) {
  auto out =
      panelQuery(ctx, ssh, prefixed(prefix, {kPanelDefaultDB, kPanelDefaultDBNew}), "select mysql_root from config");
  if (out) {
    // A fresh panel stores the placeholder "admin" until a password is set.
    std::string pw = firstLine(*out);
    if (!pw.empty() && pw != "admin") return pw;
  }
  if (std::string pw = mysqlPasswordFromMyCnf(ctx, ssh, prefix); !pw.empty()) return pw;
  if (!out) return core::Fail(out.error());
  return core::Fail(ErrNoMySQLRoot);
}

core::Result<std::vector<bt::Site>> listSitesViaSSH(const core::Context& ctx, bt::SSH& ssh, std::string_view prefix) {
  auto out = panelQuery(ctx, ssh, prefixed(prefix, {kPanelSiteDB, kPanelDefaultDB}),
                        "select id,name,path from sites order by id");
  if (!out) return core::Fail(out.error());
  std::vector<bt::Site> sites;
  for (const std::string& line : splitLines(*out)) {
    auto f = core::Split(line, "\t");
    if (f.size() < 3 || f[1].empty()) continue;
    sites.push_back(bt::Site{parseInt(f[0]), f[1], f[2]});
  }
  return sites;
}

std::optional<std::map<std::string, std::string>> sitePathsOnPanel(const core::Context& ctx, bt::SSH& ssh,
                                                                   std::string_view prefix) {
  auto sites = listSitesViaSSH(ctx, ssh, prefix);
  if (!sites) return std::nullopt;
  std::map<std::string, std::string> paths;
  for (const auto& s : *sites) {
    if (s.Path.starts_with('/') || std::filesystem::path(s.Path).is_absolute()) paths[s.Name] = s.Path;
  }
  return paths;
}

core::Result<std::vector<bt::Database>> listDatabasesViaSSH(const core::Context& ctx, bt::SSH& ssh,
                                                            std::string_view prefix) {
  auto out = panelQuery(ctx, ssh, prefixed(prefix, {kPanelDatabaseDB, kPanelDefaultDB}),
                        "select id,name,type from databases order by id");
  if (!out) return core::Fail(out.error());
  std::vector<bt::Database> dbs;
  for (const std::string& line : splitLines(*out)) {
    auto f = core::Split(line, "\t");
    if (f.size() < 2 || f[1].empty()) continue;
    dbs.push_back(bt::Database{parseInt(f[0]), f[1], f.size() >= 3 ? f[2] : std::string()});
  }
  return dbs;
}

// ---- Engine operations ----

void Engine::pinHostKey(store::Server& server, const std::string& fingerprint) {
  if (!server.SSHHostKey.empty() || fingerprint.empty()) return;
  // A storage failure leaves the key unpinned; the next connection tries again.
  if (db_->SetServerHostKey(server.ID, fingerprint)) server.SSHHostKey = fingerprint;
}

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
  struct Closer {
    std::shared_ptr<bt::SSH>& ssh;
    ~Closer() { (void)ssh->Close(); }
  } closer{ssh};
  pinHostKey(server, ssh->HostKeyFingerprint());

  const std::string& prefix = cfg_.PanelDataPrefix;
  auto port = ssh->Run(ctx, portCommand(prefix));
  if (!port.status) return fail(port.status.error());
  std::string message = "SSH 连接正常，宝塔面板端口 " + trimRightOf(std::move(port.Output), "\n\r ");
  if (!creds.DBPassword.empty()) {
    message += "；数据库使用填写的数据库密码";
  } else if (auto root = readMySQLRootViaSSH(ctx, *ssh, prefix); root && !root->empty()) {
    message += "；数据库密码取自服务器记录（面板数据库或 /root/.my.cnf）";
  } else {
    message +=
        "；没有找到 MySQL root 密码，数据库备份会失败——请在「编辑」里填写数据库密码（宝塔面板的数据库页面或 cat "
        "/root/.my.cnf 能看到）";
  }
  return succeed(std::move(message));
}

core::Status Engine::TrustHostKey(std::int64_t serverID) {
  pool_.Drop(serverID);
  return db_->SetServerHostKey(serverID, "");
}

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
  auto sites = listSitesViaSSH(ctx, **ssh, prefix);
  if (!sites) return core::Fail(sites.error());
  auto dbs = listDatabasesViaSSH(ctx, **ssh, prefix);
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

}  // namespace pelora::engine
