// Restore drills: the newest archive of each object of a job put back on a
// scratch place of the drill server and checked there, then removed.
//
// A database dump is imported into a new database "pelora_drill_<object>_<time>";
// its tables are counted (there must be as many as the dump's CREATE TABLE
// statements) and their rows, and the database is dropped whatever happened.
// A site archive is extracted into a scratch folder under the drill user's
// home; its files and bytes must match the archive's listing. A drill that
// fails is a failed run of kind "drill", alerted like a failed backup.
#include <filesystem>

#include "backup/dumpscan.h"
#include "backup/names.h"
#include "backup/restore.h"
#include "backup/retention.h"
#include "core/strings.h"
#include "engine/engine.h"
#include "engine/remote.h"

namespace pelora::engine {

namespace {

// Bounds the context used to remove scratch data. That context starts from Background rather than
// the run's, so removal is still attempted after a drill was cancelled.
constexpr auto kCleanupLimit = std::chrono::seconds(120);
// In seconds, 604800, like the times dueDrills compares it with.
constexpr std::int64_t kWeek = 7 * 24 * 3600;

// A database's type as a drill treats it (a panel host's databases are
// MySQL), and whether a drill can load it.
std::string drillType(const backup::Item& item) { return item.DBType.empty() ? std::string("mysql") : item.DBType; }
// Anything that is not a database passes. An empty DBType counts as mysql here, so it passes as
// well; a database of another type is recorded as skipped, not failed.
bool isDrillable(const backup::Item& item) {
  if (item.Kind != backup::kKindDatabase) return true;
  const std::string type = drillType(item);
  return backup::isMySQLType(type) || type == "postgres";
}

// The newest archive in an object's folder (retention's and restore's own
// files aside); empty when there is none.
std::string newestArchive(const std::string& folder) {
  // With an error code, a folder that is missing or unreadable gives an end iterator instead of an
  // exception, so the loop does not run and the result is empty.
  std::error_code ec;
  std::string best;
  std::filesystem::file_time_type bestTime{};
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file(ec) || name.starts_with(backup::kPartialPrefix) || backup::isBeforeRestoreName(name)) {
      continue;
    }
    auto t = entry.last_write_time(ec);
    if (ec) continue;
    // Equal times are settled by the greater path, so the choice does not depend on directory
    // order: of a-0900.gz and a-1000.gz with the same time, a-1000.gz wins.
    if (best.empty() || t > bestTime || (t == bestTime && entry.path().string() > best)) {
      best = entry.path().string();
      bestTime = t;
    }
  }
  return best;
}

}  // namespace

// Checks the job, registers the run and returns its id without waiting for the drill. An error
// from here means no run was started; later failures show in the run's own status.
core::Result<std::int64_t> Engine::TriggerDrill(std::int64_t jobID, std::string_view trigger) {
  if (stopping_) return core::Fail(ErrStopping);
  auto job = db_->GetJob(jobID);
  if (!job) return core::Fail(job.error());
  if (job->DrillServerID <= 0) return core::Fail(core::Invalid("这个任务没有设置演练服务器"));

  store::RunStart start;
  start.Kind = store::kRunDrill;
  start.JobID = jobID;
  start.ServerID = job->DrillServerID;
  start.Trigger = std::string(trigger);
  auto run = startSideRun(start, jobID);
  if (!run) return core::Fail(run.error());
  (void)db_->MarkDrillStarted(jobID, now());
  // The task owns its copy of the job and the run's id, since this function returns while it
  // works. The job is moved from here on, so the code below uses jobID.
  spawn([this, runID = run->id, job = std::move(*job), ctx = run->ctx]() mutable {
    drillTask(runID, std::move(job), ctx);
  });
  broker_.Publish("run.started", RunEvent{run->id, jobID, ""}.ToJson());
  return run->id;
}

// Starts what is due at t, in Unix seconds. A job that fails to start is passed over without
// stopping the others; TriggerDrill returns before marking the drill as started, so that attempt
// does not count.
void Engine::dueDrills(std::int64_t t) {
  auto jobs = db_->ListJobs();
  if (!jobs) return;
  for (const store::Job& job : *jobs) {
    if (!job.Enabled || job.DrillServerID <= 0 || job.DrillEvery != "week") continue;
    // The first drill waits for a first backup to drill.
    if (!job.LastRunAt) continue;
    // A last drill at 1000000 makes the next one due from 1604800. A job that was never drilled
    // has no LastDrillAt and is due at once.
    if (job.LastDrillAt && t - *job.LastDrillAt < kWeek) continue;
    (void)TriggerDrill(job.ID, "schedule");
  }
}

