// Rate limits for alerts.

#include "alerts/ratelimit.h"

namespace pelora::alerts {

RateLimiter::RateLimiter(Clock clock, std::int64_t windowSeconds) : clock_(std::move(clock)), window_(windowSeconds) {}

bool RateLimiter::Allow(std::int64_t jobID, Kind kind) {
  const std::int64_t now = clock_();
  std::lock_guard lock(mu_);
  // With a window of 3600, an alert sent at 1000 still blocks at 4599; at 4600 its entry is
  // dropped here, before the lookup.
  std::erase_if(lastSent_, [&](const auto& entry) { return entry.second + window_ <= now; });
  if (kind == Kind::kJobRecovered) {
    std::erase_if(lastSent_, [&](const auto& entry) { return entry.first.first == jobID; });
    return true;
  }
  const Key key{jobID, kind};
  // An entry later than now, left by a clock that went back, does not block and is overwritten
  // below.
  if (auto it = lastSent_.find(key); it != lastSent_.end() && it->second <= now) return false;
  lastSent_[key] = now;
  return true;
}

}  // namespace pelora::alerts
