// When a job is due: the schedule grid of a job and the due test the
// scheduler pass applies to it (the pass itself is Engine::runDueJobs).
//
// Slots are computed, never stored. Each schedule kind is a fixed grid of
// instants counted from one anchor, local midnight at the start of
// 2024-01-01, so a job's slots never drift and the slot just passed and the
// next one follow from the current time alone. Times are Unix seconds; local
// calendar fields come from the C library, so TZ is honoured. The anchor is
// fixed at the first call in the process: a test that sets TZ does so before
// calling any of these.
//
// All functions are pure apart from reading the local time zone, and safe
// from any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "store/records.h"

namespace pelora::engine {

// Whether the scheduler starts `job` now: a retry delay that has passed
// after a failed run (when retries are on), otherwise a slot that passed
// after the last run ended (or, for a job that never ran, after it was
// created). Does not look at Enabled or Interval beyond what LatestSlot
// does; the pass skips disabled and unscheduled jobs itself.
bool shouldFire(const store::Job& job, std::int64_t now);

// The latest slot at or before `now`; none for a disabled job, a "manual" or
// empty interval, or a time before the grid starts.
std::optional<std::int64_t> LatestSlot(const store::Job& job, std::int64_t now);

// The first slot after `now` (the job list's next-run time); none under the
// same conditions as LatestSlot. Ignores retries and the last run.
std::optional<std::int64_t> NextRunAt(const store::Job& job, std::int64_t now);

// An estimate of the slot index near `t` (exact except around daylight-saving
// changes and in zones whose offset is not whole hours; callers walk a few
// indexes around it).
std::int64_t periodIndex(const store::Job& job, std::int64_t t);

// Slot `i` of the job's grid; none for a negative index or one more than
// ten thousand years out.
std::optional<std::int64_t> slotAt(const store::Job& job, std::int64_t i);

// Local midnight at the start of t's day.
std::int64_t dayStart(std::int64_t t);
// dayStart(t) moved back to that week's Monday.
std::int64_t weekStart(std::int64_t t);
// Days of `month` (1..12) in `year`.
int daysIn(int year, int month);

}  // namespace pelora::engine
