// Overdue jobs: expected intervals from the schedule, gaps, grace.

#include "alerts/overdue.h"

#include <algorithm>

namespace pelora::alerts {

namespace {

constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 24 * kHour;

bool manualOnly(const store::Job& job) { return job.Interval.empty() || job.Interval == "manual"; }

std::int64_t nominalInterval(const store::Job& job) {
  const std::int64_t every = job.Every <= 0 ? 1 : job.Every;
  if (job.Interval == "hourly") return every * kHour;
  if (job.Interval == "weekly") return every * 7 * kDay;
  if (job.Interval == "monthly") return every * 31 * kDay;
  return every * kDay;  // "daily", and any other word, as the scheduler reads it
}

// The longest step between consecutive slots of the grid from `from` on,
// over kGapProbeSlots slots; 0 when the grid gives fewer than two.
std::int64_t longestGap(const NextSlot& grid, std::int64_t from) {
  std::optional<std::int64_t> prev = grid(from);
  std::int64_t longest = 0;
  for (int i = 1; prev && i < kGapProbeSlots; ++i) {
    const std::optional<std::int64_t> next = grid(*prev);
    if (!next || *next <= *prev) break;  // a grid that does not move on ends the probe
    longest = std::max(longest, *next - *prev);
    prev = next;
  }
  return longest;
}

}  // namespace

std::optional<std::int64_t> expectedInterval(const store::Job& job, const Expectation& expect) {
  if (!job.Enabled || manualOnly(job)) return std::nullopt;
  if (expect.ExpectHours > 0) return static_cast<std::int64_t>(expect.ExpectHours) * kHour;
  const std::int64_t nominal = nominalInterval(job);
  if (!expect.Grid || job.CreatedAt <= 0) return nominal;
  // A daylight-saving change lengthens a daily or weekly step by an hour;
  // that is not a gap.
  const std::int64_t gap = longestGap(expect.Grid, job.CreatedAt);
  if (gap <= nominal + kHour) return nominal;
  return std::max(2 * nominal, gap);
}

std::int64_t gracePeriod(std::int64_t interval) { return std::clamp(interval / 4, kHour, kDay); }

std::optional<std::int64_t> overdueSince(const store::Job& job, std::int64_t lastSuccessAt, std::int64_t now,
                                         const Expectation& expect) {
  const std::optional<std::int64_t> interval = expectedInterval(job, expect);
  if (!interval) return std::nullopt;
  const std::int64_t since = lastSuccessAt > 0 ? lastSuccessAt : job.CreatedAt;
  if (since <= 0) return std::nullopt;
  const std::int64_t deadline = since + *interval + gracePeriod(*interval);
  if (now <= deadline) return std::nullopt;
  return deadline;
}

}  // namespace pelora::alerts
