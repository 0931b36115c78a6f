// Rate limits for alerts: a job that fails every five minutes, or a folder
// that stays nearly full, must not bury the administrator in messages.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "alerts/kinds.h"

namespace pelora::alerts {

// At most one alert per job and kind per window (an hour by default).
// Alerts about no job (the folder, the off-site queue) use job id 0 and are
// limited per kind. kJobRecovered always goes out, and clears the job's
// earlier alerts from the limiter, so the first failure after a recovery is
// news again and is sent at once.
//
// Safe from any number of threads; the clock is called without the lock
// held. One object serves every channel: the limit is on what the service
// says, not on each channel separately.
class RateLimiter {
 public:
  // Unix seconds.
  using Clock = std::function<std::int64_t()>;
  static constexpr std::int64_t kDefaultWindow = 3600;

  explicit RateLimiter(Clock clock, std::int64_t windowSeconds = kDefaultWindow);
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Whether an alert of `kind` about job `jobID` may go out now; when it
  // may, it is counted as sent. A clock that went back before the last
  // alert counts as a new window rather than silencing alerts until it
  // catches up.
  bool Allow(std::int64_t jobID, Kind kind);

 private:
  using Key = std::pair<std::int64_t, Kind>;

  // Set at construction, never changed.
  const Clock clock_;
  const std::int64_t window_;

  std::mutex mu_;
  // When each job and kind last had an alert sent. Entries older than the
  // window are dropped as Allow passes them, so the map holds at most the
  // alerts of the last window.
  std::map<Key, std::int64_t> lastSent_;  // guarded by mu_
};

}  // namespace pelora::alerts
