// Restores: an archive of the backup folder streamed up to a server, into a
// folder beside the original (or in its place) or into a database.
//
// Nothing that exists is lost on the way. A site restored in "copy" mode
// goes into a new folder; in "replace" mode the current folder is moved
// aside first and moved back when the restore fails or is cancelled. A
// database restored in "copy" mode goes into a new database; in "replace"
// mode the live database is dumped into the backup folder first.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "backup/commands.h"
#include "backup/dumpscan.h"
#include "backup/names.h"
#include "backup/restore.h"
#include "backup/sources.h"
#include "bt/panel_files.h"
#include "core/log.h"
#include "core/priority.h"
#include "core/strings.h"
#include "engine/engine.h"
#include "engine/notify.h"
#include "engine/remote.h"
#include "files/files.h"

namespace pelora::engine {

// A checked request: everything the task needs, fixed before the run starts.
struct Engine::RestoreWork {
  std::string archive;  // absolute path
  // Shown in the log and stored as the run's subject; the file itself is opened through the
  // absolute path.
  std::string rel;      // as the request named it
  // The size of the archive as stored, not unpacked. It is the total for the progress display and
  // the byte count of a successful run.
  std::int64_t size = 0;
  std::string kind;    // "site" or "database"
  std::string name;    // the object's name (the source database's for a dump)
  std::string dbType;  // normalised; databases only
  std::string mode;    // "copy" or "replace"
  // In replace mode this is the final place. In copy mode a database name is final too, but for a
  // folder or SQLite file it is the original place, from which the new path is derived with the
  // stamp.
  std::string target;  // folder, database name or SQLite file
  // One stamp names everything a restore creates or moves aside, so a preview and the run started
  // with the same stamp give the same paths.
  std::string stamp;
  // Stays 0 when the archive cannot be traced to an existing job; the preview's Known flag is
  // derived from it.
  std::int64_t jobID = 0;
  // The default destination when the request names no server.
  std::int64_t jobServerID = 0;
  std::string jobName;
  store::Server server;
  Credentials creds;
};

namespace {

// Bounds the rollback, which runs on a context of its own and so could not be stopped by
// cancelling the run.
constexpr auto kRollbackLimit = std::chrono::seconds(120);

}  // namespace

core::Result<Lease> Engine::leaseFor(const core::Context& ctx, const store::Server& server,
                                     const Credentials& creds) {
  auto conn = pool_.Get(ctx, server.ID, std::chrono::seconds(20), sshTarget(server, creds));
  if (!conn) return core::Fail(conn.error());
  Lease lease(pool_, *conn);
  // The caller's record is const, so a copy receives the fingerprint. The stored record is what
  // keeps it for later connections.
  store::Server pinned = server;
  pinHostKey(pinned, lease->HostKeyFingerprint());
  return lease;
}

std::string Engine::dbPassword(const core::Context& ctx, bt::SSH& conn, const store::Server& server,
                               const Credentials& creds, std::string_view dbType) {
  // Only a MySQL-type database on a panel host with no password filled in is looked up on the
  // server. In the other cases the configured password is used as it is, even when empty.
  if (!creds.DBPassword.empty() || server.Kind == "generic" || !backup::isMySQLType(dbType)) return creds.DBPassword;
  auto root = bt::readMySQLRootViaSSH(ctx, conn, cfg_.PanelDataPrefix);
  // A failed lookup gives an empty password instead of an error here, so the problem shows up when
  // the database client is run with it.
  return root ? *root : std::string();
}

bt::UploadResult Engine::uploadArchive(const core::Context& ctx, bt::SSH& conn, std::int64_t runID,
                                       const backup::Item& item, const std::string& command,
                                       const std::string& head, const std::string& archive,
                                       core::Writer* observer) {
  auto reader = ArchiveReader::Open(archive, observer);
  // An archive that cannot be opened is reported in the same form as a failed upload, so callers
  // have a single failure path to handle.
  if (!reader) return bt::UploadResult{0, {}, {}, core::Fail(reader.error())};
  std::int64_t reported = 0;
  return conn.Upload(ctx, command, head, **reader, [&](std::int64_t sent) {
    // The callback receives a running total while the live view takes increments: totals of 100
    // and then 250 are passed on as 100 and 150.
    live_.ItemProgress(runID, item, sent - reported);
    reported = sent;
  });
}

// A listing is reused only while path, size and modification time all match; otherwise the archive
// is read again and the new listing is stored.
core::Result<store::ArchiveListing> Engine::siteListing(const core::Context& ctx, const std::string& path) {
  struct stat st {};
  const bool known = ::stat(path.c_str(), &st) == 0;
  // Seconds and nanoseconds are folded into one number, so 5 s and 7 ns become 5000000007. Two
  // writes within the same second can then still be told apart.
  const std::int64_t mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  // When stat fails the size and time are just zeros, so the store is neither asked nor updated
  // and reading the archive reports the real error.
  if (known) {
    if (auto kept = db_->GetArchiveListing(path, st.st_size, mtimeNs)) return kept;
  }
  backup::SiteListing read = backup::ListSiteArchive(ctx, path);
  if (!read.status) return core::Fail(read.status.error());
  store::ArchiveListing l;
  l.Path = path;
  l.Size = st.st_size;
  l.MTimeNs = mtimeNs;
  l.Files = read.Files;
  l.Bytes = read.Bytes;
  l.TopLevel = static_cast<std::int64_t>(read.TopLevel.size());
  l.SingleDir = read.SingleDir;
  l.Strip = read.Strip;
  // Kept only for the file that was read: one replaced meanwhile gets a
  // listing of its own next time.
  struct stat after {};
  if (known && ::stat(path.c_str(), &after) == 0 && after.st_size == st.st_size &&
      after.st_mtim.tv_sec == st.st_mtim.tv_sec && after.st_mtim.tv_nsec == st.st_mtim.tv_nsec) {
    // A listing that cannot be stored is still correct for this caller, so the failure is only
    // logged; the next request reads the archive again.
    if (auto saved = db_->PutArchiveListing(l); !saved) core::Logf("保存备份包清单失败: {}", saved.error());
  }
  return l;
}

void Engine::listNewArchives(const std::vector<std::string>& files) {
  std::vector<std::string> sites;
  for (const auto& f : files) {
    // Only site archives have a listing that a restore needs. Database archives and files with
    // unknown names are passed over.
    if (auto form = backup::archiveFormOf(backup::baseName(f)); form && form->Kind == backup::kKindSite) {
      sites.push_back(f);
    }
  }
  if (sites.empty()) return;
  // Reads the new archives ahead of time so that a later restoreSite finds the listing stored and
  // need not wait for it. The list is moved into the task because the caller's vector may be gone
  // by then.
  spawn([this, sites = std::move(sites), ctx = ctx_.Child()] {
    // Nobody waits for this: the browser's answers and running backups go first.
    core::LowerThreadPriority(19);
    for (const auto& path : sites) {
      if (ctx.Done()) break;
      // An error that follows a cancellation says nothing about the archive and is not logged.
      if (auto l = siteListing(ctx, path); !l && !ctx.Done()) {
        core::Logf("读取备份包 {} 失败: {}", path, l.error());
      }
    }
    ctx.Cancel();
  });
}

// ---- Checking and starting ----

core::Result<std::shared_ptr<Engine::RestoreWork>> Engine::checkRestore(const RestoreRequest& req, bool confirmed) {
  // Preview and start share this check, so what the preview shows is what the run would do. The
  // confirmed flag only adds the comparison of the retyped target, which a preview cannot demand
  // because it is what tells the user what to type.
  auto work = std::make_shared<RestoreWork>();
  work->mode = req.Mode.empty() ? std::string(backup::kRestoreCopy) : req.Mode;
  if (work->mode != backup::kRestoreCopy && work->mode != backup::kRestoreReplace) {
    return core::Fail(core::Invalid("恢复方式只能是 copy（恢复为副本）或 replace（覆盖原处）"));
  }

  // The archive: a file inside the backup folder, of a kind restore knows.
  auto rel = files::ParseRel(req.Path);
  if (!rel) return core::Fail(core::Invalid(rel.error().Text()));
  if (rel->Empty()) return core::Fail(core::Invalid("缺少备份文件路径"));
  const files::Browser browser = files::NewWithData(DestRoot(), DataDir());
  auto path = browser.Path(*rel);
  if (!path) return core::Fail(core::Invalid(path.error().Text()));
  struct stat st {};
  // Directories, devices and other special files are refused along with missing ones.
  if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return core::Fail(core::Invalid(fmt::format("备份文件不存在：{}", req.Path)));
  }
  work->archive = *path;
  work->rel = req.Path;
  work->size = st.st_size;
  // This form comes from the file name alone. It is compared below with the kind taken from the
  // records or the request, and it can supply the database type.
  auto byName = backup::archiveFormOf(backup::baseName(*path));
  if (!byName) return core::Fail(core::Invalid("这不是可以恢复的备份文件（.tar.gz、.sql.gz、.archive.gz 或 .sqlite.gz）"));