// Runs the drill, turns its outcome into one status and message, then stores and announces them.
// Whatever drillJob does, control reaches that closing part, so the run does not stay open.
void Engine::drillTask(std::int64_t runID, store::Job job, core::Context ctx) {
  auto log = std::make_shared<DBLogger>(*db_, runID);
  log->Info(fmt::format("任务「{}」开始恢复演练", job.Name));
  const std::vector<backup::Item> items = itemsOf(job);
  live_.Add(runID, job.ID, job.Name, items);
  live_.SetKind(runID, store::kRunDrill);

  backup::Result result;
  std::string fatal;
  // An exception becomes a fatal message, so the run is still finished, notified and removed from
  // the live list.
  try {
    fatal = drillJob(ctx, runID, job, items, *log, result);
  } catch (const std::exception& e) {
    fatal = fmt::format("内部错误: {}", e.what());
  }

  std::string status, message;
  // Cancellation is tested first because it also leaves errors or a partial result behind, which
  // would otherwise be reported as a failed or even a successful drill.
  if (ctx.Done()) {
    status = store::kRunCanceled;
    message = stopping_ ? "应用停止，演练中断" : "已手动停止演练";
    log->Warn("演练已停止: " + message);
  } else if (!fatal.empty()) {
    status = store::kRunFailed;
    message = fatal;
    // One failed object fails the run: 3 passed and 1 failed gives a failed run whose message
    // carries the counts and the first failure.
    log->Error("演练失败: " + message);
  } else if (result.Failed > 0) {
    status = store::kRunFailed;
    message = fmt::format("演练通过 {} 项，失败 {} 项；{}", result.Succeeded, result.Failed, result.Failures.front());
    log->Error("演练失败: " + message);
  } else if (result.Succeeded == 0) {
    status = store::kRunFailed;
    message = "没有可以演练的备份";
    log->Error("演练失败: " + message);
  } else {
    status = store::kRunSuccess;
    message = fmt::format("演练通过 {} 项{}", result.Succeeded,
                          result.Skipped > 0 ? fmt::format("，跳过 {} 项", result.Skipped) : std::string());
    log->Info("演练完成: " + message);
  }
  (void)db_->FinishRun(runID, status, message, result.Bytes, result.Succeeded, result.Failed);
  live_.Remove(runID);
  notify(runID, job, status, message, result, store::kRunDrill);
  broker_.Publish("run.finished", RunEvent{runID, job.ID, status}.ToJson());
  broker_.Publish("jobs.changed");
  forgetRun(-runID, runID);
  ctx.Cancel();
}

