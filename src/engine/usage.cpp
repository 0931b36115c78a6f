// The usage summary of the backup folder, cached.
//
// Walking a large backup folder takes long, so readers are answered from the
// cache and never wait for a walk, except when there is no valid summary of
// the current folder yet (first call, after an invalidation, after the folder
// changed). A summary older than the lifetime is still answered, and one
// background refresh (never more: `busy`) brings it up to date.

#include <memory>
#include <utility>

#include "engine/engine.h"
#include "engine/usage_cache.h"
#include "files/files.h"

namespace pelora::engine {

namespace {

constexpr std::int64_t kUsageLifetimeSeconds = 30;

// A failed walk counts as an empty folder: the overview shows zeros rather
// than an error, and the next refresh tries again.
std::shared_ptr<const files::Usage> computeUsage(const core::Context& ctx, const std::string& root,
                                                 const std::string& dataDir) {
  auto usage = files::NewWithData(root, dataDir).Usage(ctx);
  return std::make_shared<const files::Usage>(usage ? std::move(*usage) : files::Usage{});
}

}  // namespace

std::optional<files::Usage> Engine::CachedUsage() {
  const std::string root = DestRoot();
  UsageCache& cache = *usage_;
  std::shared_ptr<const files::Usage> val;
  bool refresh = false;
  {
    std::unique_lock lock(cache.mu);
    if (!cache.valid || cache.root != root) return std::nullopt;
    val = cache.val;
    // A clock set back makes the age negative: treat that as stale too,
    // or the summary would stay frozen until the clock caught up.
    const std::int64_t age = now() - cache.at;
    if ((age > kUsageLifetimeSeconds || age < 0) && !cache.busy) {
      cache.busy = true;
      refresh = true;
    }
  }
  // Started outside the cache lock: spawn takes the task lock.
  if (refresh) spawn([this, root] { refreshUsage(root, dataDir_); });
  return *val;
}

files::Usage Engine::Usage() {
  if (auto cached = CachedUsage()) return std::move(*cached);
  const std::string root = DestRoot();
  auto val = computeUsage(ctx_, root, dataDir_);
  UsageCache& cache = *usage_;
  {
    std::lock_guard lock(cache.mu);
    cache.root = root;
    cache.val = val;
    cache.at = now();
    cache.valid = true;
  }
  return *val;
}

void Engine::refreshUsage(const std::string& root, const std::string& dataDir) {
  auto val = computeUsage(ctx_, root, dataDir);
  UsageCache& cache = *usage_;
  std::lock_guard lock(cache.mu);
  cache.busy = false;
  if (cache.root != root) return;
  cache.val = std::move(val);
  cache.at = now();
}

void Engine::InvalidateUsage() {
  std::lock_guard lock(usage_->mu);
  usage_->valid = false;
}

}  // namespace pelora::engine
