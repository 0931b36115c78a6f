/*
 * Uploads one local file as an S3 object and confirms the stored size afterwards. UploadFile
 * checks the options and the file, lets PlanParts choose between a single PutObject and a
 * multipart upload, and runs either through withRetries. In the multipart case worker threads take
 * part numbers from a shared counter, and the first lasting failure cancels the others. One
 * Progress total and one retry counter are shared by all attempts, so a failed attempt must take
 * back the bytes it reported.
 */
#include "s3/upload.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/encoding.h"

namespace pelora::s3 {

namespace {

// Aborting must happen even when the caller's context has ended (that is
// one reason to abort), so it runs on a context of its own.
constexpr std::chrono::seconds kAbortLimit{30};

// Hashes the file in 1 MiB reads, checking the context before each one so that a large file can be
// abandoned midway.
core::Result<std::string> fileSha256(const core::Context& ctx, const std::string& path, std::int64_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Fail(core::PathError("open", path, errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  std::int64_t done = 0;
  core::Result<std::string> out;
  while (done < size) {
    if (ctx.Done()) {
      out = core::Fail(ctx.ErrOrCanceled());
      break;
    }
    const ssize_t got = ::pread(fd, buf.data(), buf.size(), done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      out = core::Fail(core::PathError("read", path, errno));
      break;
    }
    // End of file before `size` means the file shrank since it was measured; without this check
    // the loop would never end.
    if (got == 0) {
      out = core::Fail(core::Errorf("文件 {} 在读取时变短了", path));
      break;
    }
    EVP_DigestUpdate(sha.get(), buf.data(), static_cast<std::size_t>(got));
    done += got;
  }
  ::close(fd);
  if (!out) return out;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(sha.get(), digest, &len);
  return core::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// The running total for the progress callback: each attempt adds what it
// sends and takes it back when it fails.
class Progress {
 public:
  // Keeps a reference, not a copy, so the callback must outlive this object.
  explicit Progress(const std::function<void(std::int64_t)>& report) : report_(report) {}
  void Add(std::int64_t delta) {
    if (!report_ || delta == 0) return;
    std::lock_guard lock(mu_);
    total_ += delta;
    // Called with mu_ held: reports arrive one at a time and in order, but a callback that calls
    // Add again would deadlock, and a slow one holds up the other parts.
    report_(total_);
  }

 private:
  const std::function<void(std::int64_t)>& report_;
  std::mutex mu_;  // guards total_ and serialises the reports
  std::int64_t total_ = 0;
};

// Runs `attempt` until it succeeds, fails for good (any error but a server's
// or a connection's), or runs out of tries, waiting with doubling backoff.
template <typename T>
core::Result<T> withRetries(const core::Context& ctx, const UploadOptions& options, std::atomic<int>& retries,
                            const std::function<core::Result<T>()>& attempt) {
  std::chrono::milliseconds wait = options.backoff;
  for (int i = 1;; ++i) {
    core::Result<T> r = attempt();
    // With attempts = 3 the third failure is returned at once, so there are at most two waits:
    // backoff, then twice that.
    if (r || i >= options.attempts || ctx.Done() || !r.error().Is(core::ErrUpstream)) return r;
    ++retries;
    if (ctx.WaitFor(wait)) return core::Fail(ctx.ErrOrCanceled());
    wait *= 2;
  }
}

// One multipart upload from create to complete; aborted when it fails.
core::Result<std::string> multipart(const core::Context& ctx, const Client& client, std::string_view key,
                                    const std::string& path, const PartPlan& plan, std::int64_t size,
                                    const UploadOptions& options, Progress& progress, std::atomic<int>& retries) {
  auto uploadId = withRetries<std::string>(ctx, options, retries,
                                           [&] { return client.CreateMultipartUpload(ctx, key, options.put); });
  if (!uploadId) return core::Fail(uploadId.error());

  // Cancelling this child stops the sibling parts but leaves ctx running, which is how the code
  // below tells a failed part from the caller's own end.
  const core::Context parts = ctx.Child();  // cancelled by the first part that fails for good
  // Sized up front so that each worker writes only its own slot, without a lock, and the list is
  // in part order whichever part finishes first.
  std::vector<CompletedPart> done(static_cast<std::size_t>(plan.parts));
  std::atomic<int> next{0};
  std::atomic<std::int64_t> partsSent{0};  // of the parts stored, taken back from the progress if this upload fails
  std::mutex failMu;  // guards failure
  std::optional<core::Error> failure;

  const auto worker = [&] {
    for (;;) {
      const int index = next.fetch_add(1);
      if (index >= plan.parts || parts.Done()) return;
      // For 20 MiB in parts of 8 MiB, indexes 0, 1 and 2 start at 0, 8 and 16 MiB, and the last is
      // cut to 4 MiB.
      const std::int64_t offset = plan.partSize * index;
      const FileRange range{path, offset, std::min(plan.partSize, size - offset)};
      auto etag = withRetries<std::string>(parts, options, retries, [&]() -> core::Result<std::string> {
        std::int64_t reported = 0;
        auto r = client.UploadPart(parts, key, *uploadId, index + 1, range, [&](std::int64_t sent) {
          // `sent` is cumulative for this attempt, so only the difference is added: reports of 100
          // and 250 add 100 and 150, and a failure then takes back 250.
          progress.Add(sent - reported);
          reported = sent;
        });
        if (!r) progress.Add(-reported);
        return r;
      });
      if (!etag) {
        std::lock_guard lock(failMu);
        // Only the first failure is kept; later ones may merely echo the cancellation below.
        if (!failure) failure = core::Wrap("上传第 " + std::to_string(index + 1) + " 个分片失败", etag.error());
        parts.Cancel();
        return;
      }
      done[static_cast<std::size_t>(index)] = {index + 1, *etag};
      partsSent += range.length;
    }
  };
  {
    // The jthreads join when this block closes, so `done`, `failure` and `partsSent` are read
    // afterwards with no worker running.
    std::vector<std::jthread> threads;
    const int n = std::max(1, std::min(options.parallel, plan.parts));
    for (int i = 0; i < n; ++i) threads.emplace_back(worker);
  }

  core::Result<std::string> result;
  if (ctx.Done()) {
    result = core::Fail(ctx.ErrOrCanceled());  // the caller's end, not the echo it caused in a part
  } else if (failure) {
    result = core::Fail(*failure);
  } else {
    result = withRetries<std::string>(ctx, options, retries,
                                      [&] { return client.CompleteMultipartUpload(ctx, key, *uploadId, done); });
  }
  if (!result) {
    // Failed attempts have already taken back their own bytes, so only the stored parts remain to
    // be subtracted; otherwise a restart would count them twice.
    progress.Add(-partsSent.load());
    const core::Context abortCtx = core::Context::Background().WithTimeout(kAbortLimit);
    (void)client.AbortMultipartUpload(abortCtx, key, *uploadId);
  }
  return result;
}

}  // namespace

// Chooses the part size, enlarging it when the requested one would need more than maxParts. A file
// no larger than one part, an empty one included, goes as a single object.
core::Result<PartPlan> PlanParts(std::int64_t size, std::int64_t partSize, int maxParts) {
  if (size < 0 || partSize <= 0 || maxParts <= 0) return core::Fail(core::Invalid("分片参数无效"));
  if (size <= partSize) return PartPlan{false, size, 1};
  // Rounded up: 1001 bytes in at most 10 parts needs 101 per part, giving nine full parts and a
  // last one of 92.
  const std::int64_t atLeast = (size + maxParts - 1) / maxParts;
  const std::int64_t ps = std::max(partSize, atLeast);
  if (ps > kMaxPartSize) {
    return core::Fail(core::Invalid(core::Errorf("文件太大（{} 字节），超出 S3 分片上传的上限", size).Text()));
  }
  return PartPlan{true, ps, static_cast<int>((size + ps - 1) / ps)};
}

core::Result<UploadResult> UploadFile(const core::Context& ctx, const Client& client, std::string_view key,
                                      const std::string& path, const UploadOptions& options) {
  if (options.partSize < kMinPartSize || options.parallel < 1 || options.attempts < 1) {
    return core::Fail(core::Invalid("上传参数无效：分片至少 5 MiB，并发与尝试次数至少为 1"));
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return core::Fail(core::PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return core::Fail(core::Invalid("不是普通文件: " + path));
  const std::int64_t size = st.st_size;
  auto plan = PlanParts(size, options.partSize, options.maxParts);
  if (!plan) return core::Fail(plan.error());

  UploadResult result;
  result.size = size;
  result.plan = *plan;
  UploadOptions opts = options;
  // A multipart upload sends its metadata when it is created, before any part, so the hash needs a
  // separate pass over the file first; PutObject sets it itself.
  if (!opts.put.metadata.contains("sha256")) {
    if (plan->multipart) {
      auto sha = fileSha256(ctx, path, size);
      if (!sha) return core::Fail(sha.error());
      opts.put.metadata["sha256"] = *sha;
    }
  }
  Progress progress(options.progress);
  std::atomic<int> retries{0};

  core::Result<std::string> version;
  if (!plan->multipart) {
    version = withRetries<std::string>(ctx, opts, retries, [&]() -> core::Result<std::string> {
      std::int64_t reported = 0;
      auto r = client.PutObject(ctx, key, FileRange{path, 0, size}, opts.put, [&](std::int64_t sent) {
        progress.Add(sent - reported);
        reported = sent;
      });
      if (!r) progress.Add(-reported);
      return r;
    });
  } else {
    for (;;) {
      version = multipart(ctx, client, key, path, *plan, size, opts, progress, retries);
      // An existing part is a conflict, which withRetries does not repeat. A fresh upload gets a
      // new id and so unused part numbers; restarts = 1 allows two uploads in all.
      if (version || !version.error().Is(ErrPartExists) || result.restarts >= opts.restarts) break;
      ++result.restarts;
    }
  }
  if (!version) return core::Fail(version.error());
  result.versionId = *version;

  auto head = client.HeadObject(ctx, key);
  if (!head) return core::Fail(core::Wrap("上传后确认对象失败", head.error()));
  if (head->size != size) {
    return core::Fail(core::Upstream(core::Errorf("上传后对象大小为 {} 字节，应为 {} 字节", head->size, size).Text()));
  }
  result.sha256 = head->metadata.contains("sha256") ? head->metadata.at("sha256") : opts.put.metadata["sha256"];
  result.retries = retries.load();
  return result;
}

}  // namespace pelora::s3
