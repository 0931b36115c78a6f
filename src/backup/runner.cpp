// One backup run: every object of a job streamed into its own archive file.

#include "backup/runner.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "backup/names.h"
#include "backup/retention.h"
#include "backup/verify.h"
#include "core/fsutil.h"
#include "core/priority.h"
#include "safedir/safedir.h"

namespace pelora::backup {

namespace {

using Clock = std::chrono::steady_clock;

// One generator per thread, so parallel workers draw names without a lock.
std::string randomDigits() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(rng());
}

// The temporary file of one transfer: deleted on every way out until it is
// renamed into place, so a failed, cancelled or faulting transfer leaves
// nothing behind.
class TempFile {
 public:
  // The file is made in the folder of the finished archive because rename works only within one
  // file system. Its name carries the partial prefix and suffix, by which Prune skips it and
  // CleanupPartial finds it after a crash.
  static core::Result<std::unique_ptr<TempFile>> Create(const std::string& folder) {
    for (int attempt = 0; attempt < 10000; ++attempt) {
      std::string path = folder + "/" + std::string(kPartialPrefix) + randomDigits() + std::string(kPartialSuffix);
      // O_EXCL makes a name already taken fail with EEXIST instead of opening another transfer's
      // file; the loop then draws a new one. The mode 0600 stays with the file when it is renamed.
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) return std::unique_ptr<TempFile>(new TempFile(fd, std::move(path)));
      if (errno != EEXIST) {
        return core::Fail(core::PathError(
            "open", folder + "/" + std::string(kPartialPrefix) + "*" + std::string(kPartialSuffix), errno));
      }
    }
    return core::Fail(core::PathError("open", folder, EEXIST));
  }

  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  core::Status Sync() {
    if (::fsync(fd_) != 0) return core::Fail(core::PathError("sync", path_, errno));
    return {};
  }
  core::Status Close() {
    int rc = ::close(fd_);
    // Cleared before the result is checked: Linux gives up the descriptor even when close fails,
    // and a second close in the destructor could hit one that another thread has just opened.
    fd_ = -1;
    if (rc != 0) return core::Fail(core::PathError("close", path_, errno));
    return {};
  }
  // An existing file called target is replaced in one step. committed_ is set only after success,
  // so after a failed rename the destructor still deletes the temporary file.
  core::Status RenameTo(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      return core::Fail(core::FromErrno(errno).Wrap(fmt::format("rename {} {}", path_, target)));
    }
    committed_ = true;
    return {};
  }

 private:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
  bool committed_ = false;
};

// Writes straight to the file descriptor, counting what reached it. Every
// few MiB it starts the write-back of what came before, so the fsync at the
// end has little left to flush and a large archive never piles up as dirty
// memory (which hurts on small NAS boxes).
class FileWriter : public core::Writer {
 public:
  FileWriter(int fd, const std::string& path) : fd_(fd), path_(path) {}
  // write may store only part of the data, so the loop goes on with the rest. written_ grows after
  // every partial write and therefore stays exact when a later one fails.
  core::Status Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return core::Fail(core::PathError("write", path_, errno));
      }
      written_ += n;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    // With writes of 5 MiB, nothing happens at 5; at 10 the range 0 to 10 is started, and at 20
    // the range 10 to 20. The step is a minimum, not an alignment.
    if (written_ - writeBackFrom_ >= kWriteBackStep) {
      // Only a hint: errors surface at the fsync.
      ::sync_file_range(fd_, writeBackFrom_, written_ - writeBackFrom_, SYNC_FILE_RANGE_WRITE);
      writeBackFrom_ = written_;
    }
    return {};
  }
  std::int64_t written() const { return written_; }

 private:
  static constexpr std::int64_t kWriteBackStep = 8 << 20;
  const int fd_;
  // A reference: the TempFile that owns the path must outlive the writer.
  const std::string& path_;
  std::int64_t written_ = 0;
  std::int64_t writeBackFrom_ = 0;
};