// Returns text only for a problem that stops the whole drill, such as a missing server or login.
// Failures of single objects are gathered in result and the loop goes on, so an empty return does
// not mean that all passed.
std::string Engine::drillJob(const core::Context& ctx, std::int64_t runID, const store::Job& job,
                             const std::vector<backup::Item>& items, backup::Logger& log, backup::Result& result) {
  auto owner = db_->GetServer(job.ServerID);
  if (!owner) return fmt::format("任务的服务器不存在（{}）", owner.error().Text());
  auto server = db_->GetServer(job.DrillServerID);
  if (!server) return fmt::format("演练服务器不存在（{}）", server.error().Text());
  auto creds = credentials(*server);
  if (!creds) return creds.error().Text();
  if (!creds->HasSSH()) {
    return fmt::format("演练服务器「{}」没有配置 SSH 登录", server->Name);
  }

  // Built from the server the job backs up, not the drill server, because the archives are looked
  // up by where the backups came from.
  const backup::Options layout = archiveLayout(job, *owner);

  auto leased = leaseFor(ctx, *server, *creds);
  if (!leased) return fmt::format("连接演练服务器失败: {}", leased.error().Text());
  Lease& lease = *leased;
  log.Info(fmt::format("在服务器「{}」上演练", server->Name));

  // Read once for every object: a panel host's databases are all MySQL.
  const std::string password = dbPassword(ctx, *lease, *server, *creds, "mysql");
  // One stamp serves the whole run; the scratch places of its objects are told apart by the
  // database name or, for sites, the item's index.
  const std::string stamp = backup::restoreStamp(now());

  for (const backup::Item& item : items) {
    if (ctx.Done()) break;
    const auto began = std::chrono::steady_clock::now();
    store::Drill d;
    d.JobID = job.ID;
    d.Kind = item.Kind;
    d.Name = item.Name;
    d.RunID = runID;
    d.At = now();
    store::RunItem ri;
    ri.RunID = runID;
    ri.Kind = item.Kind;
    ri.Name = item.Name;
    ri.Position = item.Index;

    if (!isDrillable(item)) {
      live_.ItemDone(runID, item, "skipped", "");
      ri.Status = "skipped";
      ri.Error = fmt::format("{} 暂不支持演练", backup::DBTypeLabel(drillType(item)));
      log.Warn(fmt::format("{} {}: {}", item.Kind, item.Name, ri.Error));
      (void)db_->AddRunItem(ri);
      result.Skipped++;
      continue;
    }
    live_.ItemStarted(runID, item);
    auto folder = backup::objectFolder(layout, item);
    const std::string archive = folder ? newestArchive(*folder) : std::string();
    // Stays in place when the folder cannot be worked out or holds no archive, so an object
    // without a backup counts as failed, not skipped.
    core::Result<std::string> outcome = core::Fail(core::Error("没有找到这个对象的备份"));
    if (!archive.empty()) {
      ri.File = archive;
      log.Info(fmt::format("{} {}: 演练 {}", item.Kind, item.Name, backup::baseName(archive)));
      outcome = item.Kind == backup::kKindSite
                    ? drillSite(ctx, runID, item, archive, stamp, *lease, d)
                    : drillDatabase(ctx, runID, item, drillType(item), archive, stamp, password, *lease, d);
    }
    // An object interrupted by cancellation is neither counted nor saved, since its error would
    // say nothing about the backup.
    if (ctx.Done()) break;
    ri.Duration = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    if (outcome) {
      d.Status = "ok";
      d.Message = *outcome;
      ri.Status = "ok";
      result.Succeeded++;
      log.Info(fmt::format("{} {}: 演练通过，{}", item.Kind, item.Name, *outcome));
      live_.ItemDone(runID, item, "ok", "");
    } else {
      d.Status = "failed";
      d.Message = outcome.error().Text();
      ri.Status = "failed";
      ri.Error = d.Message;
      result.Failed++;
      result.Failures.push_back(fmt::format("{} {}: {}", item.Kind, item.Name, d.Message));
      log.Error(fmt::format("{} {}: 演练失败: {}", item.Kind, item.Name, d.Message));
      live_.ItemDone(runID, item, "failed", d.Message);
    }
    // Filled in through d by the drill functions, also when the comparison afterwards failed; 0
    // when the drill ended before anything was measured.
    ri.Bytes = d.Bytes;
    (void)db_->AddRunItem(ri);
    (void)db_->SaveDrill(d);
  }
  return {};
}

// Compares what the drill server really holds after extraction with the listing read from the
// archive beforehand. Returns a summary for the log, or the reason for failure.
core::Result<std::string> Engine::drillSite(const core::Context& ctx, std::int64_t runID, const backup::Item& item,
                                            const std::string& archive, const std::string& stamp, bt::SSH& conn,
                                            store::Drill& d) {
  auto listed = siteListing(ctx, archive);
  if (!listed) return core::Fail(core::Wrap("备份包无法读取", listed.error()));
  const store::ArchiveListing& listing = *listed;
  // printf without a newline gives the home path exactly, ready for building the scratch paths.
  auto home = runForOutput(ctx, conn, "printf '%s' \"$HOME\"");
  if (!home) return core::Fail(home.error());
  auto plan = backup::siteDrillPlan(*home, stamp, item.Index, listing.Strip);
  if (!plan) return core::Fail(plan.error());

  bt::UploadResult up = uploadArchive(ctx, conn, runID, item, plan->Extract, "", archive, nullptr);
  // The empty error is a placeholder: it remains only when the upload failed, and that error is
  // returned first below.
  core::Result<std::pair<std::int64_t, std::int64_t>> counted = core::Fail(core::Error(""));
  if (up.status) {
    auto out = runForOutput(ctx, conn, plan->Count);
    counted = out ? backup::parseDrillCount(*out) : core::Fail(out.error());
  }
  // The scratch folder goes whatever happened.
  const core::Context cleanup = core::Context::Background().WithTimeout(kCleanupLimit);
  (void)runForOutput(cleanup, conn, plan->Remove);
  // Both errors are looked at only now, so that neither can return before the scratch folder's
  // removal has been tried.
  if (!up.status) return core::Fail(core::Wrap("解压失败", up.status.error()));
  if (!counted) return core::Fail(counted.error());
  d.Files = counted->first;
  d.Bytes = counted->second;
  // Both numbers must match: 119 files against 120 listed fails, and so does a full count with
  // fewer bytes, as a truncated file would give.
  if (counted->first != listing.Files || counted->second != listing.Bytes) {
    return core::Fail(core::Errorf("解压出 {} 个文件、{} 字节，备份包里是 {} 个文件、{} 字节", counted->first,
                                   counted->second, listing.Files, listing.Bytes));
  }
  return fmt::format("{} 个文件，{} 字节", d.Files, d.Bytes);
}

