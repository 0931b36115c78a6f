// Runs of jobs: starting and stopping them, carrying a job out through the
// run pipeline, live progress and the global transfer slots.
#include <algorithm>
#include <exception>
#include <filesystem>

#include "backup/names.h"
#include "backup/sources.h"
#include "core/log.h"
#include "core/timefmt.h"
#include "engine/engine.h"
#include "engine/remote.h"

namespace pelora::engine {

namespace {

// The outcome of a run from the pipeline's result.
struct Outcome {
  std::string status;
  std::string message;
};

Outcome judge(const backup::Result& r, bool stopping) {
  if (!r.status) {
    const core::Error& err = r.status.error();
    // A passed deadline counts as a stop, just like a cancellation. The stopping flag changes only
    // the message, not the status.
    if (err.Is(core::ErrCanceled) || err.Is(core::ErrDeadlineExceeded)) {
      if (stopping) return {store::kRunCanceled, "应用停止，任务中断"};
      return {store::kRunCanceled,
              fmt::format("已手动停止：成功 {} 项，失败 {} 项，未执行 {} 项", r.Succeeded, r.Failed, r.Skipped)};
    }
    return {store::kRunFailed, err.Text()};
  }
  if (r.Failed == 0) return {store::kRunSuccess, fmt::format("成功 {} 项", r.Succeeded)};
  std::string msg = fmt::format("成功 {} 项，失败 {} 项", r.Succeeded, r.Failed);
  // Only the first failure's text is added, which keeps the message short when many items fail.
  if (!r.Failures.empty()) msg += "；" + r.Failures.front();
  return {store::kRunPartial, msg};
}

// Wraps an error that came up before the pipeline ran, so that the early exits of runJob and the
// exceptions caught in runTask pass through judge like any other result.
backup::Result failed(core::Error e) {
  backup::Result r;
  r.status = core::Fail(std::move(e));
  return r;
}

}  // namespace

void DBLogger::append(std::string_view level, const std::string& line) {
  // Items of one run can be backed up in parallel and share this logger, so the lines are appended
  // one at a time.
  std::lock_guard lock(mu_);
  (void)db_.AppendLog(runID_, level, line);
}

// ---- Starting and stopping ----

core::Result<std::int64_t> Engine::TriggerRun(std::int64_t jobID, std::string_view trigger) {
  if (stopping_) return core::Fail(ErrStopping);
  auto job = db_->GetJob(jobID);
  if (!job) return core::Fail(job.error());

  std::int64_t runID = 0;
  std::optional<core::Context> runCtx;
  {
    // Checking and recording under one lock: two triggers of one job give
    // one run and one ErrAlreadyRunning.
    std::lock_guard lock(mu_);
    if (running_.contains(jobID)) return core::Fail(ErrAlreadyRunning);
    auto id = db_->StartRun(jobID, trigger);
    if (!id) return core::Fail(id.error());
    runID = *id;
    runCtx = ctx_.Child();
    // The entry goes in before the task is spawned, so that forgetRun finds it even when the run
    // ends at once. Until it is removed, further triggers of this job are refused.
    running_.emplace(jobID, RunningJob{runID, job->ServerID, *runCtx});
    activeRuns_ = running_.size();
  }
  // Spawned after the lock is given up, since the task takes mu_ itself. The job is moved away
  // here, so nothing below may read it.
  spawn([this, runID, job = std::move(*job), ctx = *runCtx]() mutable { runTask(runID, std::move(job), ctx); });
  broker_.Publish("run.started", RunEvent{runID, jobID, ""}.ToJson());
  return runID;
}

core::Result<Engine::StartedRun> Engine::startSideRun(const store::RunStart& start, std::int64_t drillOf) {
  std::lock_guard lock(mu_);
  // Only one drill per job at a time. Drills sit under negated run ids, so the job id cannot be
  // looked up as a key and the entries are searched. With drillOf zero or less the check is
  // skipped.
  if (drillOf > 0) {
    for (const auto& [key, r] : running_) {
      if (key < 0 && r.drillOf == drillOf) return core::Fail(core::Conflict("这个任务的恢复演练正在进行"));
    }
  }
  auto id = db_->StartRun(start);
  if (!id) return core::Fail(id.error());
  StartedRun started{*id, ctx_.Child()};
  // Restores and drills are not runs of their job (a backup of it may run
  // meanwhile), so they are kept under their run id, negated, apart from the
  // job ids.
  running_.emplace(-*id, RunningJob{*id, start.ServerID, started.ctx, drillOf});
  activeRuns_ = running_.size();
  return started;
}

// The key is the job id for a backup and the negated run id for a restore or drill. The run id is
// compared too, so that a late call cannot remove the entry of a newer run of the same job.
void Engine::forgetRun(std::int64_t key, std::int64_t runID) {
  std::lock_guard lock(mu_);
  auto it = running_.find(key);
  if (it != running_.end() && it->second.runID == runID) running_.erase(it);
  activeRuns_ = running_.size();
  if (running_.empty()) runsEnded_.notify_all();
}

// Asks the job's backup to stop and does not wait for it. The entry stays in running_ until the
// task has wound down, so true means that a run was found, not that it has ended.
bool Engine::CancelRun(std::int64_t jobID) {
  std::optional<core::Context> ctx;
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(jobID);
    if (it == running_.end()) return false;
    ctx = it->second.ctx;
  }
  ctx->Cancel();
  return true;
}

