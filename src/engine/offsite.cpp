// Offsite copies: the targets, the durable upload queue and its worker,
// remote retention after each copy, and fetching a copy back as a run.
//
// Every new archive of a job with targets is queued once per target, in the
// store, so the queue survives a restart. One worker works through it, one
// copy at a time (each copy sends its parts in parallel); a copy that fails
// is tried again after a wait that doubles, and never fails its backup or
// holds up the other targets. Its progress shows in the live table under
// the copy's id, negated, as a "offsite" entry, and the backup's run log
// tells how each copy went.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "backup/names.h"
#include "backup/retention.h"
#include "backup/verify.h"
#include "core/log.h"
#include "core/priority.h"
#include "core/strings.h"
#include "core/timefmt.h"
#include "engine/engine.h"
#include "engine/notify.h"
#include "offsite/offsite.h"

namespace pelora::engine {

namespace {

// Cap of the doubling retry wait, 21600 seconds. Without it the later tries of a copy that keeps
// failing would drift days apart.
constexpr std::int64_t kMaxRetrySeconds = 6 * 3600;
// A copy whose archive is gone is never tried again.
constexpr std::int64_t kNever = std::int64_t{1} << 60;
// The longest the idle worker goes without asking the store for due copies. A shorter retry
// interval in the configuration shortens it further (offsiteLoop).
constexpr auto kIdleCheck = std::chrono::seconds(30);

// Follows links and counts a directory as existing. Each stat failure reads as absent, a path that
// may not be searched included.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Takes a local path or a remote key alike, since just the last component is used. A file name
// that is not a known archive form falls back to the site kind instead of failing.
backup::Item itemOfArchive(const std::string& rel) {
  backup::Item item;
  const std::string file = backup::baseName(rel);
  const auto form = backup::archiveFormOf(file);
  item.Kind = form ? std::string(form->Kind) : std::string(backup::kKindSite);
  item.Name = backup::archiveObjectName(file);
  return item;
}

// Average speed as text: 3,000,000 bytes in 2 s give 1,500,000 a second, shown as "1.4 MB/s". The
// time is raised to at least 1 ms, so a tiny file done at once cannot divide by zero.
std::string rate(std::int64_t bytes, std::chrono::steady_clock::duration took) {
  const double seconds = std::max(0.001, std::chrono::duration<double>(took).count());
  return fmt::format("{}/s", humanBytes(static_cast<std::int64_t>(static_cast<double>(bytes) / seconds)));
}

}  // namespace

// ---- Targets ----

std::string Engine::OffsitePrefix() {
  // While no prefix is saved this answers with the default but does not save it; queueOffsite does
  // that with the first files it queues.
  std::string p = Settings().OffsitePrefix;
  return p.empty() ? offsite::DefaultInstancePrefix() : p;
}

core::Result<std::vector<store::OffsiteTarget>> Engine::OffsiteTargets() { return db_->ListOffsiteTargets(); }

core::Result<std::int64_t> Engine::SaveOffsiteTarget(store::OffsiteTarget t, const std::string& secretKey) {
  if (auto st = offsite::NormalizeTarget(t); !st) return core::Fail(st.error());
  // ID 0 means a new target, which has no stored key to fall back on. An update may leave the key
  // empty.
  if (t.ID == 0 && secretKey.empty()) return core::Fail(core::Invalid("请填写 Secret Key"));
  if (secretKey.find_first_of("\r\n") != std::string::npos) return core::Fail(core::Invalid("Secret Key 不能含有换行"));
  // The client's own reading of the endpoint and bucket, so that what is
  // stored is what an upload can use.
  if (auto c = s3::Client::Make(offsite::ToS3(t, "-")); !c) return core::Fail(core::Invalid(c.error().Text()));
  // Whatever sealed key the caller put in `t` is dropped, so the store receives either a key
  // sealed here or an empty field.
  t.SecretKeyEnc.clear();
  if (!secretKey.empty()) {
    auto sealed = box_->Seal(secretKey);
    if (!sealed) return core::Fail(sealed.error());
    t.SecretKeyEnc = std::move(*sealed);
  }
  if (t.ID == 0) return db_->CreateOffsiteTarget(t);
  if (auto st = db_->UpdateOffsiteTarget(t); !st) return core::Fail(st.error());
  return t.ID;
}

core::Status Engine::DeleteOffsiteTarget(std::int64_t id) { return db_->DeleteOffsiteTarget(id); }

// Built anew for each operation from the stored row, so an edited target or key takes effect with
// the next upload, test, listing or fetch. The secret is unsealed here and moved straight into the
// client's settings.
core::Result<s3::Client> Engine::offsiteClient(const store::OffsiteTarget& t) {
  auto secret = box_->Open(t.SecretKeyEnc);
  if (!secret) return core::Fail(secret.error().Wrap("读取 Secret Key 失败"));
  s3::ClientOptions options;
  options.prepare = cfg_.OffsitePrepare;
  return s3::Client::Make(offsite::ToS3(t, std::move(*secret)), std::move(options));
}

core::Result<std::vector<s3::TestStep>> Engine::TestOffsiteTarget(const core::Context& ctx, std::int64_t id) {
  auto t = db_->GetOffsiteTarget(id);
  if (!t) return core::Fail(t.error());
  auto client = offsiteClient(*t);
  if (!client) return core::Fail(client.error());
  return s3::TestTarget(ctx, *client);
}

core::Result<Engine::OffsiteListing> Engine::ListOffsiteObjects(const core::Context& ctx, std::int64_t targetID,
                                                                std::string_view prefix, int limit) {
  auto t = db_->GetOffsiteTarget(targetID);
  if (!t) return core::Fail(t.error());
  auto client = offsiteClient(*t);
  if (!client) return core::Fail(client.error());
  const std::string root = DestRoot();
  OffsiteListing out;
  std::string token;
  do {
    // Pages hold at most 1000 objects. With a limit of 1500 the second page is asked for in full
    // too, and the 1501st object sets `truncated`; a listing that ends at exactly 1500 leaves it
    // unset.
    auto page = client->ListObjects(ctx, prefix, token, std::min(limit, 1000));
    if (!page) return core::Fail(page.error());
    for (auto& o : page->objects) {
      if (static_cast<int>(out.objects.size()) >= limit) {
        out.truncated = true;
        return out;
      }
      OffsiteObject obj;
      // Objects that are not archives of this program stay in the listing, but without a path and
      // not marked as local.
      if (auto rel = offsite::RelOfKey(o.key); rel && backup::archiveFormOf(backup::baseName(*rel))) {
        obj.path = *rel;
        obj.local = exists(root + "/" + *rel);
      }
      // Moved last, because the checks above still read o.key.
      obj.info = std::move(o);
      out.objects.push_back(std::move(obj));
    }
    token = page->nextToken;
  } while (!token.empty());
  return out;
}

std::map<std::string, std::vector<store::OffsiteCopy>> Engine::OffsiteCopiesByPath(
    const std::vector<std::string>& paths) {
  std::map<std::string, std::vector<store::OffsiteCopy>> out;
  auto all = db_->ListOffsiteCopies(paths);
  if (!all) {
    // The caller gets an empty map, which looks the same as no copies at all; the log alone tells
    // the two apart.
    core::Logf("读取异地副本状态失败: {}", all.error());
    return out;
  }
  for (auto& c : *all) out[c.Path].push_back(std::move(c));
  return out;
}

// ---- The queue ----

void Engine::queueOffsite(const store::Job& job, std::int64_t runID, const std::vector<std::string>& files) {
  // Returning this early also keeps a job without targets from pinning the instance folder below.
  if (job.OffsiteTargetIDs.empty() || files.empty()) return;
  const std::filesystem::path root(DestRoot());
  std::string instance = Settings().OffsitePrefix;
  if (instance.empty()) {
    // Pinned at the first copy: a host renamed later keeps writing into the
    // folder it started with.
    instance = offsite::DefaultInstancePrefix();
    store::Settings s = Settings();
    s.OffsitePrefix = instance;
    // A failed save does not stop the queueing: these copies use `instance` anyway, and the next
    // call finds the setting still empty and tries again.
    if (auto saved = SaveSettings(std::move(s)); !saved) core::Logf("保存本机目录失败: {}", saved.error());
  }
  bool queued = false;
  for (const auto& file : files) {
    // Worked out on the text of the paths, without touching the disk. Under root /data/backup,
    // /data/backup/web/a.tar becomes web/a.tar, while /other/a.tar becomes ../../other/a.tar and
    // is skipped, having no place below the root to build a key from.
    const std::string rel = std::filesystem::path(file).lexically_relative(root).generic_string();
    if (rel.empty() || core::HasPrefix(rel, "..")) continue;
    for (std::int64_t id : job.OffsiteTargetIDs) {
      if (!db_->GetOffsiteTarget(id)) continue;  // deleted since the job was saved
      store::OffsiteCopy c;
      c.TargetID = id;
      c.Path = file;
      c.Key = offsite::KeyFor(instance, rel);
      c.JobID = job.ID;
      c.RunID = runID;
      auto added = db_->QueueOffsiteCopy(c);
      if (!added) core::Logf("加入异地上传队列失败: {}", added.error());
      // True once the store has answered true for at least one copy; otherwise the worker is left
      // asleep.
      queued = queued || (added && *added);
    }
  }
  if (!queued) return;
  {
    // The worker tests the flag under the same mutex, so a wake cannot slip between its test and
    // its wait. Being a flag, it also outlasts an upload in progress, when nobody is waiting on
    // the condition variable.
    std::lock_guard lock(offsiteMu_);
    offsiteWake_ = true;
  }
  offsiteCv_.notify_all();
}

void Engine::StartOffsite() {
  // Copies left "uploading" by a process that ended mid-upload are made
  // again; as copies tried before, their unfinished uploads are aborted
  // first (uploadCopy).
  if (auto requeued = db_->RequeueInterruptedCopies(); !requeued) {
    core::Logf("读取异地上传队列失败: {}", requeued.error());
  }
  // Started after the requeue: once the worker runs, a row marked "uploading" may be its own live
  // upload and must not be queued again.
  spawn([this] {
    core::LowerThreadPriority();
    offsiteLoop();
  });
}

void Engine::offsiteLoop() {
  while (!ctx_.Done()) {
    auto due = db_->DueOffsiteCopies(now(), 1);
    // A failed query falls through to the wait below, so a store in trouble is asked once per idle
    // period and not in a tight loop.
    if (!due) core::Logf("读取异地上传队列失败: {}", due.error());
    if (due && !due->empty()) {
      // One row is fetched at a time, so each round sees new copies, retries and deletions. There
      // is no pause before the next query, so uploadCopy has to leave the row no longer due unless
      // the engine is stopping.
      uploadCopy(std::move(due->front()));
      continue;
    }
    // Woken by new copies; failed ones come due on their own, so look again
    // now and then.
    std::unique_lock lock(offsiteMu_);
    // The retry interval held between 100 ms and kIdleCheck: 5 s stays 5 s, 10 minutes become 30
    // s, and 0 becomes 100 ms instead of a busy loop.
    const auto until = std::chrono::steady_clock::now() + std::min<std::chrono::steady_clock::duration>(
                                                              kIdleCheck, std::max(cfg_.OffsiteRetry, std::chrono::milliseconds(100)));
    while (!offsiteWake_ && !ctx_.Done() && std::chrono::steady_clock::now() < until) {
      // Sleeps in short slices so that a stop is noticed within about 200 ms even if nothing
      // signals the condition variable.
      offsiteCv_.wait_for(lock, std::chrono::milliseconds(200));
    }
    // Cleared before the next query. Since queueOffsite stores its rows before it sets the flag, a
    // wake consumed here has its rows found by that query.
    offsiteWake_ = false;
  }
}

// Takes one due row through "uploading" to "done", "failed" with a time for the next try, or back
// to "pending" when the engine stops. `copy` is this function's own image of the row, written back
// to the store at each change of state.
void Engine::uploadCopy(store::OffsiteCopy copy) {
  auto target = db_->GetOffsiteTarget(copy.TargetID);
  if (!target) return;  // deleted with its queue meanwhile
  std::optional<DBLogger> log;
  if (copy.RunID > 0) log.emplace(*db_, copy.RunID);
  const std::string file = backup::baseName(copy.Path);

  struct stat st {};
  // Done before a client or live entry exists, so there is nothing to undo. The size found here is
  // also the total of the progress display.
  if (::stat(copy.Path.c_str(), &st) != 0) {
    copy.State = "failed";
    copy.Error = "本地备份已不存在";
    copy.NextAt = kNever;
    (void)db_->UpdateOffsiteCopy(copy);
    return;
  }

  // A failure is not handled yet: it is carried to the upload step below, so an unreadable key
  // counts as a try and gets the same wait, log line and notification as a failed upload.
  auto client = offsiteClient(*target);
  // An earlier try that failed, or a process that ended mid-upload, may have
  // left its multipart upload open: its parts would lie in the bucket,
  // unseen and billed, for ever.
  if (copy.Attempts > 0 && client) {
    const core::Context cleanup = ctx_.Child();
    if (auto open = client->ListMultipartUploads(cleanup)) {
      for (const auto& u : *open) {
        // Only uploads of this exact key are aborted; others in the bucket may belong to something
        // still running. A failed abort does not hold up the new try.
        if (u.key == copy.Key) (void)client->AbortMultipartUpload(cleanup, u.key, u.uploadId);
      }
    }
    cleanup.Cancel();
  }
  copy.State = "uploading";
  // Stored before the first byte is sent, so a process that dies during the upload leaves a row
  // that StartOffsite can recognise, with this try already counted.
  copy.Attempts++;
  copy.Error.clear();
  (void)db_->UpdateOffsiteCopy(copy);
  broker_.Publish("offsite.changed");

  std::string jobName;
  store::Job job;
  bool haveJob = false;
  // The job may have been deleted since. The upload still goes ahead, labelled with the file name,
  // but remote retention is skipped.
  if (copy.JobID > 0) {
    if (auto j = db_->GetJob(copy.JobID)) {
      job = std::move(*j);
      jobName = job.Name;
      haveJob = true;
    }
  }
  // Fetch runs use the same live table under their positive run ids, so copy 7 is entered as -7
  // and cannot collide with run 7.
  const std::int64_t liveID = -copy.ID;
  const backup::Item item = itemOfArchive(copy.Key);
  live_.Add(liveID, copy.JobID, jobName.empty() ? file : jobName, {item});
  live_.SetKind(liveID, "offsite", copy.Key);
  live_.SetPhase(liveID, fmt::format("上传到「{}」", target->Name), st.st_size);
  live_.ItemStarted(liveID, item);

  const core::Context ctx = ctx_.Child();
  const auto began = std::chrono::steady_clock::now();
  std::int64_t reported = 0;
  core::Result<s3::UploadResult> up = core::Fail(core::Error("内部错误"));
  if (!client) {
    up = core::Fail(client.error());
  } else {
    try {
      up = offsite::UploadCopy(ctx, *client, *target, copy.Key, copy.Path, now(), [&](std::int64_t sent) {
        // `sent` is a running total while the live table is given increments: totals of 5 and then
        // 8 are passed on as 5 and 3.
        live_.ItemProgress(liveID, item, sent - reported);
        reported = sent;
      });
    } catch (const std::exception& e) {
      // Turned into an ordinary failure, so the worker thread lives on and the row gets a retry
      // time instead of staying "uploading".
      up = core::Fail(core::Errorf("内部错误: {}", e.what()));
    }
  }
  live_.Remove(liveID);
  // Tells an upload cut off by the engine stopping from one that failed by itself. Success is
  // tested first below, so a copy that completes during the stop still counts as done.
  const bool stopped = ctx_.Done();
  ctx.Cancel();

  if (up) {
    copy.State = "done";
    copy.Bytes = up->size;
    copy.SHA256 = up->sha256;
    copy.VersionID = up->versionId;
    copy.NextAt = 0;
    (void)db_->UpdateOffsiteCopy(copy);
    const std::string line = fmt::format("异地副本「{}」: 已上传 {}（{}，{}）", target->Name, file, humanBytes(up->size),
                                         rate(up->size, std::chrono::steady_clock::now() - began));
    if (log) log->Info(line);
    // Remote retention: the object's oldest copies beyond what the job keeps.
    const int keep = haveJob ? (job.OffsiteKeep > 0 ? job.OffsiteKeep : job.KeepCount) : 0;
    // OffsiteKeep 3 wins over KeepCount 7; OffsiteKeep 0 falls back to 7. If both are 0, or the
    // job is gone, nothing is pruned. The row is already "done", so a failed pruning merely logs a
    // warning.
    if (keep > 0 && client) {
      const core::Context pruneCtx = ctx_.Child();
      auto pruned = offsite::PruneRemote(pruneCtx, *client, copy.Key, keep);
      pruneCtx.Cancel();
      if (!pruned) {
        if (log) log->Warn(fmt::format("异地副本「{}」: 清理旧副本失败: {}", target->Name, pruned.error().Text()));
      } else {
        // Drops the rows of objects that no longer exist, so they are not shown as copies. The
        // target is part of the lookup because other targets may hold the same key.
        for (const auto& key : pruned->Deleted) (void)db_->ForgetOffsiteCopy(copy.TargetID, key);
        if (!pruned->Deleted.empty() && log) {
          log->Info(fmt::format("异地副本「{}」: 已清理 {} 份旧副本", target->Name, pruned->Deleted.size()));
        }
        if (!pruned->Locked.empty() && log) {
          log->Info(fmt::format("异地副本「{}」: {} 份旧副本仍在对象锁定期内，下次上传后再清理", target->Name,
                                pruned->Locked.size()));
        }
      }
    }
  } else if (stopped) {
    // The service stops: the copy is made after the next start.
    copy.State = "pending";
    // Takes back the try counted above, so a restart does not lengthen the wait after a later real
    // failure.
    copy.Attempts = std::max(0, copy.Attempts - 1);
    (void)db_->UpdateOffsiteCopy(copy);
  } else {
    const std::int64_t base = std::max<std::int64_t>(
        1, std::chrono::duration_cast<std::chrono::seconds>(cfg_.OffsiteRetry).count());
    // With a base of 60 s the waits run 60, 120, 240 and so on; the ninth is 15360 and the tenth,
    // 30720, is cut to 21600. The shift stops at 20 so that a long row of failures cannot overflow
    // it, and the base is at least 1 because an interval below a second truncates to 0.
    const std::int64_t wait = std::min(kMaxRetrySeconds, base << std::min(copy.Attempts - 1, 20));
    copy.State = "failed";
    copy.Error = up.error().Text();
    copy.NextAt = now() + wait;
    (void)db_->UpdateOffsiteCopy(copy);
    const std::string line =
        fmt::format("异地副本「{}」: 上传 {} 失败: {}（{} 秒后重试）", target->Name, file, copy.Error, wait);
    if (log) log->Error(line);
    core::LogLine(line);
    notifyOffsiteFailure(copy, target->Name, jobName);
  }
  // Sent after the final state is written, so a listener that reloads on it reads the outcome.
  broker_.Publish("offsite.changed");
}

// ---- Fetching a copy back ----

core::Result<std::int64_t> Engine::StartFetch(std::int64_t targetID, const std::string& key) {
  // The checks down to the existing local file come before startSideRun, so a refused request gets
  // its error at once and leaves no run behind.
  if (stopping_) return core::Fail(ErrStopping);
  auto target = db_->GetOffsiteTarget(targetID);
  if (!target) {
    // An unknown target is the caller's mistake and reported as invalid input; other store errors
    // pass through unchanged.
    if (target.error().Is(store::ErrNotFound)) return core::Fail(core::Invalid("异地存储不存在"));
    return core::Fail(target.error());
  }
  auto rel = offsite::RelOfKey(key);
  if (!rel) return core::Fail(rel.error());
  if (!backup::archiveFormOf(backup::baseName(*rel))) {
    return core::Fail(core::Invalid(fmt::format("这不是备份文件: {}", core::Quote(key))));
  }
  const std::string dest = DestRoot() + "/" + *rel;
  if (exists(dest)) return core::Fail(core::Conflict(fmt::format("本地已有这个文件: {}", *rel)));

  store::RunStart start;
  start.Kind = store::kRunFetch;
  start.Trigger = "manual";
  start.Subject = key;
  auto run = startSideRun(start, 0);
  if (!run) return core::Fail(run.error());
  // The task outlives this call, so it owns copies of all it needs; `mutable` lets it move them on
  // into fetchTask. The context is the run's own, which is how a stop reaches the download.
  spawn([this, runID = run->id, target = std::move(*target), key, dest, ctx = run->ctx]() mutable {
    fetchTask(runID, std::move(target), std::move(key), std::move(dest), ctx);
  });
  broker_.Publish("run.started", RunEvent{run->id, 0, ""}.ToJson());
  return run->id;
}

void Engine::fetchTask(std::int64_t runID, store::OffsiteTarget target, std::string key, std::string dest,
                       core::Context ctx) {
  auto log = std::make_shared<DBLogger>(*db_, runID);
  log->Info(fmt::format("从异地存储「{}」取回 {}", target.Name, key));
  const backup::Item item = itemOfArchive(key);
  live_.Add(runID, 0, "异地取回", {item});
  live_.SetKind(runID, store::kRunFetch, key);
  live_.SetPhase(runID, "下载", 0);
  live_.ItemStarted(runID, item);

  const auto began = std::chrono::steady_clock::now();
  std::int64_t reported = 0, size = 0;
  // Wrapped in a lambda so that a client that cannot be built and a download that fails end in one
  // status, judged once below.
  core::Status fetched = [&]() -> core::Status {
    auto client = offsiteClient(target);
    if (!client) return core::Fail(client.error());
    return offsite::FetchCopy(ctx, *client, key, dest, [&](std::int64_t got, std::int64_t total) {
      // The total is first learned from the download, so the phase begins with 0 and is set again
      // only when the total changes, not at each progress report.
      if (size != total) {
        size = total;
        live_.SetPhase(runID, "下载", total);
      }
      live_.ItemProgress(runID, item, got - reported);
      reported = got;
    });
  }();
  if (fetched) {
    if (auto quick = backup::verifyArchive(dest, item.Kind); !quick) {
      // Only a warning: the fetched file stays in place and the run still ends as a success.
      log->Warn(fmt::format("取回的文件没有通过快速校验: {}", quick.error().Text()));
    }
  }

  std::string status = store::kRunSuccess, message;
  backup::Result result;
  if (fetched) {
    message = fmt::format("已取回 {}（{}，{}）", backup::baseName(dest), humanBytes(reported),
                          rate(reported, std::chrono::steady_clock::now() - began));
    result.Succeeded = 1;
    result.Bytes = reported;
    log->Info(message + "，SHA-256 校验通过");
  } else if (fetched.error().Is(core::ErrCanceled) || fetched.error().Is(core::ErrDeadlineExceeded)) {
    status = store::kRunCanceled;
    // A stop by hand and the engine stopping both arrive as a cancelled context; `stopping_` tells
    // them apart. Neither counter is raised, so a cancelled fetch shows 0 succeeded and 0 failed.
    message = stopping_ ? "应用停止，取回中断" : "已手动停止取回";
    log->Warn(message);
  } else {
    status = store::kRunFailed;
    message = fetched.error().Text();
    result.Failed = 1;
    result.Failures.push_back(fmt::format("{} {}: {}", item.Kind, item.Name, message));
    log->Error("取回失败: " + message);
  }
  // Items know just "ok" and "failed" here, so a cancelled fetch is recorded as failed with an
  // empty error; the reason stands in the run's message.
  live_.ItemDone(runID, item, status == store::kRunSuccess ? "ok" : "failed", status == store::kRunFailed ? message : "");
  store::RunItem ri;
  ri.RunID = runID;
  ri.Kind = item.Kind;
  ri.Name = item.Name;
  ri.Status = status == store::kRunSuccess ? "ok" : "failed";
  // Bytes of a broken-off download are not counted.
  ri.Bytes = status == store::kRunSuccess ? reported : 0;
  ri.File = dest;
  ri.Error = status == store::kRunFailed ? message : std::string();
  (void)db_->AddRunItem(ri);
  (void)db_->FinishRun(runID, status, message, result.Bytes, result.Succeeded, result.Failed);
  // Removed after the run is finished in the store, so it does not vanish from the live table
  // while its row still says it is running.
  live_.Remove(runID);
  InvalidateUsage();
  store::Job job;
  // A fetch belongs to no job; this one is never stored and only gives the notification a name to
  // show.
  job.Name = "异地取回";
  notify(runID, job, status, message, result, store::kRunFetch);
  broker_.Publish("run.finished", RunEvent{runID, 0, status}.ToJson());
  forgetRun(-runID, runID);
  ctx.Cancel();
}

}  // namespace pelora::engine
