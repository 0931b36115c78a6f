// The alert rate limit with a fake clock: one per job and kind per hour,
// recoveries always and resetting, and one winner among racing callers.
#include "alerts/ratelimit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "testutil.h"

namespace pelora::alerts {
namespace {

// Tests move time by changing `now`. It is atomic because the racing test's callers read it at the
// same time. The function returned by fn() holds a pointer to this object, so the clock must
// outlive the limiter; each test declares it first for that reason.
struct FakeClock {
  std::atomic<std::int64_t> now{1741547130};
  RateLimiter::Clock fn() {
    return [this] { return now.load(); };
  }
};

TEST(RateLimiter, OnePerJobAndKindPerHour) {
  FakeClock clock;
  RateLimiter limiter(clock.fn());
  EXPECT_TRUE(limiter.Allow(1, Kind::kRunFailed));
  EXPECT_FALSE(limiter.Allow(1, Kind::kRunFailed));
  EXPECT_TRUE(limiter.Allow(1, Kind::kSizeWarning)) << "another kind";
  EXPECT_TRUE(limiter.Allow(2, Kind::kRunFailed)) << "another job";
  EXPECT_TRUE(limiter.Allow(0, Kind::kFolderNearlyFull)) << "about no job";
  EXPECT_FALSE(limiter.Allow(0, Kind::kFolderNearlyFull));
  // At 3599 seconds the window is still closed. One second more makes exactly 3600, and the
  // boundary itself already allows an alert.
  clock.now += 3599;
  EXPECT_FALSE(limiter.Allow(1, Kind::kRunFailed));
  clock.now += 1;
  EXPECT_TRUE(limiter.Allow(1, Kind::kRunFailed)) << "an hour after the last one sent";
  EXPECT_FALSE(limiter.Allow(1, Kind::kRunFailed));
}

TEST(RateLimiter, SuppressedAlertsDoNotExtendTheWindow) {
  FakeClock clock;
  RateLimiter limiter(clock.fn());
  ASSERT_TRUE(limiter.Allow(1, Kind::kJobOverdue));
  // Five refusals bring the clock to 3000 seconds. The sixth step makes 3600 since the alert that
  // was sent, which passes only if the refusals left the recorded time alone.
  for (int i = 0; i < 5; ++i) {
    clock.now += 600;
    EXPECT_FALSE(limiter.Allow(1, Kind::kJobOverdue));
  }
  clock.now += 600;
  EXPECT_TRUE(limiter.Allow(1, Kind::kJobOverdue));
}

TEST(RateLimiter, RecoveryAlwaysGoesOutAndResetsTheJob) {
  FakeClock clock;
  RateLimiter limiter(clock.fn());
  ASSERT_TRUE(limiter.Allow(1, Kind::kRunFailed));
  ASSERT_TRUE(limiter.Allow(2, Kind::kRunFailed));
  EXPECT_TRUE(limiter.Allow(1, Kind::kJobRecovered));
  EXPECT_TRUE(limiter.Allow(1, Kind::kJobRecovered));
  // Sixty seconds is far inside the hour, so job 1 can pass only through its recovery.
  clock.now += 60;
  EXPECT_TRUE(limiter.Allow(1, Kind::kRunFailed)) << "a failure after a recovery is news";
  EXPECT_FALSE(limiter.Allow(2, Kind::kRunFailed)) << "only the recovered job is reset";
}

TEST(RateLimiter, ClockGoingBackDoesNotSilence) {
  FakeClock clock;
  RateLimiter limiter(clock.fn());
  ASSERT_TRUE(limiter.Allow(1, Kind::kRunFailed));
  // The elapsed time is now -7200 seconds. A plain "less than an hour" test would refuse until the
  // clock caught up, three hours later.
  clock.now -= 2 * 3600;
  EXPECT_TRUE(limiter.Allow(1, Kind::kRunFailed));
  EXPECT_FALSE(limiter.Allow(1, Kind::kRunFailed));
}

TEST(RateLimiter, RacingCallersGetOneAlert) {
  FakeClock clock;
  RateLimiter limiter(clock.fn());
  std::atomic<int> allowed{0};
  // Up to 400 calls compete at one frozen time, so checking and recording must happen as one step.
  testutil::RunTogether(8, [&](int) {
    for (int i = 0; i < 50; ++i) {
      if (limiter.Allow(7, Kind::kJobOverdue)) ++allowed;
    }
  });
  EXPECT_EQ(allowed.load(), 1);
}

}  // namespace
}  // namespace pelora::alerts