  // What the archive holds: from the backup that made it, else from the request.
  std::string sourcePath;
  std::int64_t jobID = 0;
  // When the archive is on record, the recorded kind and name win and the request's Kind is not
  // looked at.
  if (auto item = db_->FindArchive(*path, jobID)) {
    work->kind = item->Kind;
    work->name = item->Name;
    if (jobID > 0) {
      if (auto job = db_->GetJob(jobID)) {
        work->jobID = job->ID;
        work->jobName = job->Name;
        work->jobServerID = job->ServerID;
        // Path and type come from the job as it is now, not as it was at backup time. If the
        // target has since been renamed or removed, both stay empty and the fallbacks below apply:
        // the site root for a folder, the file name or the request for a type.
        for (const auto& t : job->EffectiveTargets()) {
          if (t.Kind == item->Kind && t.Name == item->Name) {
            sourcePath = t.Path;
            work->dbType = t.DBType;
            if (work->kind == "database" && work->dbType.empty()) {
              // A panel host's databases are MySQL.
              if (auto server = db_->GetServer(job->ServerID); server && server->Kind != "generic") work->dbType = "mysql";
            }
          }
        }
      }
    }
  } else if (!item.error().Is(store::ErrNotFound)) {
    // Only "not found" may lead to trusting the request's Kind. Any other storage error stops
    // here, so that a recorded archive is not treated as an unknown one.
    return core::Fail(item.error());
  } else {
    if (req.Kind != "site" && req.Kind != "database") {
      return core::Fail(core::Invalid("备份记录里没有这个文件：请说明它是网站（site）还是数据库（database）"));
    }
    work->kind = req.Kind;
    work->name = backup::archiveObjectName(backup::baseName(*path));
  }
  if (work->kind != byName->Kind) {
    return core::Fail(core::Invalid(work->kind == "site" ? "网站备份应是 .tar.gz 文件" : "数据库备份不能是 .tar.gz 文件"));
  }
  if (work->kind == "database") {
    // The first non-empty source wins: the job's type, then the type the file name implies, then
    // the request's Engine. Normalising comes last, so the comparisons with "sqlite" and "mongodb"
    // later on see one spelling.
    std::string type =
        work->dbType.empty() ? (byName->DBType.empty() ? req.Engine : std::string(byName->DBType)) : work->dbType;
    if (type.empty()) return core::Fail(core::Invalid("请说明数据库类型（engine：mysql、mariadb、postgres、mongodb 或 sqlite）"));
    auto normal = backup::NormalizeDBType(type);
    if (!normal) return core::Fail(core::Invalid(normal.error().Text()));
    work->dbType = *normal;
  }

