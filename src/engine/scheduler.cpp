// When a job is due: schedule grids and the due test of each pass.

#include "engine/scheduler.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "engine/engine.h"

namespace pelora::engine {

namespace {

constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 24 * kHour;
constexpr std::int64_t kWeek = 7 * kDay;
// How far the slot walks look around the period index; keeps a pass short.
constexpr std::int64_t kWalk = 4000;
constexpr auto kPassPeriod = std::chrono::seconds(20);
// Grid steps beyond this (over ten thousand years of hours) have no slot, so
// every year stays far inside what the C library's calendar fields hold.
constexpr std::int64_t kMaxSteps = 100'000'000;

enum class Kind { kNone, kHourly, kDaily, kWeekly, kMonthly };

Kind kindOf(const store::Job& job) {
  if (job.Interval.empty() || job.Interval == "manual") return Kind::kNone;
  if (job.Interval == "hourly") return Kind::kHourly;
  if (job.Interval == "weekly") return Kind::kWeekly;
  if (job.Interval == "monthly") return Kind::kMonthly;
  return Kind::kDaily;  // "daily" and any unknown word
}

std::int64_t everyOf(const store::Job& job) { return job.Every <= 0 ? 1 : job.Every; }

std::tm localFields(std::int64_t t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

std::int64_t offsetAt(std::int64_t t) { return localFields(t).tm_gmtoff; }

// Days from 1970-01-01 to the civil date; `day` may run past the month's end
// (day 32 of January is 1 February).
std::int64_t daysFromCivil(std::int64_t year, int month, std::int64_t day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yoe = year - era * 400;
  const std::int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468 + (day - 1);
}

// The instant at which the local clock reads `local` (local calendar time
// counted in seconds as if it were UTC). Only localtime_r is used: glibc's
// mktime re-reads the zone file on every call when TZ is unset, which made
// a pass over many jobs ten times slower. A clock time skipped by a
// daylight-saving change maps to the instant one offset step later, and a
// repeated one to one of its two instants, the same way on every call.
std::int64_t fromLocal(std::int64_t local) {
  const std::int64_t first = offsetAt(local);
  std::int64_t t = local - first;
  if (const std::int64_t second = offsetAt(t); second != first) t = local - second;
  return t;
}

std::int64_t localInstant(std::int64_t year, int month, std::int64_t day, int hour, int minute) {
  return fromLocal(daysFromCivil(year, month, day) * kDay + static_cast<std::int64_t>(hour) * kHour +
                   static_cast<std::int64_t>(minute) * 60);
}

// Local midnight of 2024-01-01, fixed for the life of the process.
std::int64_t anchor() {
  static const std::int64_t a = localInstant(2024, 1, 1, 0, 0);
  return a;
}

std::int64_t anchorWeek() {
  static const std::int64_t w = weekStart(anchor());
  return w;
}

std::int64_t anchorDay() {
  static const std::int64_t d = dayStart(anchor());
  return d;
}

}  // namespace

int daysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  if (month == 2) {
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 29 : 28;
  }
  return kDays[month - 1];
}

std::int64_t dayStart(std::int64_t t) {
  const std::tm tm = localFields(t);
  return localInstant(tm.tm_year + 1900LL, tm.tm_mon + 1, tm.tm_mday, 0, 0);
}

std::int64_t weekStart(std::int64_t t) {
  const std::tm tm = localFields(t);
  const int back = tm.tm_wday == 0 ? 6 : tm.tm_wday - 1;  // weeks begin on Monday
  return localInstant(tm.tm_year + 1900LL, tm.tm_mon + 1, tm.tm_mday - back, 0, 0);
}

std::int64_t periodIndex(const store::Job& job, std::int64_t t) {
  const std::int64_t every = everyOf(job);
  switch (kindOf(job)) {
    case Kind::kHourly: {
      // Cut down on the absolute hour grid; the walk absorbs zones whose
      // offset is not a whole number of hours.
      const std::int64_t hour = t - ((t % kHour) + kHour) % kHour;
      return (hour - anchor()) / kHour / every;
    }
    case Kind::kWeekly:
      return (weekStart(t) - anchorWeek()) / kWeek / every;
    case Kind::kMonthly: {
      const std::tm tm = localFields(t);
      return (12 * (static_cast<std::int64_t>(tm.tm_year) + 1900 - 2024) + tm.tm_mon) / every;
    }
    case Kind::kDaily:
    case Kind::kNone:
      break;
  }
  return (dayStart(t) - anchorDay()) / kDay / every;
}

std::optional<std::int64_t> slotAt(const store::Job& job, std::int64_t i) {
  if (i < 0 || i > kMaxSteps) return std::nullopt;
  const std::int64_t n = i * everyOf(job);
  if (n > kMaxSteps) return std::nullopt;
  switch (kindOf(job)) {
    case Kind::kHourly: {
      // Elapsed hours from the anchor, so the local hour moves with a
      // daylight-saving change; the minute is set within that hour.
      const std::int64_t t = anchor() + n * kHour;
      const std::tm tm = localFields(t);
      return t - tm.tm_min * 60 - tm.tm_sec + static_cast<std::int64_t>(job.Minute) * 60;
    }
    case Kind::kWeekly: {
      const std::tm monday = localFields(anchorWeek());
      const int offset = job.Weekday == 0 ? 6 : job.Weekday - 1;
      return localInstant(monday.tm_year + 1900LL, monday.tm_mon + 1, monday.tm_mday + 7 * n + offset, job.Hour,
                          job.Minute);
    }
    case Kind::kMonthly: {
      const int year = 2024 + static_cast<int>(n / 12);  // months counted from January 2024
      const int month = 1 + static_cast<int>(n % 12);
      const int day = std::min(job.DayOfMonth <= 0 ? 1 : job.DayOfMonth, daysIn(year, month));
      return localInstant(year, month, day, job.Hour, job.Minute);
    }
    case Kind::kDaily:
    case Kind::kNone:
      break;
  }
  return localInstant(2024, 1, 1 + n, job.Hour, job.Minute);
}

std::optional<std::int64_t> LatestSlot(const store::Job& job, std::int64_t now) {
  if (!job.Enabled || kindOf(job) == Kind::kNone) return std::nullopt;
  const std::int64_t k = periodIndex(job, now);
  for (std::int64_t i = k + 1, last = std::max<std::int64_t>(0, k - kWalk); i >= last; --i) {
    if (auto slot = slotAt(job, i); slot && *slot <= now) return slot;
  }
  return std::nullopt;
}

std::optional<std::int64_t> NextRunAt(const store::Job& job, std::int64_t now) {
  if (!job.Enabled || kindOf(job) == Kind::kNone) return std::nullopt;
  const std::int64_t k = periodIndex(job, now);
  for (std::int64_t i = std::max<std::int64_t>(0, k - 1); i < k + kWalk; ++i) {
    if (auto slot = slotAt(job, i); slot && *slot > now) return slot;
  }
  return std::nullopt;
}

bool shouldFire(const store::Job& job, std::int64_t now) {
  // A failed run is retried after its delay. With retries off the grid
  // decides, as for any other outcome: leaving such a job out of the grid
  // would stop a scheduled backup silently after one bad night, with
  // nothing but an old "failed" in the list to show for it.
  if (job.LastRunAt && job.LastStatus == store::kRunFailed && job.RetryMinutes > 0) {
    return now >= *job.LastRunAt + static_cast<std::int64_t>(job.RetryMinutes) * 60;
  }
  const std::optional<std::int64_t> slot = LatestSlot(job, now);
  if (!slot) return false;
  // LastRunAt is when the last run ended, so every slot that passed during
  // downtime or a long run collapses into one run.
  if (job.LastRunAt) return *job.LastRunAt < *slot;
  // A new job does not run for a slot that passed before it existed.
  if (job.CreatedAt != 0) return *slot > job.CreatedAt;
  return true;
}

void Engine::StartScheduler() {
  spawn([this] {
    while (!schedCtx_.WaitFor(kPassPeriod)) runDueJobs();
  });
}

void Engine::runDueJobs() {
  auto jobs = db_->ListJobs();
  if (!jobs) return;  // tried again at the next pass
  const std::int64_t t = now();
  for (const store::Job& job : *jobs) {
    if (!job.Enabled || kindOf(job) == Kind::kNone || !shouldFire(job, t)) continue;
    // A refused trigger (still running, stopping) is retried next pass
    // while the job stays due.
    (void)TriggerRun(job.ID, "schedule");
  }
  dueDrills(t);
}

}  // namespace pelora::engine