core::Result<std::string> Engine::drillDatabase(const core::Context& ctx, std::int64_t runID, const backup::Item& item,
                                                const std::string& type, const std::string& archive,
                                                const std::string& stamp, const std::string& password, bt::SSH& conn,
                                                store::Drill& d) {
  const std::string scratch = backup::drillDatabaseName(item.Name, stamp);
  auto create = backup::createDatabaseCommand(type, scratch, password, std::nullopt);
  if (!create) return core::Fail(create.error());
  if (auto r = runForOutput(ctx, conn, create->Command, create->Head); !r) {
    return core::Fail(core::Wrap(fmt::format("创建演练数据库 {} 失败", scratch), r.error()));
  }
  // The server is asked only for MySQL types; for postgres the test stops at the first half and
  // rewrite is false.
  const bool rewrite = backup::isMySQLType(type) && runsMariaDB(ctx, conn);

  // The checks sit in a lambda so that each early return inside it still leads to the drop below.
  auto outcome = [&]() -> core::Result<std::string> {
    auto import = backup::importCommand(type, item.Name, scratch, "", password, rewrite, std::nullopt);
    if (!import) return core::Fail(import.error());
    backup::DumpScanner scanner;
    bt::UploadResult up = uploadArchive(ctx, conn, runID, item, import->Command, import->Head, archive, &scanner);
    if (!up.status) {
      // A cancelled upload also ends with a bad status; reporting the cancellation keeps it from
      // being taken for an import error.
      if (ctx.Done()) return core::Fail(ctx.ErrOrCanceled());
      return core::Fail(importFailure(up));
    }
    // An import can succeed on a dump cut off between two statements, so the client's success is
    // not enough: the scan must finish properly and the end marker must be there.
    if (auto whole = scanner.Finish(); !whole) return core::Fail(core::Wrap("备份包不完整", whole.error()));
    if (!scanner.EndsWithMarker(type)) {
      return core::Fail(core::Errorf("导出不完整：没有结束标记（{}）", backup::dumpEndMarker(type)));
    }
    d.Bytes = scanner.Bytes();
    auto counted = countTables(ctx, conn, type, scratch, password);
    if (!counted) return core::Fail(core::Wrap("统计演练数据库失败", counted.error()));
    d.Tables = counted->Tables;
    d.Rows = counted->Rows;
    // A dump with 12 CREATE TABLE statements that leaves 11 tables fails. Rows are only reported,
    // as there is no expected number to compare them with.
    if (d.Tables != scanner.CreateTables()) {
      return core::Fail(core::Errorf("导入后有 {} 张表，备份里有 {} 条 CREATE TABLE", d.Tables,
                                     scanner.CreateTables()));
    }
    return fmt::format("{} 张表，{} 行", d.Tables, d.Rows);
  }();

  // The scratch database goes whatever happened.
  const core::Context cleanup = core::Context::Background().WithTimeout(kCleanupLimit);
  auto drop = backup::dropDatabaseCommand(type, scratch, password, std::nullopt);
  if (!drop) return core::Fail(drop.error());
  if (auto r = runForOutput(cleanup, conn, drop->Command, drop->Head); !r) {
    const std::string why = fmt::format("删除演练数据库 {} 失败: {}", scratch, r.error().Text());
    // Both reasons are kept, so the failed removal does not hide why the drill itself failed.
    if (!outcome) return core::Fail(core::Error(outcome.error().Text() + "；" + why));
    // A drill that passed its checks still fails here, which makes the leftover database known by
    // name.
    return core::Fail(core::Error(why));
  }
  return outcome;
}

}  // namespace pelora::engine