// Reports the size of every write that stored bytes.
class ProgressWriter : public core::Writer {
 public:
  ProgressWriter(FileWriter& file, const Item& item, const std::function<void(const Item&, std::int64_t)>& cb)
      : file_(file), item_(item), cb_(cb) {}
  // Reports the difference in the file's own counter rather than data.size(), so a write that
  // fails halfway still reports the bytes that were stored, and one that stored nothing reports
  // nothing.
  core::Status Write(std::string_view data) override {
    std::int64_t before = file_.written();
    auto st = file_.Write(data);
    if (std::int64_t n = file_.written() - before; n > 0) cb_(item_, n);
    return st;
  }

 private:
  FileWriter& file_;
  const Item& item_;
  const std::function<void(const Item&, std::int64_t)>& cb_;
};

struct Written {
  std::int64_t Bytes = 0;
  std::string Path;
  core::Status status;
};

Written fail(core::Error e) { return {0, {}, core::Fail(std::move(e))}; }

// The order carries the guarantee: write, fsync, close, check, and only then rename, so the final
// name appears only once the contents have been flushed and, with Verify, checked. Each early
// return leaves the deletion of the temporary file to TempFile's destructor.
Written writeObject(const core::Context& ctx, Source& source, Logger& log, const Options& opts, const Item& item) {
  auto object = objectFolder(opts, item);
  if (!object) return fail(object.error());
  const std::string& folder = *object;
  if (auto st = core::MkdirAll(folder, 0750); !st) return fail(core::Wrap("创建目录失败", st.error()));
  auto tmp = TempFile::Create(folder);
  if (!tmp) return fail(core::Wrap("创建临时文件失败", tmp.error()));
  TempFile& file = **tmp;

  log.Info(fmt::format("开始备份 {} {}", item.Kind, item.Name));
  FileWriter fileWriter(file.fd(), file.path());
  ProgressWriter progressWriter(fileWriter, item, opts.OnProgress);
  // Without a callback the source writes to the file directly; progressWriter then holds an empty
  // function that must not be called.
  core::Writer& w = opts.OnProgress ? static_cast<core::Writer&>(progressWriter) : fileWriter;
  // The source has to pass a failed Write on in its status, because fileWriter is asked afterwards
  // only for its byte count.
  SourceResult src = source.BackupItem(ctx, item, w);
  if (!src.status) return fail(src.status.error());

  if (auto st = file.Sync(); !st) return fail(core::Wrap("写入磁盘失败", st.error()));
  if (auto st = file.Close(); !st) return fail(core::Wrap("关闭文件失败", st.error()));
  // The size of the archive is what reached the file, whatever the source
  // believes it sent.
  const std::int64_t bytes = fileWriter.written();
  // Tested apart from the verification, so that an empty archive fails even when Verify is off.
  if (bytes == 0) return fail(core::Error("服务端返回了空数据包"));

  if (opts.Verify) {
    if (auto st = verifyArchive(file.path(), item.Kind); !st) return fail(core::Wrap("备份包校验失败", st.error()));
    log.Info(fmt::format("{} {} 校验通过", item.Kind, item.Name));
  }

  // The name proposed by the source is sanitised before it becomes part of a path; an empty one
  // falls back to the default name.
  const std::string name = sanitizeArchiveName(src.Name.empty() ? defaultArchiveName(item) : src.Name);
  const std::string finalPath = folder + "/" + name;
  if (auto st = file.RenameTo(finalPath); !st) return fail(core::Wrap("保存备份失败", st.error()));
  log.Info(fmt::format("{} {} 完成: {} ({:.1f} MB)", item.Kind, item.Name, name, static_cast<double>(bytes) / 1048576));

  // Runs only after the new archive is in place. A failed backup therefore never costs an old one,
  // and the new file counts towards KeepCount: with 3, it normally stays beside the two newest
  // older ones. A failed clean-up is only logged, since the backup itself succeeded.
  PruneResult pruned = Prune(folder, opts.KeepCount, opts.KeepDays);
  if (!pruned.status) {
    log.Warn(fmt::format("清理旧备份失败: {}", pruned.status.error()));
  } else if (pruned.Removed > 0) {
    log.Info(fmt::format("已清理 {} 份过期备份", pruned.Removed));
  }
  return {bytes, finalPath, {}};
}