std::set<std::int64_t> Engine::RunningJobs() {
  std::lock_guard lock(mu_);
  std::set<std::int64_t> ids;
  // Negative keys are restores and drills, which do not make their job count as running.
  for (const auto& [id, _] : running_) {
    if (id > 0) ids.insert(id);
  }
  return ids;
}

// ---- The run task ----

void Engine::runTask(std::int64_t runID, store::Job job, core::Context runCtx) {
  auto log = std::make_shared<DBLogger>(*db_, runID);
  log->Info(fmt::format("任务「{}」开始执行", job.Name));

  backup::Result result;
  // An exception becomes a failed result, so the steps below still run: without them the run would
  // stay recorded as started and its job would be refused from then on.
  try {
    result = runJob(runCtx, runID, job, log);
  } catch (const std::exception& e) {
    log->Error(fmt::format("任务内部错误: {}", e.what()));
    result = failed(core::Errorf("内部错误: {}", e.what()));
  } catch (...) {
    log->Error("任务内部错误: 未知异常");
    result = failed(core::Error("内部错误: 未知异常"));
  }

  const Outcome out = judge(result, stopping_.load());
  if (out.status == store::kRunPartial) {
    log->Warn("任务部分完成: " + out.message);
  } else if (out.status == store::kRunCanceled) {
    log->Warn("任务已停止: " + out.message);
  } else if (out.status == store::kRunFailed) {
    log->Error("任务失败: " + out.message);
  } else {
    log->Info("任务完成: " + out.message);
  }

  (void)db_->FinishRun(runID, out.status, out.message, result.Bytes, result.Succeeded, result.Failed);
  (void)db_->MarkJobRan(job.ID, now(), out.status);
  live_.Remove(runID);
  InvalidateUsage();
  notify(runID, job, out.status, out.message, result);
  broker_.Publish("run.finished", RunEvent{runID, job.ID, out.status}.ToJson());

  // Must come after FinishRun and MarkJobRan. The scheduler compares the job's last run time with
  // its slot, so a job released earlier could be started a second time for the slot it has just
  // served.
  forgetRun(job.ID, runID);
  runCtx.Cancel();
  // A job that drills after every backup proves the new archives at once
  // (and lists them as it goes); otherwise they are listed in the background.
  const bool wrote = out.status == store::kRunSuccess || out.status == store::kRunPartial;
  if (wrote && job.DrillServerID > 0 && job.DrillEvery == "backup" && !stopping_) {
    if (auto drill = TriggerDrill(job.ID, "schedule"); !drill) {
      log->Warn(fmt::format("没能开始恢复演练: {}", drill.error().Text()));
    }
  } else if (wrote && !stopping_) {
    listNewArchives(result.Files);
  }
  // Unlike the drill and the listing above, this is also done while the service is stopping.
  if (wrote) queueOffsite(job, runID, result.Files);
}

