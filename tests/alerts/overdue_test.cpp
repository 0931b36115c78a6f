// Overdue jobs with a fake "now": intervals from the schedule, the grace
// period, gapped grids probed through a stand-in for the scheduler, and the
// jobs that are never overdue.
#include "alerts/overdue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace pelora::alerts {
namespace {

// Checks when a job counts as overdue, with the current time passed in as a number so that no test
// waits or reads the clock. The schedule, or an override in hours, gives an expected interval; a
// grace period is added to it, and the sum is counted from the last success or, failing that, from
// the job's creation. The helpers build jobs and lists of run times, which take the scheduler's
// place when the code looks for gaps.
constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 24 * kHour;
constexpr std::int64_t kCreated = 1735660800;      // 2025-01-01 00:00:00 +08:00
constexpr std::int64_t kLastSuccess = 1741547130;  // 2025-03-10 03:05:30 +08:00

// Enabled and created before kLastSuccess unless a test changes it, so a row has to name just what
// matters to it.
store::Job job(const std::string& interval, int every = 1, bool enabled = true) {
  store::Job j;
  j.ID = 3;
  j.Name = "网站";
  j.Interval = interval;
  j.Every = every;
  j.Hour = 2;
  j.Enabled = enabled;
  j.CreatedAt = kCreated;
  return j;
}

// A grid given as its slots, the way the scheduler's NextRunAt answers.
NextSlot gridOf(std::vector<std::int64_t> slots) {
  return [slots = std::move(slots)](std::int64_t t) -> std::optional<std::int64_t> {
    // Finds the first slot later than t, not t itself, so asking again with the answer moves on by
    // one slot.
    auto it = std::upper_bound(slots.begin(), slots.end(), t);
    if (it == slots.end()) return std::nullopt;
    return *it;
  };
}

std::int64_t utc(int year, int month, int day) {
  // tm counts years from 1900 and months from 0. timegm reads the fields as UTC, so the slots do
  // not shift with the machine's zone.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = 2;
  return static_cast<std::int64_t>(timegm(&tm));
}

// 02:00 on every weekday, none on Saturdays and Sundays (a three-day gap).
NextSlot weekdaysOnly() {
  std::vector<std::int64_t> slots;
  for (std::int64_t t = utc(2024, 12, 1); t < utc(2026, 12, 31); t += kDay) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    // Day 0 is Sunday and 6 is Saturday. From Friday 02:00 to Monday 02:00 is 72 hours, the three
    // days that the table expects.
    if (tm.tm_wday != 0 && tm.tm_wday != 6) slots.push_back(t);
  }
  return gridOf(std::move(slots));
}

// Day 31 of the months that have one: a grid that skips short months, up to
// 61 days between slots.
NextSlot thirtyFirstsOnly() {
  std::vector<std::int64_t> slots;
  for (int year = 2024; year <= 2060; ++year) {
    // July 31 to August 31 is 31 days, but March 31 to May 31 is 61, because April has no slot.
    for (int month : {1, 3, 5, 7, 8, 10, 12}) slots.push_back(utc(year, month, 31));
  }
  return gridOf(std::move(slots));
}

// Every day, one step 25 hours long as on a daylight-saving change.
NextSlot dailyWithLongDay() {
  std::vector<std::int64_t> slots;
  for (std::int64_t t = utc(2024, 12, 1); t < utc(2026, 12, 31); t += kDay) {
    // The slot of March 30 is at 02:00 and the next at 03:00 on March 31, which is 25 hours. The
    // steps before and after are 24 hours.
    slots.push_back(t > utc(2025, 3, 30) ? t + kHour : t);
  }
  return gridOf(std::move(slots));
}

