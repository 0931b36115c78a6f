// One scheduler pass over many jobs: for each job the due test of the pass
// and the next-run time the job list shows, on 10,000 jobs of every schedule
// kind and history. Prints the median and p95 of the wall time over the
// repetitions, the median of the thread's CPU time (which a loaded machine
// does not inflate), and a last line "scheduler_pass_ms=X" (the wall-time
// median).
//
//   scheduler_bench [--jobs N] [--reps N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "engine/scheduler.h"
#include "store/records.h"

using namespace pelora;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  int jobs = 10'000;
  int reps = 51;
};

Options parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--jobs") o.jobs = std::atoi(argv[i + 1]);
    if (k == "--reps") o.reps = std::atoi(argv[i + 1]);
  }
  return o;
}

std::int64_t localTime(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// Jobs as a busy installation might hold them: every kind and spacing,
// some disabled or by hand, new ones, ones that ran, failed (with and
// without retries) or ran long ago.
std::vector<store::Job> makeJobs(int n, std::int64_t now) {
  static const char* kIntervals[] = {"hourly", "daily", "daily", "daily", "weekly", "monthly", "manual"};
  static const char* kStatuses[] = {"success", "success", "partial", "failed", "canceled"};
  std::mt19937 rng(20240101);
  auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  std::vector<store::Job> jobs(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    store::Job& j = jobs[static_cast<std::size_t>(i)];
    j.ID = i + 1;
    j.Interval = kIntervals[pick(0, 6)];
    j.Every = pick(1, 10) <= 7 ? 1 : pick(2, 12);
    j.Hour = pick(0, 23);
    j.Minute = pick(0, 59);
    j.Weekday = pick(0, 6);
    j.DayOfMonth = pick(1, 31);
    j.Enabled = pick(1, 10) <= 9;
    j.RetryMinutes = pick(0, 1) == 0 ? 0 : pick(5, 120);
    j.CreatedAt = now - pick(0, 3 * 365) * 86400LL - pick(0, 86399);
    if (pick(1, 10) > 1) {  // ran at least once, up to 60 days ago
      j.LastRunAt = now - pick(0, 60 * 86400);
      j.LastStatus = kStatuses[pick(0, 4)];
    }
  }
  return jobs;
}

double threadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parseArgs(argc, argv);
  const std::int64_t start = localTime(2026, 6, 15, 12, 0);
  const std::vector<store::Job> jobs = makeJobs(o.jobs, start);

  std::vector<double> ms, cpu;
  long due = 0, scheduled = 0;
  for (int r = 0; r < o.reps; ++r) {
    // Each pass 20 s after the previous, as the scheduler ticks.
    const std::int64_t now = start + 20LL * r;
    const auto t0 = Clock::now();
    const double c0 = threadCpuMs();
    long passDue = 0, passScheduled = 0;
    for (const store::Job& j : jobs) {
      if (j.Enabled && j.Interval != "manual" && engine::shouldFire(j, now)) ++passDue;
      if (engine::NextRunAt(j, now)) ++passScheduled;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    cpu.push_back(threadCpuMs() - c0);
    due = passDue;
    scheduled = passScheduled;
  }
  const char* tz = std::getenv("TZ");
  std::printf(
      "%d jobs (%ld due, %ld with a next run) in TZ=%s, %d passes: median %.2f ms, p95 %.2f ms, "
      "CPU median %.2f ms\n",
      o.jobs, due, scheduled, tz ? tz : "(system)", o.reps, percentile(ms, 0.5), percentile(ms, 0.95),
      percentile(cpu, 0.5));
  std::printf("scheduler_pass_ms=%.2f\n", percentile(ms, 0.5));
  return 0;
}