  // The server: the original one unless another is named; it must be
  // reachable over SSH.
  auto server = db_->GetServer(req.ServerID > 0 ? req.ServerID : work->jobServerID);
  if (!server) {
    if (server.error().Is(store::ErrNotFound)) {
      return core::Fail(core::Invalid(req.ServerID > 0 ? "目标服务器不存在" : "请选择要恢复到的服务器"));
    }
    return core::Fail(server.error());
  }
  auto creds = credentials(*server);
  if (!creds) return core::Fail(creds.error());
  // All restore steps are commands run on the server, so access to the panel's API alone is not
  // enough.
  if (!creds->HasSSH()) {
    return core::Fail(core::Invalid(fmt::format("服务器「{}」没有配置 SSH 登录，无法恢复到它", server->Name)));
  }
  work->server = std::move(*server);
  work->creds = std::move(*creds);
  // A caller that wants the names shown in the preview sends that preview's stamp back; without
  // one, a later start gets a new stamp and other names. The format is checked because the stamp
  // becomes part of remote paths and database names.
  if (req.Stamp.empty()) {
    work->stamp = backup::restoreStamp(now());
  } else if (backup::isRestoreStamp(req.Stamp)) {
    work->stamp = req.Stamp;
  } else {
    return core::Fail(core::Invalid(fmt::format("时间戳格式应为 20261218-101010：{}", core::Quote(req.Stamp))));
  }

  // The target.
  const std::string target(core::TrimSpace(req.Target));
  if (work->kind == "site") {
    // The order is the requested folder, the job's recorded path, then the site root plus the
    // name. With a root of "/srv/www" and the name "a.com" the last gives "/srv/www/a.com".
    std::string dir = target.empty() ? sourcePath : target;
    if (dir.empty()) {
      const std::string root = Settings().SiteRoot;
      dir = (root.empty() ? std::string(backup::kDefaultSiteRoot) : root) + "/" + work->name;
    }
    if (auto ok = backup::checkRestoreFolder(dir); !ok) return core::Fail(core::Invalid(ok.error().Text()));
    // The copy and aside suffixes are appended directly to this string, so it must not end in a
    // slash, or they would name something inside the folder instead of beside it.
    work->target = backup::cleanPath(dir);
  } else if (work->dbType == "sqlite") {
    std::string file = target.empty() ? sourcePath : target;
    if (!backup::isRemoteAbsolutePath(file)) {
      return core::Fail(core::Invalid("请填写 SQLite 数据库文件的绝对路径"));
    }
    work->target = backup::cleanPath(file);
    // The comparison is with the cleaned path, the same string the preview returns as Confirm, not
    // with the path as it was first typed.
    if (confirmed && work->mode == backup::kRestoreReplace && req.Confirm != work->target) {
      return core::Fail(core::Invalid(fmt::format("覆盖恢复需要再输入一遍文件路径 {} 确认", work->target)));
    }
  } else {
    std::string name = target;
    if (name.empty()) {
      // Without a requested name, a copy gets a name built from the source name and the stamp,
      // while a replacement goes to the original name. Both then pass the same name check as one
      // typed by the user.
      name = work->mode == backup::kRestoreCopy ? backup::restoreDatabaseName(work->name, work->stamp) : work->name;
    }
    if (auto ok = backup::checkDBName(name); !ok) return core::Fail(core::Invalid(ok.error().Text()));
    work->target = name;
    if (confirmed && work->mode == backup::kRestoreReplace && req.Confirm != name) {
      return core::Fail(core::Invalid(fmt::format("覆盖恢复需要再输入一遍数据库名 {} 确认", name)));
    }
  }
  return work;
}

