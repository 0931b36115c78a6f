// The sources of the run pipeline: what produces each object's archive stream.

#include "backup/sources.h"

#include <fmt/format.h>

#include <algorithm>

#include "backup/commands.h"
#include "backup/names.h"
#include "core/strings.h"
#include "core/timefmt.h"

namespace pelora::backup {

namespace {

// Turns one object of a run into an archive stream on the caller's writer and reports the outcome
// as a SourceResult. The two SSH sources work out a folder or a dump command and run it through
// Shell, which lets the remote output flow straight into the writer. The API source goes through
// panelBackup instead, which the SSH source also borrows when a database dump delivers nothing.
// Names and folders are checked before a command is built from them, and the archive name is
// chosen only after the stream has succeeded.
class SSHShell : public Shell {
 public:
  explicit SSHShell(std::shared_ptr<bt::SSH> ssh) : ssh_(std::move(ssh)) {}
  bt::StreamResult StreamDetail(const core::Context& ctx, const std::string& command, core::Writer& out,
                                const std::optional<std::string>& stdinData) override {
    return ssh_->StreamDetail(ctx, command, out, stdinData);
  }

 private:
  std::shared_ptr<bt::SSH> ssh_;
};

// Swallows the output of the password probe, where only the exit status and stderr count;
// reporting success on each write lets the command run to its end.
class DiscardWriter : public core::Writer {
 public:
  core::Status Write(std::string_view) override { return {}; }
};

SourceResult failed(core::Error e, std::int64_t bytes = 0) { return {bytes, "", core::Fail(std::move(e))}; }

// Streams one directory as a tar.gz; shared by both SSH sources.
SourceResult archiveDirectory(const core::Context& ctx, Shell& shell, Logger* log, const Item& item,
                              const std::string& dir, const std::vector<std::string>& excludes, bool gnuTar, bool nice,
                              core::Writer& w) {
  bt::StreamResult r = shell.StreamDetail(ctx, tarCommandFor(dir, excludes, gnuTar, nice), w, std::nullopt);
  if (!r.status) return failed(r.status.error(), r.Bytes);
  // Reached only when the command succeeded, so files that changed while being read cost a warning
  // and not the archive.
  if (log != nullptr && r.StderrTail.find(kFilesChangedMarker) != std::string::npos) {
    log->Warn(fmt::format("{} 在打包过程中有文件被修改，备份包完整，但个别文件可能不是最终状态", item.Name));
  }
  // The time is read after the stream has ended, so the name carries the finish time and not the
  // start.
  return {r.Bytes, archiveName(item.Name, kKindSite, "", core::NowUnix()), {}};
}

SourceResult unknownKind(const Item& item) { return failed(core::Errorf("未知备份类型 {}", core::Quote(item.Kind))); }

// The panel backs the object up and the archive is downloaded into `w`.
SourceResult panelBackup(const core::Context& ctx, const bt::Panel& panel, const Item& item, core::Writer& w) {
  // The panel wants its own numeric id while an item carries only a name, so each call lists the
  // panel's objects and takes the first exact match.
  std::int64_t id = 0;
  if (item.Kind == kKindSite) {
    auto sites = panel.ListSites(ctx);
    if (!sites) return failed(sites.error());
    auto it = std::find_if(sites->begin(), sites->end(), [&](const bt::Site& s) { return s.Name == item.Name; });
    if (it == sites->end()) return failed(core::Errorf("面板上找不到站点 {}", core::Quote(item.Name)));
    id = it->ID;
  } else if (item.Kind == kKindDatabase) {
    auto dbs = panel.ListDatabases(ctx);
    if (!dbs) return failed(dbs.error());
    auto it = std::find_if(dbs->begin(), dbs->end(), [&](const bt::Database& d) { return d.Name == item.Name; });
    if (it == dbs->end()) return failed(core::Errorf("面板上找不到数据库 {}", core::Quote(item.Name)));
    id = it->ID;
  } else {
    return unknownKind(item);
  }
  auto remote = panel.BackupItem(ctx, item.Kind, id, item.Name);
  if (!remote) return failed(remote.error());
  // Filled by Download even when it fails, since a failed result has no count of its own to
  // report.
  std::int64_t written = 0;
  auto n = panel.Download(ctx, *remote, w, &written);
  if (!n) return failed(n.error(), written);
  return {*n, baseName(*remote), {}};
}

}  // namespace

std::shared_ptr<Shell> OverSSH(std::shared_ptr<bt::SSH> ssh) { return std::make_shared<SSHShell>(std::move(ssh)); }

SourceResult GenericSource::BackupItem(const core::Context& ctx, const Item& item, core::Writer& w) {
  if (item.Kind == kKindSite) {
    std::string dir(core::TrimSpace(item.Path));
    if (dir.empty()) {
      // With a blank Path and a blank SiteRoot, an item named "blog" is looked for in
      // /var/www/blog.
      std::string_view root = core::TrimSpace(SiteRoot);
      dir = cleanPath(std::string(root.empty() ? "/var/www" : root) + "/" + item.Name);
    }
    // Covers a stored path and a composed one alike, before either becomes part of a tar command.
    if (!isRemoteAbsolutePath(dir)) return failed(core::Errorf("目录不合法: {}", core::Quote(dir)));
    const bool gnuTar = Host ? Host->Tools.GNUTar : true;
    const bool nice = Host ? Host->Tools.Nice : true;
    return archiveDirectory(ctx, *SSH, Log.get(), item, dir, Excludes, gnuTar, nice, w);
  }
  if (item.Kind != kKindDatabase) return unknownKind(item);

  if (auto st = checkDBName(item.Name); !st) return failed(st.error());
  auto type = NormalizeDBType(item.DBType);
  if (!type) return failed(type.error());
  std::optional<DumpTools> tools;
  if (Host) tools = DumpTools{Host->Tools.MySQLDump, Host->Tools.PGDump, Host->Tools.MongoDump, Host->Tools.Nice};
  auto cmd = dumpCommand(*type, item.Name, item.Path, DBPassword, tools);
  if (!cmd) return failed(cmd.error());
  bt::StreamResult r = SSH->StreamDetail(ctx, cmd->Command, w, cmd->Stdin);
  if (!r.status) return failed(r.status.error(), r.Bytes);
  // A command can succeed and still send nothing; without this check an empty file would count as
  // a good dump.
  if (r.Bytes == 0) return failed(core::Errorf("导出的数据为空：{}", summarize(r.StderrTail)));
  return {r.Bytes, archiveName(item.Name, kKindDatabase, *type, core::NowUnix()), {}};
}

SourceResult SSHSource::BackupItem(const core::Context& ctx, const Item& item, core::Writer& w) {
  if (item.Kind == kKindSite) {
    std::string dir;
    // An empty recorded folder counts as no record and falls through to the site root.
    if (auto it = SitePaths.find(item.Name); it != SitePaths.end() && !it->second.empty()) {
      dir = it->second;
    } else {
      dir = cleanPath((SiteRoot.empty() ? std::string(kDefaultSiteRoot) : SiteRoot) + "/" + item.Name);
    }
    if (!isRemoteAbsolutePath(dir)) return failed(core::Errorf("站点目录不合法: {}", core::Quote(dir)));
    return archiveDirectory(ctx, *SSH, Log.get(), item, dir, Excludes, true, true, w);
  }
  if (item.Kind == kKindDatabase) return backupDatabase(ctx, item, w);
  return unknownKind(item);
}

SourceResult SSHSource::backupDatabase(const core::Context& ctx, const Item& item, core::Writer& w) const {
  if (auto st = checkDBName(item.Name); !st) return failed(st.error());
  std::string password = MySQLRootPassword;
  // Probing costs extra remote commands, so it happens only when there are two different
  // candidates to tell apart.
  if (!MySQLFallbackPassword.empty() && MySQLFallbackPassword != MySQLRootPassword) {
    password = chooseMySQLPassword(ctx);
  }
  auto cmd = dumpCommand("mysql", item.Name, "", password, std::nullopt);
  if (!cmd) return failed(cmd.error());
  bt::StreamResult r = SSH->StreamDetail(ctx, cmd->Command, w, cmd->Stdin);
  if (r.status && r.Bytes > 0) return {r.Bytes, archiveName(item.Name, kKindDatabase, "mysql", core::NowUnix()), {}};

  // A dump that delivered nothing at all may still be had from the panel.
  // (A refused login still yields gzip's few bytes for empty input, so the
  // panel is not asked then.) Its error is dropped: the SSH attempt is what
  // the message reports.
  if (r.Bytes == 0 && Panel) {
    // Nothing has reached `w` yet, so the panel's archive starts at its first byte. After a
    // partial dump it would be appended to the fragment, which is why the condition demands zero
    // bytes.
    SourceResult viaPanel = panelBackup(ctx, *Panel, item, w);
    if (viaPanel.status) return viaPanel;
  }

  std::string hint;
  // Empty here means no root password was set and the fallback was missing or not confirmed.
  if (password.empty()) {
    hint =
        "。没有可用的 MySQL root 密码：可以在「服务器 → 编辑 → 数据库密码」里填上（宝塔面板的「数据库」页面能看到，"
        "或服务器上执行 cat /root/.my.cnf 查看），也可以填面板 API 密钥让程序改走面板导出";
  } else if (looksLikeAuthFailure(r.StderrTail)) {
    hint = "。填写的数据库密码被拒绝，请核对服务器上的 /root/.my.cnf 或面板「数据库」页面里的密码";
  }
  if (!r.status) {
    // A cancelled run reports the cancellation itself, without a password hint that would mislead.
    if (ctx.Done()) return failed(ctx.ErrOrCanceled(), r.Bytes);
    return failed(core::Wrapf(r.status.error(), "导出数据库 {1} 失败: {0}{2}", item.Name, hint), r.Bytes);
  }
  return failed(core::Errorf("导出的数据为空：{}{}", summarize(r.StderrTail), hint));
}

std::string SSHSource::chooseMySQLPassword(const core::Context& ctx) const {
  DiscardWriter discard;
  // The root password comes first, so it wins when both are accepted.
  for (const std::string* candidate : {&MySQLRootPassword, &MySQLFallbackPassword}) {
    if (candidate->empty()) continue;
    bt::StreamResult r = SSH->StreamDetail(ctx, kMySQLPasswordProbe, discard, *candidate + "\n");
    if (r.status) return *candidate;
    if (r.StderrTail.find("not found") != std::string::npos) break;  // no client program to ask
  }
  // With neither candidate confirmed the root password is returned, even if empty; the dump then
  // runs with it and its own error reaches the user.
  return MySQLRootPassword;
}

SourceResult APISource::BackupItem(const core::Context& ctx, const Item& item, core::Writer& w) {
  // Panel is optional and must be checked before it is dereferenced below.
  if (!Panel) return failed(core::Error("未配置面板客户端"));
  return panelBackup(ctx, *Panel, item, w);
}

}  // namespace pelora::backup