TEST(Overdue, Table) {
  const struct {
    const char* name;
    store::Job job;
    Expectation expect;
    std::int64_t lastSuccess;
    // None for manual and disabled jobs, even with an override. ExpectHours 0 means no override.
    // The two gapped rows fit the larger of the longest gap and twice the plain interval: 3 days
    // against 2 for weekdays, and 61 against 62 for the 31sts.
    std::optional<std::int64_t> wantInterval;
    // When the job becomes overdue, counted from the last success (or the
    // creation, for a job that never succeeded); none: never overdue.
    std::optional<std::int64_t> wantAfter;
  } cases[] = {
      {"daily: a day and a quarter", job("daily"), {}, kLastSuccess, kDay, kDay + 6 * kHour},
      {"daily every 3 days: still regular", job("daily", 3), {}, kLastSuccess, 3 * kDay, 3 * kDay + 18 * kHour},
      {"an unknown word is daily, as the scheduler reads it", job("nightly"), {}, kLastSuccess, kDay, 30 * kHour},
      {"every 0 counts as 1", job("daily", 0), {}, kLastSuccess, kDay, 30 * kHour},
      {"hourly: at least an hour of grace", job("hourly"), {}, kLastSuccess, kHour, 2 * kHour},
      {"hourly every 6", job("hourly", 6), {}, kLastSuccess, 6 * kHour, 7 * kHour + 30 * 60},
      {"weekly: grace capped at a day", job("weekly"), {}, kLastSuccess, 7 * kDay, 8 * kDay},
      {"weekly every 2", job("weekly", 2), {}, kLastSuccess, 14 * kDay, 15 * kDay},
      {"monthly: 31 days", job("monthly"), {}, kLastSuccess, 31 * kDay, 32 * kDay},
      {"monthly every 3", job("monthly", 3), {}, kLastSuccess, 93 * kDay, 94 * kDay},
      {"override replaces the schedule",
       job("weekly"),
       {.ExpectHours = 12, .Grid = {}},
       kLastSuccess,
       12 * kHour,
       15 * kHour},
      {"override ignores a gapped grid",
       job("daily"),
       {.ExpectHours = 30, .Grid = weekdaysOnly()},
       kLastSuccess,
       30 * kHour,
       37 * kHour + 30 * 60},
      {"never succeeded: counted from creation", job("daily"), {}, 0, kDay, 30 * kHour},
      {"weekends left out: the longest gap, past twice the day",
       job("daily"),
       {.ExpectHours = 0, .Grid = weekdaysOnly()},
       kLastSuccess,
       3 * kDay,
       3 * kDay + 18 * kHour},
      {"short months skipped: twice the month",
       job("monthly"),
       {.ExpectHours = 0, .Grid = thirtyFirstsOnly()},
       kLastSuccess,
       62 * kDay,
       63 * kDay},
      {"a daylight-saving hour is no gap",
       job("daily"),
       {.ExpectHours = 0, .Grid = dailyWithLongDay()},
       kLastSuccess,
       kDay,
       30 * kHour},
      {"manual", job("manual"), {}, kLastSuccess, std::nullopt, std::nullopt},
      {"no interval is manual", job(""), {}, kLastSuccess, std::nullopt, std::nullopt},
      {"manual even with an override",
       job("manual"),
       {.ExpectHours = 24, .Grid = {}},
       kLastSuccess,
       std::nullopt,
       std::nullopt},
      {"disabled", job("daily", 1, false), {}, kLastSuccess, std::nullopt, std::nullopt},
      {"disabled even with an override",
       job("hourly", 1, false),
       {.ExpectHours = 1, .Grid = {}},
       kLastSuccess,
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expectedInterval(c.job, c.expect), c.wantInterval);
    // Repeats the choice of starting point that overdueSince has to make, so wantAfter can be
    // written as a plain duration.
    const std::int64_t from = c.lastSuccess > 0 ? c.lastSuccess : c.job.CreatedAt;
    if (!c.wantAfter) {
      // Even 1000 days later there is no answer, so these jobs are exempt and not merely given
      // more time.
      EXPECT_EQ(overdueSince(c.job, c.lastSuccess, from + 1000 * kDay, c.expect), std::nullopt);
      continue;
    }
    const std::int64_t deadline = from + *c.wantAfter;
    // One hour is within the limit of every row; the shortest, for an hourly job, is two hours.
    EXPECT_EQ(overdueSince(c.job, c.lastSuccess, from + kHour, c.expect), std::nullopt);
    EXPECT_EQ(overdueSince(c.job, c.lastSuccess, deadline, c.expect), std::nullopt) << "due, not yet overdue";
    // One second past the deadline is enough, and the answer is the deadline itself and not the
    // time of asking.
    EXPECT_EQ(overdueSince(c.job, c.lastSuccess, deadline + 1, c.expect), deadline);
    EXPECT_EQ(overdueSince(c.job, c.lastSuccess, deadline + 90 * kDay, c.expect), deadline) << "the start stays put";
  }
}

TEST(Overdue, NeverSucceededWithoutCreationTimeIsUnknown) {
  store::Job j = job("daily");
  // With neither a success nor a creation time there is nothing to count from; starting at 0 would
  // make the job decades late. In the last check 31 hours have passed against a limit of 30, so
  // the deadline is returned.
  j.CreatedAt = 0;
  EXPECT_EQ(overdueSince(j, 0, kLastSuccess, {}), std::nullopt);
  // With a success on record the creation time is not needed.
  EXPECT_EQ(overdueSince(j, kLastSuccess, kLastSuccess + 31 * kHour, {}), kLastSuccess + 30 * kHour);
}

TEST(Overdue, GraceBounds) {
  const struct {
    std::int64_t interval, want;
  } cases[] = {
      {kHour, kHour},    {4 * kHour, kHour}, {8 * kHour, 2 * kHour},
      {kDay, 6 * kHour}, {4 * kDay, kDay},   {31 * kDay, kDay},
  };
  // The grace is a quarter of the interval, held between one hour and one day. 8 hours give 2, 4
  // days give exactly the full day, and 31 days would give 7.75 days but are cut to one.
  for (const auto& c : cases) EXPECT_EQ(gracePeriod(c.interval), c.want) << c.interval;
}

}  // namespace
}  // namespace pelora::alerts
