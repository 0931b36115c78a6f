// The update checker's cached state, its daily schedule and the skipped
// version. The feed is read through update::Checker; nothing here is
// persisted but the skipped version ("update_skipped").

#include <mutex>
#include <optional>

#include "core/log.h"
#include "engine/engine.h"
#include "version/version.h"

namespace pelora::engine {

namespace {

constexpr std::int64_t kFetchEvery = 24 * 3600;  // after a successful fetch
constexpr std::int64_t kRetryAfter = 6 * 3600;   // after a failed check
constexpr auto kFirstCheck = std::chrono::seconds(45);
constexpr auto kCheckPeriod = std::chrono::hours(24);
constexpr auto kFetchLimit = std::chrono::seconds(20);

}  // namespace

struct Engine::UpdateState {
  std::mutex mu;  // guards every field below; never held during the fetch
  std::optional<update::Status> status;
  std::int64_t fetchedAt = 0;  // last successful fetch, 0 if none
  std::int64_t failedAt = 0;   // last failed check, 0 after a success
  std::string lastErr;         // cleared by a success
  bool checking = false;
  bool noFeed = false;  // the last check found no feed address to read
};

Engine::UpdateState& Engine::updater() {
  std::call_once(updateOnce_, [this] { update_ = std::make_shared<UpdateState>(); });
  return *update_;
}

void Engine::checkUpdates() {
  UpdateState& u = updater();
  const std::int64_t t = now();
  {
    std::lock_guard lock(u.mu);
    if (u.checking || (u.fetchedAt != 0 && t - u.fetchedAt < kFetchEvery) ||
        (u.failedAt != 0 && t - u.failedAt < kRetryAfter)) {
      return;
    }
    u.checking = true;
  }
  struct Done {
    UpdateState& u;
    ~Done() {
      std::lock_guard lock(u.mu);
      u.checking = false;
    }
  } done{u};
  auto fail = [&u, t](const std::string& message) {
    std::lock_guard lock(u.mu);
    u.failedAt = t;
    u.lastErr = message;
  };

  std::string address;
  if (auto stored = db_->GetSecret("update_feed")) address = *stored;
  update::CheckerOptions options;
  options.allowPrivate = cfg_.AllowPrivateUpdate;
  options.resolve = cfg_.OutboundResolve;
  const DeviceInfo device = DetectDevice();
  auto checker = update::Checker::New(address, version::kVersion,
                                      update::Machine{device.Platform, device.Package, device.Install, device.Arch},
                                      std::move(options));
  {
    std::lock_guard lock(u.mu);
    u.noFeed = !checker && checker.error().Is(update::ErrNoFeed);
  }
  if (!checker) {
    // With no address at all there is nothing to fail: the status says so,
    // and a feed stored later is read at the next look.
    if (!checker.error().Is(update::ErrNoFeed)) fail(checker.error().Text());
    return;
  }

  // The engine's context rather than the caller's: a browser that goes
  // away does not abort the check, a stopping engine does.
  auto feed = checker->Fetch(ctx_.WithTimeout(kFetchLimit));
  std::string skipped;
  if (auto stored = db_->GetSecret("update_skipped")) skipped = *stored;
  if (!feed) {
    fail(feed.error().Text());
    std::lock_guard lock(u.mu);
    if (!u.status) {
      update::Status s;
      s.Current = version::kVersion;
      s.FeedURL = checker->FeedURL();
      s.Error = feed.error().Text();
      u.status = std::move(s);
    }
    return;
  }

  update::Status status = checker->Evaluate(skipped, t, *feed);
  bool announce = false;
  {
    std::lock_guard lock(u.mu);
    u.failedAt = 0;
    u.lastErr.clear();
    u.fetchedAt = t;
    announce = status.Available && !(u.status && u.status->Available);
    u.status = status;
  }
  if (announce) {
    core::Logf("发现新版本 {}（当前 {}）", status.Latest, status.Current);
    broker_.Publish("update.available", status.ToJson());
  }
}

update::Status Engine::cachedUpdateStatus() {
  UpdateState& u = updater();
  std::lock_guard lock(u.mu);
  update::Status s = u.status.value_or(update::Status{});
  if (s.Current.empty()) s.Current = version::kVersion;
  if (s.FeedURL.empty()) s.FeedURL = std::string(update::BuiltinFeedURL());
  if (s.Error.empty()) s.Error = u.lastErr;
  if (s.Error.empty() && s.Latest.empty() && u.noFeed) s.Error = update::ErrNoFeed.Text();
  return s;
}

update::Status Engine::UpdateStatus(bool refresh) {
  UpdateState& u = updater();
  bool attempt = false;
  {
    std::lock_guard lock(u.mu);
    attempt = refresh || !u.status || u.status->Latest.empty() || (u.fetchedAt == 0 && u.failedAt == 0);
  }
  if (attempt) checkUpdates();
  return cachedUpdateStatus();
}

core::Status Engine::SkipUpdate(const std::string& version) {
  if (auto stored = db_->SetSecret("update_skipped", version); !stored) return stored;
  {
    UpdateState& u = updater();
    std::lock_guard lock(u.mu);
    if (u.status && !u.status->Latest.empty()) u.status->ApplySkip(version);
  }
  broker_.Publish("update.available", cachedUpdateStatus().ToJson());
  return {};
}

void Engine::StartUpdateChecker() {
  spawn([this] {
    if (ctx_.WaitFor(kFirstCheck)) return;
    do {
      checkUpdates();
    } while (!ctx_.WaitFor(kCheckPeriod));
  });
}

}  // namespace pelora::engine