// Optional texts are left out when empty, so a reader of the JSON must treat a missing key as
// "does not apply". The flags and the place of the restore are present in every answer.
core::OrderedJson RestorePreview::ToJson() const {
  core::OrderedJson j = core::OrderedJson::object();
  j["kind"] = Kind;
  j["name"] = Name;
  if (!DBType.empty()) j["dbType"] = DBType;
  j["mode"] = Mode;
  j["serverId"] = ServerID;
  j["serverName"] = ServerName;
  j["known"] = Known;
  if (!JobName.empty()) j["jobName"] = JobName;
  j["target"] = Target;
  j["into"] = Into;
  if (!Aside.empty()) j["aside"] = Aside;
  j["asRoot"] = AsRoot;
  j["sshUser"] = SSHUser;
  if (!Confirm.empty()) j["confirm"] = Confirm;
  j["summary"] = Summary;
  if (!OwnerNote.empty()) j["ownerNote"] = OwnerNote;
  j["stamp"] = Stamp;
  return j;
}

RestorePreview Engine::previewOf(const RestoreWork& work) const {
  RestorePreview p;
  p.Kind = work.kind;
  p.Name = work.name;
  p.DBType = work.dbType;
  p.Mode = work.mode;
  p.ServerID = work.server.ID;
  p.ServerName = work.server.Name;
  // True only when an existing job was found; an archive record alone, without its job, does not
  // set it.
  p.Known = work.jobID > 0;
  p.JobName = work.jobName;
  p.Target = work.target;
  // An empty login name stands for root. This is a forecast from the name, whereas restoreSite
  // asks the server for the real user id and acts on that.
  p.SSHUser = work.server.SSHUser.empty() ? "root" : work.server.SSHUser;
  p.AsRoot = p.SSHUser == "root";
  p.Stamp = work.stamp;
  const bool replace = work.mode == backup::kRestoreReplace;
  const std::string file = backup::baseName(work.archive);
  if (work.kind == "site") {
    if (replace) {
      p.Into = work.target;
      // For "/www/a.com" and the stamp 20261218-101010 this is
      // "/www/a.com.before-restore-20261218-101010", a sibling of the original folder.
      p.Aside = work.target + ".before-restore-" + work.stamp;
      p.Summary = fmt::format("先把服务器「{}」上的 {} 改名为 {}，再把「{}」解压到 {}；失败或中途停止时会自动改回原样，什么都不删除。",
                              p.ServerName, work.target, p.Aside, file, work.target);
    } else {
      p.Into = work.target + ".restore-" + work.stamp;
      p.Summary = fmt::format("把「{}」解压到服务器「{}」上的新目录 {}，现有的文件一个都不动。", file, p.ServerName,
                              p.Into);
    }
    if (!p.AsRoot) {
      p.OwnerNote = fmt::format("服务器用 {0} 登录：恢复出的文件都属于 {0}，不保留原来的属主（以 root 登录才会保留）。",
                                p.SSHUser);
    }
  } else if (work.dbType == "sqlite") {
    p.Into = replace ? work.target : backup::sqliteRestorePath(work.target, work.stamp);
    // Filled only in replace mode, with the exact string checkRestore later compares with the
    // request's Confirm.
    p.Confirm = replace ? work.target : std::string();
    p.Summary = replace ? fmt::format("先把服务器「{}」上的 {} 导出一份到备份目录（标记为 before-restore，不计入保留份数），再用「{}」覆盖它。",
                                      p.ServerName, work.target, file)
                        : fmt::format("把「{}」写成服务器「{}」上的新文件 {}，原文件不动。", file, p.ServerName, p.Into);
  } else {
    // Unlike a folder or an SQLite file, the database name needs no suffix here: checkRestore has
    // already put the stamp into a derived copy name.
    p.Into = work.target;
    p.Confirm = replace ? work.target : std::string();
    p.Summary = replace ? fmt::format("先把服务器「{}」上的数据库 {} 导出一份到备份目录（标记为 before-restore，不计入保留份数），再把「{}」导入进去，覆盖现有数据。",
                                      p.ServerName, work.target, file)
                        : fmt::format("把「{}」导入服务器「{}」上的新数据库 {}，现有的数据库都不受影响。", file,
                                      p.ServerName, work.target);
  }
  return p;
}