backup::Result Engine::runJob(const core::Context& ctx, std::int64_t runID, const store::Job& job,
                              const std::shared_ptr<backup::Logger>& log) {
  auto server = db_->GetServer(job.ServerID);
  if (!server) return failed(server.error());
  auto creds = credentials(*server);
  if (!creds) return failed(creds.error());

  const std::vector<backup::Item> items = itemsOf(job);
  live_.Add(runID, job.ID, job.Name, items);
  // Takes the run out of the live table on every way out of this function, early returns and
  // exceptions included.
  struct LiveGuard {
    LiveTable& live;
    std::int64_t id;
    ~LiveGuard() { live.Remove(id); }
  } liveGuard{live_, runID};

  const store::Settings settings = Settings();
  backup::Options opts = archiveLayout(job, *server);
  opts.KeepCount = job.KeepCount;
  opts.KeepDays = job.KeepDays;
  opts.Excludes = job.Excludes;
  opts.Items = items;
  opts.Verify = settings.Verify;
  opts.Parallel = settings.MaxParallel;
  opts.MinFreeBytes = 0;
  // opts.Parallel is this run's own limit, while these slots are shared by all runs of the engine.
  opts.Acquire = [this](const core::Context& c) { return acquire(c); };
  opts.Release = [this] { release(); };
  opts.OnItemStart = [this, runID](const backup::Item& item) { live_.ItemStarted(runID, item); };
  opts.OnProgress = [this, runID](const backup::Item& item, std::int64_t n) { live_.ItemProgress(runID, item, n); };
  opts.OnItemDone = [this, runID](const backup::Item& item, const backup::ItemResult& r) {
    // Any status word outside these three is taken as failed, so the live table and the stored
    // item agree on a known value.
    const std::string status =
        (r.Status == "ok" || r.Status == "skipped" || r.Status == "failed") ? r.Status : "failed";
    live_.ItemDone(runID, item, status, r.Err);
    store::RunItem ri;
    ri.RunID = runID;
    ri.Kind = item.Kind;
    ri.Name = item.Name;
    ri.Status = status;
    ri.Bytes = r.Bytes;
    ri.File = r.File;
    ri.Error = r.Err;
    ri.Duration = std::chrono::duration_cast<std::chrono::milliseconds>(r.Duration).count();
    ri.Position = item.Index;
    (void)db_->AddRunItem(ri);
  };

  if (creds->HasSSH()) {
    auto lease = leaseFor(ctx, *server, *creds);
    if (lease) {
      auto src = sshSource(ctx, *lease, *server, *creds, settings, job.Excludes, log);
      // The panel API stands in only for a connection that could not be made. Once the backup has
      // begun over SSH, its result is final.
      return backup::Run(ctx, *src, *log, opts);
    }
    // A dial ended by a cancellation (a stop, the shutdown deadline) is not
    // a failed login: the run is cancelled, not moved to the panel API.
    if (ctx.Done()) return failed(ctx.ErrOrCanceled());
    log->Warn(fmt::format("SSH 连接失败（{}），尝试改用面板 API", lease.error().Text()));
  }

  if (server->Kind == "generic" || server->PanelURL.empty()) {
    return failed(core::Error("这台服务器需要能用的 SSH 连接（通用主机没有面板 API 可用）"));
  }
  log->Info("通过面板 API 执行备份");
  backup::APISource src;
  src.Panel = bt::NewPanel(server->PanelURL, creds->PanelKey);
  return backup::Run(ctx, src, *log, opts);
}

std::vector<backup::Item> Engine::itemsOf(const store::Job& job) {
  const std::vector<store::Target> targets = job.EffectiveTargets();
  std::vector<backup::Item> items;
  items.reserve(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const store::Target& t = targets[i];
    backup::Item it;
    // Any target kind other than "database" is treated as a site.
    it.Kind = t.Kind == "database" ? std::string(backup::kKindDatabase) : std::string(backup::kKindSite);
    it.Name = t.Name;
    it.Path = t.Path;
    it.DBType = t.DBType;
    // The target's place in the job's list; OnItemDone stores it as Position, so the order is kept
    // even when items finish in another one.
    it.Index = static_cast<int>(i);
    items.push_back(std::move(it));
  }
  return items;
}

// Fills in only where archives go: the root set by the user or else the configured default, then
// the job's subfolder if it has one. The retention, items and callbacks are added by runJob.
backup::Options Engine::archiveLayout(const store::Job& job, const store::Server& owner) {
  const std::string root = DestRoot();
  backup::Options opts;
  opts.DestRoot = root.empty() ? cfg_.DefaultDestRoot : root;
  if (!job.DestSubdir.empty()) {
    opts.DestRoot = (std::filesystem::path(opts.DestRoot) / backup::Slug(job.DestSubdir)).string();
  }
  opts.ServerSlug = backup::Slug(owner.Name);
  opts.JobSlug = backup::Slug(job.Name);
  return opts;
}

