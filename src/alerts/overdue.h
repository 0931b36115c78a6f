// Overdue jobs: a scheduled job that has gone without a successful run for
// longer than its schedule allows. Failures are alerted as they happen; this
// catches the silence (a scheduler that stopped, a service that was down, a
// job that hangs forever). Pure functions, safe from any thread.
//
// How often a success is expected comes from the job's own schedule:
//   hourly, Every N  → N hours          weekly, Every N  → 7 × N days
//   daily,  Every N  → N days           monthly, Every N → 31 × N days
// An Every of 0 counts as 1 (the store keeps at least 1). A monthly grid on
// days 29-31 is clamped by the scheduler to the month's last day, so its
// slots are 28 to 31 days apart and 31 × N already covers it; every daily,
// weekly and hourly grid is a fixed step from one anchor, and a daylight
// saving change moves a slot by an hour at most. So none of these grids has
// gaps by itself. A grid "has gaps" when two consecutive slots are more than
// an hour farther apart than that nominal interval (a grid that skips short
// months, a schedule that leaves out weekends); only the scheduler knows its
// slots, so gaps are found by probing the grid the caller passes in
// (Expectation::Grid), and such a grid's interval is twice the nominal one,
// or its longest gap when that is longer still.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "store/records.h"

namespace pelora::alerts {

// The first slot of one job's grid after `t`, none when there is none (the
// engine binds engine::NextRunAt to the job). Called from the thread that
// asks; must be pure.
using NextSlot = std::function<std::optional<std::int64_t>(std::int64_t t)>;

// What is known beyond the job record.
struct Expectation {
  // > 0: a success is expected at least this often, whatever the schedule
  // says (the job's "expect every N hours" setting); it replaces the
  // schedule's interval, gaps and all.
  int ExpectHours = 0;
  // The scheduler's grid for the job, probed for gaps; empty: not probed.
  NextSlot Grid;
};

// How many slots the probe for gaps walks, from the job's creation: enough
// to see a weekly pattern in an hourly grid (16 days) and a yearly one in a
// daily grid.
inline constexpr int kGapProbeSlots = 400;

// Seconds between expected successes; none for a disabled job and for a
// manual-only one (interval "manual" or empty), which are never overdue.
std::optional<std::int64_t> expectedInterval(const store::Job& job, const Expectation& expect = {});

// How late a success may be before the job is overdue: a quarter of the
// interval, at least an hour and at most a day. A quarter absorbs a run that
// takes longer than usual and a daylight-saving hour; an hour keeps an
// hourly job from being flagged for one slow run; a day is as long as a
// weekly or monthly job may be late before someone should hear of it.
std::int64_t gracePeriod(std::int64_t interval);

// When the job became overdue, or none when it is not (yet) overdue at
// `now`: the last success (`lastSuccessAt`; 0 = never, and then the job's
// creation time counts instead) plus the expected interval plus the grace
// period, when that moment is before `now`. None also for a job that is not
// expected to succeed (see expectedInterval) and for one that never
// succeeded and has no creation time.
std::optional<std::int64_t> overdueSince(const store::Job& job, std::int64_t lastSuccessAt, std::int64_t now,
                                         const Expectation& expect = {});

}  // namespace pelora::alerts