// One object, fault-safe: always yields a result.
ItemResult transfer(const core::Context& ctx, Source& source, Logger& log, const Options& opts, const Item& item) {
  // Taken before OnItemStart, so that a fault thrown by that callback still has a duration. The
  // normal result is timed from the later start and leaves the callback out.
  const auto began = Clock::now();
  ItemResult r;
  r.Position = item.Index;
  auto internalFault = [&](std::string_view what) {
    // The exception may have struck with r half filled, so it is rebuilt from scratch.
    r = ItemResult{};
    r.Status = "failed";
    r.Err = fmt::format("内部错误: {}", what);
    r.Duration = Clock::now() - began;
    r.Position = item.Index;
    log.Error(fmt::format("{} {} 内部错误: {}", item.Kind, item.Name, what));
  };
  try {
    if (opts.OnItemStart) opts.OnItemStart(item);
    const auto start = Clock::now();
    Written w = writeObject(ctx, source, log, opts, item);
    r.Duration = Clock::now() - start;
    if (w.status) {
      r.Status = "ok";
      r.Bytes = w.Bytes;
      r.File = std::move(w.Path);
    } else if (ctx.Done()) {
      // An error after the context has ended is put down to the cancellation: no error is logged
      // and no failure counted. An object that was completed before the cancellation took effect
      // has already been taken as "ok" above.
      r.Status = "skipped";
    } else {
      log.Error(fmt::format("{} {} 备份失败: {}", item.Kind, item.Name, w.status.error()));
      r.Status = "failed";
      r.Err = w.status.error().Text();
    }
  } catch (const std::exception& e) {
    internalFault(e.what());
  } catch (...) {
    internalFault("unknown exception");
  }
  return r;
}

}  // namespace

core::Result<std::string> objectFolder(const Options& opts, const Item& item) {
  std::string folder = cleanPath(opts.DestRoot + "/" + opts.ServerSlug + "/" + opts.JobSlug + "/" + item.Kind + "/" +
                                 sanitize(item.Name));
  // The folder is cleaned lexically, so a ".." among the parts would climb
  // out, and retention would then delete files of a foreign folder.
  if (!safedir::Contains(opts.DestRoot, folder)) {
    return core::Fail(core::Errorf("备份目录不合法：对象目录 {} 不在备份目录 {} 之内", folder, opts.DestRoot));
  }
  return folder;
}

