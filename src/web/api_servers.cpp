// Managed servers: list, create, change, delete, connection test, forgetting
// the pinned host key, and what sites and databases a server holds.
// Secrets are sealed before they are stored and never sent back: a view only
// says whether each one is stored.

#include "core/strings.h"
#include "core/timefmt.h"
#include "web/api.h"
#include "web/api_handlers.h"

namespace pelora::web::endpoints {

namespace {

constexpr auto kTestTimeout = std::chrono::seconds(45);
constexpr auto kRemoteTimeout = std::chrono::seconds(60);

struct ServerInput {
  std::string name;
  std::string kind;
  std::string host;
  int sshPort = 0;
  std::string sshUser;
  std::string panelUrl;
  std::string mode;
  std::string sshPassword;
  std::string sshKey;
  std::string panelKey;
  std::string dbPassword;

  bool anySecret() const { return !sshPassword.empty() || !sshKey.empty() || !panelKey.empty() || !dbPassword.empty(); }
};

void DecodeFields(core::ObjectReader& r, ServerInput& in) {
  r.Field("name", in.name)
      .Field("kind", in.kind)
      .Field("host", in.host)
      .Field("sshPort", in.sshPort)
      .Field("sshUser", in.sshUser)
      .Field("panelUrl", in.panelUrl)
      .Field("mode", in.mode)
      .Field("sshPassword", in.sshPassword)
      .Field("sshKey", in.sshKey)
      .Field("panelKey", in.panelKey)
      .Field("dbPassword", in.dbPassword);
}

// Which sealed secrets a stored record already has; a stored one satisfies
// the rules that ask for a secret.
struct StoredSecrets {
  bool password = false;
  bool key = false;
  bool panelKey = false;
};

void normalize(ServerInput& in) {
  in.name = core::TrimSpace(in.name);
  in.kind = core::TrimSpace(in.kind);
  if (in.kind.empty()) in.kind = "bt";
  in.host = core::TrimSpace(in.host);
  if (in.sshPort == 0) in.sshPort = 22;
  in.sshUser = core::TrimSpace(in.sshUser);
  if (in.sshUser.empty()) in.sshUser = "root";
  in.panelUrl = core::TrimSpace(in.panelUrl);
  // The mode is taken as sent: " ssh" is not "ssh".
}

std::optional<std::string> validate(ServerInput& in, StoredSecrets stored) {
  normalize(in);
  if (in.name.empty()) return "请填写服务器名称";
  if (in.host.empty()) return "请填写服务器地址";
  if (in.kind != "bt" && in.kind != "generic") return "服务器类型必须是 宝塔 或 通用";
  if (in.sshPort < 1 || in.sshPort > 65535) return "SSH 端口必须在 1-65535 之间";
  if (in.mode != "ssh" && in.mode != "api") return "连接方式必须是 ssh 或 api";
  if (in.kind == "generic" && in.mode == "api") return "通用服务器只能通过 SSH 连接";
  if (in.mode == "ssh" && in.sshPassword.empty() && in.sshKey.empty() && !stored.password && !stored.key) {
    return "SSH 方式需要填写密码或私钥";
  }
  if (in.mode == "api" && in.panelUrl.empty()) return "API 方式需要填写面板地址";
  if (in.mode == "api" && in.panelKey.empty() && !stored.panelKey) return "API 方式需要填写面板密钥";
  return std::nullopt;
}

// Where a server's secrets go. The SSH password or key, and the database
// password (used by commands on the host), go to the host's SSH port as the
// SSH user; the panel key goes to the panel address. The stored side goes
// through normalize too, so a record and its unchanged form agree.
struct Moved {
  bool ssh = false;
  bool panel = false;
};

Moved moved(const store::Server& s, const ServerInput& in) {
  ServerInput old;
  old.host = s.Host;
  old.sshPort = s.SSHPort;
  old.sshUser = s.SSHUser;
  old.panelUrl = s.PanelURL;
  normalize(old);
  return Moved{.ssh = in.host != old.host || in.sshPort != old.sshPort || in.sshUser != old.sshUser,
               .panel = !in.panelUrl.empty() && in.panelUrl != old.panelUrl};
}

constexpr const char* kSecretsForNewAddress = "修改了地址，请重新填写密码或密钥";

// A stored secret must not follow a changed address unseen: whoever holds a
// session could otherwise point a server at a machine of theirs and collect
// its root password at the next test or run, though the API never shows it.
// So a request that moves an address must carry again the secret the server
// connects with there (the SSH password or key, and the database password
// when one is stored, for an SSH server; the panel key for a panel-API
// server), or it is refused and `s` is left as it was. Any other stored
// secret of the moved address that the request does not carry is dropped
// from `s`: it belonged to the old machine (an SSH server's other SSH
// secret, the SSH secrets a panel-API server keeps as a fallback, the panel
// key of an SSH server). `in` is normalized and validated.
std::optional<std::string> secretsForNewAddress(store::Server& s, const ServerInput& in) {
  const auto [ssh, panel] = moved(s, in);
  if (ssh && in.mode == "ssh") {
    const bool storedSSH = !s.SSHPassEnc.empty() || !s.SSHKeyEnc.empty();
    if (storedSSH && in.sshPassword.empty() && in.sshKey.empty()) return kSecretsForNewAddress;
    if (!s.DBPassEnc.empty() && in.dbPassword.empty()) return kSecretsForNewAddress;
  }
  if (panel && in.mode == "api" && !s.PanelKeyEnc.empty() && in.panelKey.empty()) return kSecretsForNewAddress;

  if (ssh) {
    if (in.sshPassword.empty()) s.SSHPassEnc.clear();
    if (in.sshKey.empty()) s.SSHKeyEnc.clear();
    if (in.dbPassword.empty()) s.DBPassEnc.clear();
  }
  if (panel && in.panelKey.empty()) s.PanelKeyEnc.clear();
  return std::nullopt;
}

core::Result<engine::Credentials> seal(const Api& api, const ServerInput& in) {
  return api.eng.SealSecrets(engine::Credentials{
      .SSHPassword = in.sshPassword, .SSHKey = in.sshKey, .PanelKey = in.panelKey, .DBPassword = in.dbPassword});
}

void applyInput(store::Server& s, const ServerInput& in) {
  s.Name = in.name;
  s.Kind = in.kind;
  s.Host = in.host;
  s.SSHPort = in.sshPort;
  s.SSHUser = in.sshUser;
  s.PanelURL = in.panelUrl;
  s.Mode = in.mode;
}

core::OrderedJson serverView(const store::Server& s) {
  core::OrderedJson j = core::OrderedJson::object();
  j["id"] = s.ID;
  j["name"] = s.Name;
  j["kind"] = s.Kind.empty() ? "bt" : s.Kind;
  j["host"] = s.Host;
  j["sshPort"] = s.SSHPort;
  j["sshUser"] = s.SSHUser;
  j["panelUrl"] = s.PanelURL;
  j["mode"] = s.Mode;
  j["status"] = s.Status;
  j["statusMessage"] = s.StatusMessage;
  j["hasPassword"] = !s.SSHPassEnc.empty();
  j["hasKey"] = !s.SSHKeyEnc.empty();
  j["hasPanelKey"] = !s.PanelKeyEnc.empty();
  j["hasDbPassword"] = !s.DBPassEnc.empty();
  j["hostKey"] = s.SSHHostKey;
  j["jobCount"] = s.JobCount;
  j["createdAt"] = core::FormatRFC3339(s.CreatedAt);
  return j;
}

core::OrderedJson hostView(const probe::Host& host, bool noSites, bool noDatabases) {
  core::OrderedJson j = core::OrderedJson::object();
  auto putText = [&j](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  putText("system", host.OS.Name);
  putText("family", host.OS.Family);
  putText("arch", host.OS.Arch);
  putText("container", host.Container);
  if (!host.Panels.empty()) {
    core::OrderedJson panels = core::OrderedJson::array();
    for (const auto& p : host.Panels) panels.push_back(p.Name);
    j["panels"] = std::move(panels);
  }
  if (!host.WebRoots.empty()) j["webRoots"] = host.WebRoots;
  j["noSites"] = noSites;
  j["noDatabases"] = noDatabases;
  return j;
}

}  // namespace

void listServers(const Api& api, Request&, Response& res) {
  auto servers = api.eng.Store().ListServers();
  if (!servers) return writeError(res, servers.error());
  core::OrderedJson list = core::OrderedJson::array();
  for (const auto& s : *servers) list.push_back(serverView(s));
  writeJSON(res, 200, list);
}

void createServer(const Api& api, Request& req, Response& res) {
  ServerInput in;
  if (auto ok = readJSON(req, in); !ok) return writeError(res, ok.error());
  if (auto msg = validate(in, {})) return writeError(res, core::Invalid(*msg));
  auto sealed = seal(api, in);
  if (!sealed) return writeError(res, sealed.error());

  store::Server s;
  applyInput(s, in);
  s.SSHPassEnc = sealed->SSHPassword;
  s.SSHKeyEnc = sealed->SSHKey;
  s.PanelKeyEnc = sealed->PanelKey;
  s.DBPassEnc = sealed->DBPassword;
  auto id = api.eng.Store().CreateServer(s);
  if (!id) return writeError(res, id.error());
  api.eng.ServersChanged();
  writeJSON(res, 201, core::OrderedJson{{"id", *id}});
}

void updateServer(const Api& api, Request& req, Response& res) {
  auto id = pathID(req);
  if (!id) return writeError(res, id.error());
  auto stored = api.eng.Store().GetServer(*id);
  if (!stored) return writeError(res, stored.error());
  store::Server s = std::move(*stored);

  ServerInput in;
  if (auto ok = readJSON(req, in); !ok) return writeError(res, ok.error());
  StoredSecrets has{.password = !s.SSHPassEnc.empty(), .key = !s.SSHKeyEnc.empty(), .panelKey = !s.PanelKeyEnc.empty()};
  if (auto msg = validate(in, has)) return writeError(res, core::Invalid(*msg));
  if (auto msg = secretsForNewAddress(s, in)) return writeError(res, core::Invalid(*msg));

  if (in.anySecret()) {
    auto sealed = seal(api, in);
    if (!sealed) return writeError(res, sealed.error());
    // A secret left empty keeps the stored one: the form never shows them,
    // so an empty field means "unchanged", not "remove".
    if (!in.sshPassword.empty()) s.SSHPassEnc = sealed->SSHPassword;
    if (!in.sshKey.empty()) s.SSHKeyEnc = sealed->SSHKey;
    if (!in.panelKey.empty()) s.PanelKeyEnc = sealed->PanelKey;
    if (!in.dbPassword.empty()) s.DBPassEnc = sealed->DBPassword;
  }
  // Another address may be another machine: pin its key afresh.
  if (in.host != s.Host || in.sshPort != s.SSHPort) s.SSHHostKey.clear();
  applyInput(s, in);
  if (auto ok = api.eng.Store().UpdateServer(s); !ok) return writeError(res, ok.error());
  api.eng.ServerChanged(s.ID);
  writeOK(res);
}

void deleteServer(const Api& api, Request& req, Response& res) {
  auto id = pathID(req);
  if (!id) return writeError(res, id.error());
  if (auto s = api.eng.Store().GetServer(*id); !s) return writeError(res, s.error());
  api.eng.ServerRemoving(*id);
  if (auto ok = api.eng.Store().DeleteServer(*id); !ok) return writeError(res, ok.error());
  api.eng.ServersChanged();
  // The server's jobs went with it.
  api.eng.JobsChanged();
  writeOK(res);
}

void testServer(const Api& api, Request& req, Response& res) {
  auto id = pathID(req);
  if (!id) return writeError(res, id.error());
  auto report = api.eng.TestServer(ctxTimeout(req, kTestTimeout), *id);
  if (!report) return writeJSON(res, 200, core::OrderedJson{{"ok", false}, {"message", report.error().Text()}});
  // The test stored the server's new status.
  api.eng.ServersChanged();
  writeJSON(res, 200, core::OrderedJson{{"ok", true}, {"message", *report}});
}

void trustHostKey(const Api& api, Request& req, Response& res) {
  auto id = pathID(req);
  if (!id) return writeError(res, id.error());
  if (auto ok = api.eng.TrustHostKey(*id); !ok) return writeError(res, ok.error());
  api.eng.ServersChanged();
  writeOK(res);
}

void remoteLists(const Api& api, Request& req, Response& res) {
  auto id = pathID(req);
  if (!id) return writeError(res, id.error());
  core::Context ctx = ctxTimeout(req, kRemoteTimeout);
  auto lists = api.eng.ListRemote(ctx, *id);
  if (!lists) return writeError(res, lists.error());

  core::OrderedJson j = core::OrderedJson::object();
  core::OrderedJson sites = core::OrderedJson::array();
  for (const auto& s : lists->Sites) sites.push_back(s.ToJson());
  core::OrderedJson dbs = core::OrderedJson::array();
  for (const auto& d : lists->Databases) dbs.push_back(d.ToJson());
  j["sites"] = std::move(sites);
  j["databases"] = std::move(dbs);
  // The host description is a bonus: without it the lists still serve.
  if (auto host = api.eng.HostInfo(ctx, *id); host && !host->OS.PackageKind.empty()) {
    j["host"] = hostView(*host, lists->Sites.empty(), lists->Databases.empty());
  }
  writeJSON(res, 200, j);
}

}  // namespace pelora::web::endpoints
