// What an alert is about, and which channel wants it. A channel's "events"
// setting is "all" (every run end, as the webhook has always sent, and every
// alert) or "problems" (only what needs someone's attention, and the news
// that it no longer does). Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace pelora::alerts {

enum class Kind {
  // Ordinary run ends: sent to "all" channels only.
  kRunSucceeded,
  kRunCanceled,
  // Problems, and the end of one.
  kRunFailed,
  kRunPartial,
  kSizeWarning,
  kJobOverdue,
  kJobRecovered,  // a job that failed or was overdue has succeeded again
  kDrillFailed,
  kOffsiteFailed,
  kFolderNearlyFull,
};

// The kind's word in messages and settings: "run.succeeded", "run.canceled",
// "run.failed", "run.partial", "size.warning", "job.overdue",
// "job.recovered", "drill.failed", "offsite.failed", "folder.nearly_full".
std::string_view kindName(Kind kind);
// The reverse; none for any other text.
std::optional<Kind> parseKind(std::string_view name);

// Every kind but the two ordinary run ends.
bool isProblem(Kind kind);

// The kind of a finished run's notification, from the run's kind ("backup",
// "restore", "drill") and final status ("success", "partial", "failed",
// "canceled"): a drill that did not succeed is kDrillFailed; none for a
// status that is not a final one.
std::optional<Kind> runEndKind(std::string_view runKind, std::string_view status);

inline constexpr std::string_view kEventsAll = "all";
inline constexpr std::string_view kEventsProblems = "problems";

// Whether a channel whose setting is `events` is sent an alert of `kind`.
// Only "problems" filters: an empty or unknown setting gets everything, so
// that a channel saved before the setting existed keeps today's behaviour
// and a damaged setting errs on the side of being told.
bool wants(std::string_view events, Kind kind);

// The setting as the settings form sends it, trimmed: "all" or "problems";
// empty is taken as "all". Error (ErrInvalid):
// "通知范围只能是 all（每次运行结束都通知）或 problems（只通知问题）".
core::Result<std::string> ValidateEvents(std::string_view events);

// Whether the backup folder is nearly full: less than 5 % of `total` is
// free, or less than twice the largest run's bytes (the next run of that
// size, plus room for the one after it, would not fit). A `total` of 0 or
// less skips the first test, a `largestRun` of 0 or less the second.
bool folderNearlyFull(std::int64_t freeBytes, std::int64_t totalBytes, std::int64_t largestRunBytes);

}  // namespace pelora::alerts