Result Run(const core::Context& ctx, Source& source, Logger& log, const Options& opts) {
  Result res;
  if (opts.DestRoot.empty()) {
    res.status = core::Fail(core::Error("未配置备份目录"));
    return res;
  }
  if (opts.Items.empty()) {
    res.status = core::Fail(core::Error("任务没有选择任何备份对象"));
    return res;
  }
  // The check is passed over when the space cannot be read. DiskSpace climbs to an existing
  // parent, so a DestRoot not yet created can be measured too.
  if (auto space = DiskSpace(opts.DestRoot)) {
    const std::int64_t limit = opts.MinFreeBytes > 0 ? opts.MinFreeBytes : kDefaultMinFreeBytes;
    if (space->Free < limit) {
      res.status = core::Fail(core::Errorf("备份盘剩余空间不足：可用 {:.1f} GB，至少需要 {:.1f} GB",
                                           static_cast<double>(space->Free) / 1073741824,
                                           static_cast<double>(limit) / 1073741824));
      return res;
    }
  }

  const int total = static_cast<int>(opts.Items.size());
  // Parallel 0 or below gives one worker, and 8 with three items gives three. total is at least 1
  // here because an empty list has returned already.
  const int workers = std::min(total, std::max(1, opts.Parallel));

  // The dispatcher: positions in list order, one per ready worker, none
  // once the context has ended.
  std::mutex dispatchMu;
  int nextPosition = 0;  // guarded by dispatchMu
  bool closed = false;   // guarded by dispatchMu
  // The lock makes the test and the increment one step, so no position is handed out twice. Once
  // closed is set, every later call returns nothing and the workers run out.
  auto dispatch = [&]() -> std::optional<int> {
    std::lock_guard lock(dispatchMu);
    if (closed || nextPosition >= total || ctx.Done()) {
      closed = true;
      return std::nullopt;
    }
    return nextPosition++;
  };

  std::mutex resultMu;  // guards res and failures
  // One slot per position, so that Failures follows the order of the job whatever order the
  // workers finish in; res.Files is in order of completion.
  std::vector<std::optional<std::string>> failures(static_cast<std::size_t>(total));

  auto worker = [&] {
    core::LowerThreadPriority();
    while (auto pos = dispatch()) {
      Item item = opts.Items[static_cast<std::size_t>(*pos)];
      item.Index = *pos;
      // Acquire is not called once the context has ended. A skipped item holds no slot, so it goes
      // past Release, and it goes past OnItemDone as well.
      bool skip = ctx.Done() || (opts.Acquire && !opts.Acquire(ctx));
      if (skip) {
        std::lock_guard lock(resultMu);
        ++res.Skipped;
        continue;
      }
      ItemResult r = transfer(ctx, source, log, opts, item);
      {
        // The lock ends with this block, before OnItemDone is called. Callbacks may thus run in
        // several workers at once and must be thread-safe themselves.
        std::lock_guard lock(resultMu);
        if (r.Status == "ok") {
          ++res.Succeeded;
          res.Bytes += r.Bytes;
          if (!r.File.empty()) res.Files.push_back(r.File);
        } else if (r.Status == "skipped") {
          ++res.Skipped;
        } else {
          ++res.Failed;
          failures[static_cast<std::size_t>(*pos)] = fmt::format("{} {}: {}", item.Kind, item.Name, r.Err);
        }
      }
      if (opts.OnItemDone) opts.OnItemDone(item, r);
      // Only now: until its outcome is out, the item still shows as running,
      // and another run's item must not start in its slot meanwhile.
      if (opts.Release) opts.Release();
    }
  };
  {
    // The jthreads join when this scope ends, which is why the code after it reads res and
    // failures without the lock. The locals captured by the workers must be declared outside it.
    std::vector<std::jthread> threads;
    threads.reserve(static_cast<std::size_t>(workers));
    for (int i = 0; i < workers; ++i) threads.emplace_back(worker);
  }

  for (auto& f : failures) {
    if (f) res.Failures.push_back(std::move(*f));
  }
  // Positions never dispatched were not counted by any worker. With 10 items, 4 succeeded, 1
  // failed and 1 counted as skipped, the result is max(1, 5) = 5.
  res.Skipped = std::max(res.Skipped, total - res.Succeeded - res.Failed);
  // A cancellation that arrives after the last object finished leaves the run's status alone. If
  // some objects failed and others succeeded, the status stays good too, and callers have to look
  // at Failed and Failures.
  if (res.Skipped > 0 && ctx.Done()) {
    res.status = core::Fail(ctx.ErrOrCanceled());
  } else if (res.Failed > 0 && res.Succeeded == 0 && res.Skipped == 0) {
    res.status = core::Fail(core::Errorf("全部 {} 个对象备份失败", res.Failed));
  }
  return res;
}

// Follows writeObject's sequence for a single producer, with three differences: the archive is
// always verified, the name is used as given, and no old archives are pruned. An error from
// produce is handed back without added context.
SavedArchive SaveArchive(const std::string& folder, const std::string& name, const std::string& kind,
                         const std::function<core::Status(core::Writer&)>& produce) {
  auto failed = [](core::Error e) { return SavedArchive{0, {}, core::Fail(std::move(e))}; };
  if (auto st = core::MkdirAll(folder, 0750); !st) return failed(core::Wrap("创建目录失败", st.error()));
  auto tmp = TempFile::Create(folder);
  if (!tmp) return failed(core::Wrap("创建临时文件失败", tmp.error()));
  TempFile& file = **tmp;
  FileWriter writer(file.fd(), file.path());
  if (auto st = produce(writer); !st) return failed(st.error());
  if (auto st = file.Sync(); !st) return failed(core::Wrap("写入磁盘失败", st.error()));
  if (auto st = file.Close(); !st) return failed(core::Wrap("关闭文件失败", st.error()));
  if (writer.written() == 0) return failed(core::Error("服务端返回了空数据包"));
  if (auto st = verifyArchive(file.path(), kind); !st) return failed(core::Wrap("备份包校验失败", st.error()));
  const std::string finalPath = folder + "/" + name;
  if (auto st = file.RenameTo(finalPath); !st) return failed(core::Wrap("保存备份失败", st.error()));
  return {writer.written(), finalPath, {}};
}

}  // namespace pelora::backup
