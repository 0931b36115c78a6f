// The schedule grid and the due test, under UTC+8 without daylight saving,
// and one scheduler pass of a real engine on a fake clock.
#include "engine/scheduler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>

#include "core/timefmt.h"
#include "engine_fixture.h"

namespace pelora::engine {
namespace {

// The grid's anchor is fixed at the first call in the process: the zone
// must be in place before any test runs.
[[maybe_unused]] const bool kZoneSet = [] {
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  return true;
}();

// "2025-03-10 02:59" or "2025-03-10 02:59:30", local time.
std::int64_t at(const char* text) {
  std::tm tm{};
  int sec = 0;
  const int n =
      std::sscanf(text, "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &sec);
  EXPECT_GE(n, 5) << text;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

std::string show(std::optional<std::int64_t> t) { return t ? core::FormatRFC3339(*t) : "none"; }

store::Job job(const std::string& interval, int every, int hour, int minute) {
  store::Job j;
  j.ID = 1;
  j.Interval = interval;
  j.Every = every;
  j.Hour = hour;
  j.Minute = minute;
  j.DayOfMonth = 1;
  j.Enabled = true;
  return j;
}

store::Job weekly(int weekday, int every) {
  store::Job j = job("weekly", every, 2, 30);
  j.Weekday = weekday;
  return j;
}

store::Job monthly(int day, int every) {
  store::Job j = job("monthly", every, 4, 0);
  j.DayOfMonth = day;
  return j;
}

struct SlotCase {
  const char* name;
  store::Job job;
  const char* now;
  const char* latest;  // nullptr: none
  const char* next;
};

class SlotTable : public ::testing::TestWithParam<SlotCase> {};

TEST_P(SlotTable, LatestAndNext) {
  const SlotCase& c = GetParam();
  const std::int64_t now = at(c.now);
  const std::optional<std::int64_t> latest = c.latest ? std::optional(at(c.latest)) : std::nullopt;
  EXPECT_EQ(show(LatestSlot(c.job, now)), show(latest));
  EXPECT_EQ(show(NextRunAt(c.job, now)), show(at(c.next)));
}

INSTANTIATE_TEST_SUITE_P(
    Grid, SlotTable,
    ::testing::Values(
        SlotCase{"daily", job("daily", 1, 3, 0), "2025-03-10 02:59", "2025-03-09 03:00", "2025-03-10 03:00"},
        // A slot is "latest" from its own second on, and "next" only before it.
        SlotCase{"dailyOnTheSlot", job("daily", 1, 3, 0), "2025-03-10 03:00", "2025-03-10 03:00", "2025-03-11 03:00"},
        // Every 2 days counts from 2024-01-01 as day 0: the even days.
        SlotCase{"dailyEvery2", job("daily", 2, 3, 0), "2025-03-10 02:59", "2025-03-08 03:00", "2025-03-10 03:00"},
        SlotCase{"dailyEvery2Later", job("daily", 2, 3, 0), "2025-03-11 12:00", "2025-03-10 03:00", "2025-03-12 03:00"},
        // An unknown interval word and an every of 0 mean daily, every day.
        SlotCase{"unknownIsDaily", job("fortnightly", 0, 3, 0), "2025-03-10 02:59", "2025-03-09 03:00",
                 "2025-03-10 03:00"},
        SlotCase{"weeklySunday", weekly(0, 1), "2025-03-10 12:00", "2025-03-09 02:30", "2025-03-16 02:30"},
        SlotCase{"weeklyWednesdayEvery2", weekly(3, 2), "2025-03-10 12:00", "2025-02-26 02:30", "2025-03-12 02:30"},
        SlotCase{"monthly31InFebruary", monthly(31, 1), "2025-02-20 12:00", "2025-01-31 04:00", "2025-02-28 04:00"},
        SlotCase{"monthly31InMarch", monthly(31, 1), "2025-03-20 12:00", "2025-02-28 04:00", "2025-03-31 04:00"},
        SlotCase{"monthly31LeapFebruary", monthly(31, 1), "2024-02-20 12:00", "2024-01-31 04:00", "2024-02-29 04:00"},
        // Every 3 months from January: January, April, July, October.
        SlotCase{"monthlyEvery3", monthly(15, 3), "2025-05-20 12:00", "2025-04-15 04:00", "2025-07-15 04:00"},
        SlotCase{"hourlyEvery6", job("hourly", 6, 0, 15), "2025-03-10 02:59", "2025-03-10 00:15", "2025-03-10 06:15"},
        SlotCase{"hourlyEvery6AcrossMidnight", job("hourly", 6, 0, 15), "2025-03-10 23:00", "2025-03-10 18:15",
                 "2025-03-11 00:15"},
        // Before the grid starts there is no latest slot, but a next one.
        SlotCase{"beforeTheAnchor", job("daily", 1, 3, 0), "2023-12-31 12:00", nullptr, "2024-01-01 03:00"}),
    [](const ::testing::TestParamInfo<SlotCase>& info) { return std::string(info.param.name); });

TEST(Scheduler, NoScheduleNoSlots) {
  store::Job disabled = job("daily", 1, 3, 0);
  disabled.Enabled = false;
  const store::Job manual = job("manual", 1, 3, 0);
  const store::Job empty = job("", 1, 3, 0);
  for (const store::Job& j : {disabled, manual, empty}) {
    SCOPED_TRACE(j.Interval + (j.Enabled ? " enabled" : " disabled"));
    EXPECT_FALSE(shouldFire(j, at("2025-03-10 12:00")));
    EXPECT_FALSE(LatestSlot(j, at("2025-03-10 12:00")));
    EXPECT_FALSE(NextRunAt(j, at("2025-03-10 12:00")));
  }
}

TEST(Scheduler, DowntimeCollapsesIntoOneRun) {
  // Last run on Sunday night; the service is down Monday 01:00 to Thursday 12:00.
  store::Job j = job("daily", 1, 3, 0);
  j.LastRunAt = at("2025-03-09 03:10");
  j.LastStatus = "success";
  EXPECT_FALSE(shouldFire(j, at("2025-03-10 00:59")));
  EXPECT_TRUE(shouldFire(j, at("2025-03-13 12:00:20")));
  // The catch-up run ends after every missed slot: nothing more until Friday.
  j.LastRunAt = at("2025-03-13 12:04");
  EXPECT_FALSE(shouldFire(j, at("2025-03-13 12:04:20")));
  EXPECT_FALSE(shouldFire(j, at("2025-03-14 02:59:59")));
  EXPECT_TRUE(shouldFire(j, at("2025-03-14 03:00")));
}

TEST(Scheduler, NewJobWaitsForItsFirstSlot) {
  store::Job j = job("daily", 1, 3, 0);
  j.CreatedAt = at("2025-03-10 10:00");
  EXPECT_FALSE(shouldFire(j, at("2025-03-10 10:00:20")));
  EXPECT_FALSE(shouldFire(j, at("2025-03-11 02:59:59")));
  EXPECT_TRUE(shouldFire(j, at("2025-03-11 03:00")));
  // An old record without a creation time runs at once for the latest slot.
  j.CreatedAt = 0;
  EXPECT_TRUE(shouldFire(j, at("2025-03-10 10:00:20")));
}

TEST(Scheduler, FailedRunIsRetriedAfterItsDelay) {
  store::Job j = job("daily", 1, 3, 0);
  j.RetryMinutes = 30;
  j.LastRunAt = at("2025-03-10 03:05");
  j.LastStatus = "failed";
  EXPECT_FALSE(shouldFire(j, at("2025-03-10 03:34:59")));
  EXPECT_TRUE(shouldFire(j, at("2025-03-10 03:35")));
  // Each further failure waits its own 30 minutes.
  j.LastRunAt = at("2025-03-10 03:36");
  EXPECT_FALSE(shouldFire(j, at("2025-03-10 04:05:59")));
  EXPECT_TRUE(shouldFire(j, at("2025-03-10 04:06")));
  // Any other outcome hands the job back to the grid.
  for (const char* status : {"success", "partial", "canceled"}) {
    j.LastStatus = status;
    EXPECT_FALSE(shouldFire(j, at("2025-03-10 04:06"))) << status;
    EXPECT_TRUE(shouldFire(j, at("2025-03-11 03:00"))) << status;
  }
}

TEST(Scheduler, FailedRunWithoutRetriesKeepsTheGrid) {
  // Retries off must not park the job for good: it runs at its next slot.
  store::Job j = job("daily", 1, 3, 0);
  j.RetryMinutes = 0;
  j.LastRunAt = at("2025-03-10 03:05");
  j.LastStatus = "failed";
  EXPECT_FALSE(shouldFire(j, at("2025-03-10 03:05:20")));
  EXPECT_FALSE(shouldFire(j, at("2025-03-11 02:59:59")));
  EXPECT_TRUE(shouldFire(j, at("2025-03-11 03:00")));
  EXPECT_EQ(show(NextRunAt(j, at("2025-03-10 03:05:20"))), show(at("2025-03-11 03:00")));
}

TEST(Scheduler, SlotsPassedDuringALongRunAreNotRunAfterwards) {
  // Hourly on the hour; a run from 10:00 to 12:30 outlasts the 11:00 and
  // 12:00 slots.
  store::Job j = job("hourly", 1, 0, 0);
  j.LastRunAt = at("2025-03-10 12:30");
  j.LastStatus = "success";
  EXPECT_FALSE(shouldFire(j, at("2025-03-10 12:30:20")));
  EXPECT_FALSE(shouldFire(j, at("2025-03-10 12:59:59")));
  EXPECT_TRUE(shouldFire(j, at("2025-03-10 13:00")));
}

// One pass of a real engine: only the enabled, scheduled, due job is started,
// with the trigger "schedule"; once its run has ended it is not due again.
TEST(Scheduler, PassTriggersDueJobs) {
  testing::EngineHome home;
  Config cfg = home.config();
  // Two days ahead, so the latest daily slot is after the jobs' creation.
  const std::int64_t fakeNow = core::NowUnix() + 2 * 86400;
  cfg.Now = [fakeNow] { return fakeNow; };
  auto e = home.open(cfg);
  ASSERT_TRUE(e);

  // No SSH credentials and no panel: a run fails at once, without a network.
  store::Server s;
  s.Name = "plain";
  s.Kind = "generic";
  s.Host = "127.0.0.1";
  s.SSHPort = 22;
  s.Mode = "ssh";
  auto sid = e->Store().CreateServer(s);
  ASSERT_TRUE(sid);
  auto add = [&](const std::string& name, const std::string& interval, bool enabled) {
    store::Job j = job(interval, 1, 3, 0);
    j.ServerID = *sid;
    j.Name = name;
    j.Targets = {{"site", "www", "/www/wwwroot/www", ""}};
    j.Enabled = enabled;
    auto id = e->Store().CreateJob(j);
    EXPECT_TRUE(id);
    return id.value_or(0);
  };
  const std::int64_t due = add("due", "daily", true);
  const std::int64_t disabled = add("disabled", "daily", false);
  const std::int64_t manual = add("manual", "manual", true);

  auto runsOf = [&](std::int64_t jobID) {
    return e->Store().ListRunsFiltered(jobID, {}, 50).value_or(std::vector<store::Run>{});
  };
  auto waitIdle = [&] {
    for (int i = 0; i < 500 && !e->RunningJobs().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return e->RunningJobs().empty();
  };

  EngineInternals::runDueJobs(*e);
  ASSERT_TRUE(waitIdle());
  const auto runs = runsOf(due);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Trigger, "schedule");
  EXPECT_TRUE(runsOf(disabled).empty());
  EXPECT_TRUE(runsOf(manual).empty());
  EXPECT_EQ(e->Store().GetJob(due)->LastRunAt, fakeNow);

  EngineInternals::runDueJobs(*e);
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(runsOf(due).size(), 1u);
}

}  // namespace
}  // namespace pelora::engine