core::Result<RestorePreview> Engine::PreviewRestore(const RestoreRequest& req) {
  auto work = checkRestore(req, false);
  if (!work) return core::Fail(work.error());
  return previewOf(**work);
}

core::Result<std::int64_t> Engine::StartRestore(const RestoreRequest& req) {
  if (stopping_) return core::Fail(ErrStopping);
  // The request is checked again from the start, since the archive, the job or the server may have
  // changed after a preview.
  auto checked = checkRestore(req, true);
  if (!checked) return core::Fail(checked.error());
  std::shared_ptr<RestoreWork> work = std::move(*checked);

  store::RunStart start;
  start.Kind = store::kRunRestore;
  start.JobID = work->jobID;
  start.ServerID = work->server.ID;
  start.Trigger = "manual";
  start.Subject = work->rel;
  auto run = startSideRun(start, 0);
  if (!run) return core::Fail(run.error());
  // The task holds the checked work through a shared pointer, so it outlives this call, which
  // returns the run's id without waiting for the restore.
  spawn([this, runID = run->id, work, ctx = run->ctx] { restoreTask(runID, work, ctx); });
  broker_.Publish("run.started", RunEvent{run->id, work->jobID, ""}.ToJson());
  return run->id;
}

bool Engine::CancelRunByID(std::int64_t runID) {
  // The context is copied out under the lock and cancelled after it is released, so nothing that
  // reacts to the cancellation can block on the mutex held here.
  std::optional<core::Context> ctx;
  {
    std::lock_guard lock(mu_);
    // The search goes by the run id inside each entry, not by the map's key, so the caller needs
    // to know only the run id.
    for (const auto& [_, r] : running_) {
      if (r.runID == runID) ctx = r.ctx;
    }
  }
  // A run that has already ended, or never existed, gives false, and nothing is changed.
  if (!ctx) return false;
  ctx->Cancel();
  return true;
}

// ---- The task ----

void Engine::restoreTask(std::int64_t runID, std::shared_ptr<RestoreWork> work, core::Context ctx) {
  auto log = std::make_shared<DBLogger>(*db_, runID);
  const bool replace = work->mode == backup::kRestoreReplace;
  log->Info(fmt::format("开始恢复 {} 到服务器「{}」的 {}（{}）", work->rel, work->server.Name, work->target,
                        replace ? "覆盖原处" : "恢复为副本"));
  backup::Item item;
  item.Kind = work->kind;
  item.Name = work->name;
  live_.Add(runID, work->jobID, work->jobName.empty() ? work->name : work->jobName, {item});
  live_.SetKind(runID, store::kRunRestore, work->rel);

  // The result starts as a failure, so success is recorded only when one of the restore methods
  // really returned it.
  core::Result<std::string> outcome = core::Fail(core::Error("内部错误"));
  try {
    outcome = work->kind == "site" ? restoreSite(ctx, runID, *work, log) : restoreDatabase(ctx, runID, *work, log);
  } catch (const std::exception& e) {
    // An exception becomes an ordinary failure, so the bookkeeping below still runs. Without this
    // the run would stay unfinished and remain in the live view.
    outcome = core::Fail(core::Errorf("内部错误: {}", e.what()));
  }

  std::string status = store::kRunSuccess;
  std::string message;
  // The totals for the notification: success counts 1 and 0, failure 0 and 1, and a cancelled run
  // 0 and 0, since stopping is not a failure of the object.
  backup::Result result;
  if (outcome) {
    message = *outcome;
    result.Succeeded = 1;
    result.Bytes = work->size;
    log->Info("恢复完成: " + message);
  } else if (outcome.error().Is(core::ErrCanceled) || outcome.error().Is(core::ErrDeadlineExceeded)) {
    // A passed deadline is treated like a manual stop. Whether the application is shutting down
    // only changes the message.
    status = store::kRunCanceled;
    message = stopping_ ? "应用停止，恢复中断" : "已手动停止恢复";
    log->Warn("恢复已停止: " + message);
  } else {
    status = store::kRunFailed;
    message = outcome.error().Text();
    result.Failed = 1;
    result.Failures.push_back(fmt::format("{} {}: {}", work->kind, work->name, message));
    log->Error("恢复失败: " + message);
  }
  // The live view knows no cancelled state, so a stopped restore shows as failed there, but
  // without an error text. The stored item below does keep the message.
  live_.ItemDone(runID, item, status == store::kRunSuccess ? "ok" : "failed", status == store::kRunFailed ? message : "");
  // The run's one object: what was restored, from which archive.
  store::RunItem ri;
  ri.RunID = runID;
  ri.Kind = work->kind;
  ri.Name = work->name;
  ri.Status = status == store::kRunSuccess ? "ok" : "failed";
  ri.Bytes = status == store::kRunSuccess ? work->size : 0;
  ri.File = work->archive;
  ri.Error = status == store::kRunSuccess ? std::string() : message;
  (void)db_->AddRunItem(ri);

  (void)db_->FinishRun(runID, status, message, status == store::kRunSuccess ? work->size : 0, result.Succeeded,
                       result.Failed);
  // The outcome has been written before the run leaves the live view, and the finished event comes
  // later still, so a client that reacts to the event can read the final record.
  live_.Remove(runID);
  InvalidateUsage();
  store::Job job;
  job.ID = work->jobID;
  job.Name = work->jobName.empty() ? work->name : work->jobName;
  notify(runID, job, status, message, result, store::kRunRestore);
  broker_.Publish("run.finished", RunEvent{runID, work->jobID, status}.ToJson());
  forgetRun(-runID, runID);
  ctx.Cancel();
}

