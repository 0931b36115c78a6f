// The SQL text behind Store::ListRunsFiltered, as a pure function so the
// history benchmark can check its query plans. Internal to the module.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelora::store {

// Columns of a Run, with the job's and server's names (empty when gone).
extern const std::string kRunSelect;

// How the newest runs matching a status filter are found. The schema has
// no (status, started_at) index, so neither way suits every filter:
// kByStatus reads every run with those statuses through idx_runs_status and
// sorts them (cheap when they are few); kInStartOrder walks the runs newest
// first (idx_runs_started, or idx_runs_job for one job) and skips the others
// (cheap when they are common). ListRunsFiltered counts the matches, up to
// kStatusProbeLimit, to choose.
enum class RunsPlan { kInStartOrder, kByStatus };
inline constexpr int kStatusProbeLimit = 1000;

// Newest runs first, for `jobID` (> 0) or all jobs, with one "?" per entry
// of `statuses` (already checked and without repeats; empty = any status),
// then "?" for the limit; with `byKind`, a "?" for the kind comes first.
// Parameters: kind (byKind), job id (when > 0), statuses, limit. The ids are
// chosen first and only those rows are joined with their job and server
// names.
std::string RunsQuery(std::int64_t jobID, const std::vector<std::string>& statuses, RunsPlan plan,
                      bool byKind = false);

// Counts runs with one of `statuses` ("?" each), at most kStatusProbeLimit.
std::string StatusProbeQuery(std::size_t statuses);

}  // namespace pelora::store