std::unique_ptr<backup::Source> Engine::sshSource(const core::Context& ctx, const Lease& lease,
                                                  const store::Server& server, const Credentials& creds,
                                                  const store::Settings& settings,
                                                  const std::vector<std::string>& excludes,
                                                  const std::shared_ptr<backup::Logger>& log) {
  auto shell = backup::OverSSH(lease.shared());
  if (server.Kind == "generic") {
    auto src = std::make_unique<backup::GenericSource>();
    src->SSH = shell;
    src->DBPassword = creds.DBPassword;
    src->SiteRoot = settings.SiteRoot;
    src->Excludes = excludes;
    src->Log = log;
    auto host = probe::Detect(ctx, *lease);
    if (!host) {
      log->Warn(fmt::format("没能识别服务器系统（{}），将使用通用命令继续", host.error().Text()));
      // An empty probe result: no GNU tar, no nice, the default dump programs.
      src->Host = probe::Host{};
    } else {
      log->Info(fmt::format("通过 SSH 执行备份（{}{}）", hostSummary(*host), hostToolSummary(*host)));
      src->Host = std::move(*host);
    }
    return src;
  }

  auto src = std::make_unique<backup::SSHSource>();
  src->SSH = shell;
  auto hostRoot = bt::readMySQLRootViaSSH(ctx, *lease, cfg_.PanelDataPrefix);
  const std::string fromHost = hostRoot ? *hostRoot : std::string();
  // A password entered for the server goes first, and the one read from the host is kept as the
  // fallback. With none entered, the host's becomes the main one and no fallback is set.
  if (!creds.DBPassword.empty()) {
    src->MySQLRootPassword = creds.DBPassword;
    src->MySQLFallbackPassword = fromHost;
  } else {
    src->MySQLRootPassword = fromHost;
  }
  if (!src->MySQLRootPassword.empty()) {
    log->Info("通过 SSH 执行备份（宝塔，数据库直连 mysqldump）");
  } else {
    log->Warn(
        "没有可用的 MySQL root 密码：数据库项会先尝试免密导出，失败后在「服务器 → 编辑 → 数据库密码」里填写即可；"
        "配置了面板 API 的会改走面板导出");
  }
  if (!server.PanelURL.empty()) src->Panel = bt::NewPanel(server.PanelURL, creds.PanelKey);
  // If the paths can't be read, SitePaths keeps its default and the backup goes on.
  if (auto paths = bt::sitePathsOnPanel(ctx, *lease, cfg_.PanelDataPrefix)) src->SitePaths = std::move(*paths);
  src->SiteRoot = settings.SiteRoot;
  src->Excludes = excludes;
  src->Log = log;
  return src;
}

// ---- Transfer slots ----

bool Engine::acquire(const core::Context& ctx) {
  // slots_ can be replaced while a run waits, so the pointer is copied under mu_ and the wait uses
  // the semaphore's own mutex. The engine's lock is never held while waiting.
  std::shared_ptr<Slots> slots;
  {
    std::lock_guard lock(mu_);
    slots = slots_;
  }
  // Declared before the lock below, so on return the mutex is released before the guard is
  // destroyed; its callback takes the same mutex.
  core::CancelGuard wake(ctx, [slots] {
    // Without this lock a cancellation could fall between the waiter's test and its sleep, and the
    // wake-up would be lost.
    std::lock_guard lock(slots->mu);
    slots->cv.notify_all();
  });
  std::unique_lock lock(slots->mu);
  slots->cv.wait(lock, [&] { return slots->used < slots->capacity || ctx.Done(); });
  // A free slot wins over a cancelled context: with capacity 2 and used 1 the call takes the slot
  // and returns true even when ctx is done. Each true must be matched by one release; false means
  // that nothing was taken.
  if (slots->used < slots->capacity) {
    ++slots->used;
    return true;
  }
  return false;
}

void Engine::release() {
  std::shared_ptr<Slots> slots;
  {
    std::lock_guard lock(mu_);
    slots = slots_;
  }
  {
    std::lock_guard lock(slots->mu);
    if (slots->used == 0) return;  // a slot of a replaced semaphore: nothing to give back
    --slots->used;
  }
  // One slot came free, so one waiter is enough. It is woken after the mutex is released and need
  // not block on it again.
  slots->cv.notify_one();
}

// ---- Live progress ----

std::vector<engine::LiveRun> Engine::LiveRuns() { return live_.Snapshot(); }
std::optional<engine::LiveRun> Engine::LiveRun(std::int64_t runID) { return live_.Get(runID); }
bool Engine::hasLive() { return live_.Any(); }

}  // namespace pelora::engine