// Works in the order listing, connection, plan, free space, prepare, extract, count. Nothing
// changes on the server before the prepare step, so earlier failures simply return; failures
// during extraction or counting first call undo.
core::Result<std::string> Engine::restoreSite(const core::Context& ctx, std::int64_t runID, const RestoreWork& work,
                                              const std::shared_ptr<backup::Logger>& log) {
  backup::Item item;
  item.Kind = work.kind;
  item.Name = work.name;
  live_.ItemStarted(runID, item);
  live_.SetPhase(runID, "读取备份包", work.size);
  auto listed = siteListing(ctx, work.archive);
  if (!listed) {
    // A cancellation is returned as the context's own error, because restoreTask tells a stopped
    // run from a failed one by the kind of error.
    if (ctx.Done()) return core::Fail(ctx.ErrOrCanceled());
    return core::Fail(core::Wrap("备份包无法读取", listed.error()));
  }
  const store::ArchiveListing& listing = *listed;
  // Refused before the server is touched: in replace mode an empty archive would move the live
  // folder aside and put nothing in its place.
  if (listing.TopLevel == 0) return core::Fail(core::Error("备份包里没有任何文件"));
  log->Info(fmt::format("备份包含 {} 个文件，解压后约 {}{}", listing.Files, humanBytes(listing.Bytes),
                        listing.SingleDir ? "" : "（文件直接位于包的顶层）"));

  live_.SetPhase(runID, "连接服务器", work.size);
  auto leased = leaseFor(ctx, work.server, work.creds);
  if (!leased) return core::Fail(leased.error());
  Lease& lease = *leased;

  // The server is asked for the numeric id because that is what decides whether file owners can be
  // kept, whatever the login is called.
  auto uid = runForOutput(ctx, *lease, "id -u");
  if (!uid) return core::Fail(uid.error());
  const bool asRoot = *uid == "0";
  // The plan holds the shell commands for each step and the paths they work on, so preparation,
  // extraction, counting and rollback all agree on the same folders.
  auto plan = backup::siteRestorePlan(work.target, work.mode, work.stamp, listing.Strip, asRoot);
  if (!plan) return core::Fail(plan.error());
  if (asRoot) {
    log->Info("以 root 身份恢复：保留备份包里文件的属主和权限");
  } else {
    auto user = runForOutput(ctx, *lease, "id -un");
    log->Warn(fmt::format("以 {} 身份恢复：恢复出的文件都属于这个用户，不保留原来的属主",
                          user ? *user : std::string("当前")));
  }

  live_.SetPhase(runID, "检查磁盘空间", work.size);
  auto df = runForOutput(ctx, *lease, plan->Space);
  if (!df) return core::Fail(core::Wrap("查询目标磁盘空间失败", df.error()));
  auto free = backup::parseFreeSpace(*df);
  if (!free) return core::Fail(core::Wrap("查询目标磁盘空间失败", free.error()));
  // Every file takes at least part of a block beyond its bytes.
  const std::int64_t need = listing.Bytes + listing.Files * 4096;
  if (*free < need) {
    return core::Fail(core::Errorf("目标磁盘空间不足：解压需要约 {}，可用 {}", humanBytes(need), humanBytes(*free)));
  }

  live_.SetPhase(runID, "准备目录", work.size);
  auto prepared = runForOutput(ctx, *lease, plan->Prepare);
  if (!prepared) return core::Fail(core::Wrap("准备目标目录失败", prepared.error()));
  bool moved = false;
  // Only the replace command reports whether there was a folder to move. If there was none, moved
  // stays false and a rollback has nothing to put back.
  if (work.mode == backup::kRestoreReplace) {
    auto said = backup::parsePrepared(*prepared);
    if (!said) return core::Fail(core::Wrap("准备目标目录失败", said.error()));
    moved = *said;
  }
  if (moved) log->Info(fmt::format("已把现有目录 {} 改名为 {}", plan->Dir, plan->Aside));

  auto undo = [&](std::string_view why) {
    // The run's own context may be the very thing that was cancelled and would stop the rollback
    // command at once, hence a fresh one with its own limit.
    const core::Context rollback = core::Context::Background().WithTimeout(kRollbackLimit);
    auto r = runForOutput(rollback, *lease, backup::siteRollbackCommand(*plan, moved));
    if (!r) {
      // The one case that needs a person: the log names the unfinished folder and, if one was
      // moved, where the original now is.
      log->Error(fmt::format("{}，回滚失败（{}）：请登录服务器检查 {}{}", why, r.error().Text(), plan->Into,
                             moved ? fmt::format("，原目录在 {}", plan->Aside) : std::string()));
    } else if (moved) {
      log->Warn(fmt::format("{}，已把原目录 {} 改回 {}", why, plan->Aside, plan->Dir));
    } else {
      log->Warn(fmt::format("{}，已清理解压了一半的 {}", why, plan->Into));
    }
  };

  live_.SetPhase(runID, "上传并解压", work.size);
  // The archive is streamed into the extract command and is not stored on the server first, which
  // is why the space check counts only the unpacked files.
  bt::UploadResult up = uploadArchive(ctx, *lease, runID, item, plan->Extract, "", work.archive, nullptr);
  if (!up.status) {
    // The rollback comes before the return because the lease, and with it the connection, ends
    // with this method.
    undo(ctx.Done() ? "恢复被停止" : "解压失败");
    if (ctx.Done()) return core::Fail(ctx.ErrOrCanceled());
    return core::Fail(up.status.error());
  }

  // A restore that reports success has every file in place.
  live_.SetPhase(runID, "核对文件", work.size);
  // Counts regular files only, to match the listing. The folder holds nothing older, since a copy
  // uses a new name and a replacement has moved the previous folder away.
  auto count = runForOutput(ctx, *lease, "find " + bt::ShellQuote(plan->Into) + " -type f | wc -l");
  auto files = count ? core::ParseInt(*count) : std::nullopt;
  // A count that failed or is not a number is treated like a wrong one: a restore that cannot be
  // verified is rolled back.
  if (!files || *files != listing.Files) {
    undo("核对失败");
    if (ctx.Done()) return core::Fail(ctx.ErrOrCanceled());
    if (!count) return core::Fail(core::Wrap("核对恢复结果失败", count.error()));
    return core::Fail(core::Errorf("恢复后的文件数（{}）与备份包（{}）不一致", count ? *count : "?", listing.Files));
  }
  // The previous folder is kept after a success as well, and the message tells the user where it
  // is.
  if (moved) {
    return fmt::format("已恢复 {} 个文件（{}）到 {}；原目录已改名为 {}", listing.Files, humanBytes(listing.Bytes),
                       plan->Into, plan->Aside);
  }
  return fmt::format("已恢复 {} 个文件（{}）到 {}", listing.Files, humanBytes(listing.Bytes), plan->Into);
}

// There is no rollback here, unlike for a site. In replace mode the way back is the dump taken
// first; in copy mode the existing databases are not the import's target, and a partly filled new
// one is left in place.
core::Result<std::string> Engine::restoreDatabase(const core::Context& ctx, std::int64_t runID,
                                                  const RestoreWork& work,
                                                  const std::shared_ptr<backup::Logger>& log) {
  backup::Item item;
  item.Kind = work.kind;
  item.Name = work.name;
  item.DBType = work.dbType;
  live_.ItemStarted(runID, item);
  live_.SetPhase(runID, "连接服务器", work.size);
  auto leased = leaseFor(ctx, work.server, work.creds);
  if (!leased) return core::Fail(leased.error());
  Lease& lease = *leased;
  const store::Server& server = work.server;
  const std::string password = dbPassword(ctx, *lease, server, work.creds, work.dbType);

  const bool replace = work.mode == backup::kRestoreReplace;
  if (replace) {
    // The live database first goes into the backup folder, beside the
    // archive being restored, kept apart from retention's count.
    live_.SetPhase(runID, "导出当前数据库", 0);
    backup::Item live = item;
    // An SQLite database is found by its path and named after its file; the others are found by
    // name and need no path.
    live.Name = work.dbType == "sqlite" ? backup::baseName(work.target) : work.target;
    live.Path = work.dbType == "sqlite" ? work.target : std::string();
    const store::Settings settings = Settings();
    auto src = sshSource(ctx, lease, server, work.creds, settings, {}, log);
    const std::string folder = backup::parentDir(work.archive);
    const std::string name = backup::beforeRestoreName(backup::archiveName(live.Name, "database", work.dbType, now()));
    backup::SavedArchive saved =
        backup::SaveArchive(folder, name, "database", [&](core::Writer& w) -> core::Status {
          backup::SourceResult r = src->BackupItem(ctx, live, w);
          return r.status;
        });
    // The import must not start without a finished dump, as it would overwrite the only copy of
    // the current data. Up to here the live database has only been read.
    if (!saved.status) {
      if (ctx.Done()) return core::Fail(ctx.ErrOrCanceled());
      return core::Fail(core::Wrap("恢复前导出当前数据库失败，没有做任何改动", saved.status.error()));
    }
    log->Info(fmt::format("已先把当前数据库导出为 {}（{}，恢复前的副本，不计入保留份数）", backup::baseName(saved.Path),
                          humanBytes(saved.Bytes)));
  } else if (work.dbType != "sqlite" && work.dbType != "mongodb") {
    live_.SetPhase(runID, "创建数据库", 0);
    auto create = backup::createDatabaseCommand(work.dbType, work.target, password, std::nullopt);
    if (!create) return core::Fail(create.error());
    // An empty command means this type has nothing to run beforehand.
    if (!create->Command.empty()) {
      if (auto r = runForOutput(ctx, *lease, create->Command, create->Head); !r) {
        return core::Fail(core::Wrap(fmt::format("创建数据库 {} 失败", work.target), r.error()));
      }
      log->Info(fmt::format("已创建新数据库 {}", work.target));
    }
  }

  // A MySQL 8 dump names collations MariaDB does not have.
  const bool rewrite = backup::isMySQLType(work.dbType) && runsMariaDB(ctx, *lease);
  // Builds the same stamped file path the preview showed for an SQLite copy; otherwise the target
  // is used unchanged.
  const std::string targetPath =
      work.dbType == "sqlite" && !replace ? backup::sqliteRestorePath(work.target, work.stamp) : work.target;
  auto import = backup::importCommand(work.dbType, work.name, work.target, targetPath, password, rewrite, std::nullopt);
  if (!import) return core::Fail(import.error());

  live_.SetPhase(runID, "上传并导入", work.size);
  backup::DumpScanner scanner;
  // The scanner looks for SQL text such as table definitions and an end marker, which MongoDB and
  // SQLite archives are not read for.
  const bool scan = work.dbType != "mongodb" && work.dbType != "sqlite";
  bt::UploadResult up =
      uploadArchive(ctx, *lease, runID, item, import->Command, import->Head, work.archive, scan ? &scanner : nullptr);
  if (!up.status) {
    if (ctx.Done()) {
      log->Warn(replace ? "导入被停止：数据库可能只导入了一部分，恢复前的副本在备份目录里"
                        : fmt::format("导入被停止：新数据库 {} 可能只导入了一部分", work.target));
      return core::Fail(ctx.ErrOrCanceled());
    }
    if (replace) log->Warn("导入失败：数据库可能只导入了一部分，可用备份目录里标有 before-restore 的副本恢复");
    // The returned error prefers the client's own line, so the upload's status would be lost if it
    // were not logged here.
    if (!up.StderrTail.empty()) log->Error(fmt::format("导入失败（{}）", up.status.error().Text()));
    return core::Fail(importFailure(up));
  }
  if (scan) {
    // A damaged archive can still end in a client that exited 0 when the
    // shell's pipeline hides gzip's complaint: the copy read here tells.
    if (auto whole = scanner.Finish(); !whole) {
      return core::Fail(core::Wrap("备份包损坏，导入的数据不完整", whole.error()));
    }
  }
  // A missing end marker is only a warning: the archive unpacked completely and its contents are
  // imported, but the dump itself may have been cut short when it was made.
  if (scan && !scanner.EndsWithMarker(work.dbType)) {
    log->Warn("这份备份没有导出程序的结束标记，可能在导出时被截断：已导入其中的全部内容，请核对数据");
  }
  if (rewrite && scanner.Collations0900() > 0) {
    log->Info(fmt::format("目标是 MariaDB：已把 {} 处 MySQL 8 的 utf8mb4_0900_* 排序规则改写为 utf8mb4_unicode_ci",
                          scanner.Collations0900()));
  }

  // What arrived, counted on the server.
  if (work.dbType == "mongodb" || work.dbType == "sqlite") {
    return fmt::format("已恢复到 {}", targetPath);
  }
  live_.SetPhase(runID, "核对数据", work.size);
  auto counted = countTables(ctx, *lease, work.dbType, work.target, password);
  if (!counted) return core::Fail(core::Wrap("统计导入结果失败", counted.error()));
  // Fewer tables than the dump creates means something is missing, but more is accepted, because a
  // replaced database may hold tables the dump does not know. With 12 in the dump, 11 fails and 14
  // passes. Rows are reported but not compared.
  if (counted->Tables < scanner.CreateTables()) {
    return core::Fail(core::Errorf("导入后只有 {} 张表，备份里有 {} 张", counted->Tables, scanner.CreateTables()));
  }
  return fmt::format("已恢复到数据库 {}：{} 张表，{} 行", work.target, counted->Tables, counted->Rows);
}

}  // namespace pelora::engine
