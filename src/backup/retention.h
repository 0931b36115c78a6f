// Housekeeping of the backup folder: retention of one object folder,
// removal of temporary files left by an interrupted process, and the free
// space of the volume. Stateless and safe to call concurrently.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace pelora::backup {

// Temporary transfer files are ".partial-<digits>.tmp"; retention never
// counts them, the start-up clean-up removes them.
inline constexpr std::string_view kPartialPrefix = ".partial-";
inline constexpr std::string_view kPartialSuffix = ".tmp";

// A copy of what a "replace" restore overwrote carries this marker before
// its extension ("shop_20261218_101010.before-restore.sql.gz"). It is the
// way back from a restore gone wrong, so retention neither counts nor
// deletes it: it stays until the user deletes it.
inline constexpr std::string_view kBeforeRestoreMarker = ".before-restore";
bool isBeforeRestoreName(std::string_view name);

struct PruneResult {
  int Removed = 0;
  core::Status status;
};

// Keeps the newest `keepCount` files of `folder` (0: no count limit) and
// those modified within the last `keepDays` calendar days (0: no age limit);
// a file goes when either rule says so. Every file of the folder except
// temporary transfer files and copies made before a restore is an archive
// to it; folders are left alone. A missing folder is not an error. The first
// failed deletion ends the walk.
PruneResult Prune(const std::string& folder, int keepCount, int keepDays);

// Deletes every temporary transfer file below `root` (any depth) modified
// `maxAge` ago or earlier; returns how many were deleted. Errors are passed
// over silently. With maxAge 0 it also deletes the file of a transfer in
// progress: call it only when no run is active (at start-up).
int CleanupPartial(const std::string& root, std::chrono::nanoseconds maxAge);

// Free and total bytes of a volume. JSON {"free","total"}.
struct Space {
  std::int64_t Free = 0;  // available to the service's user
  std::int64_t Total = 0;
  core::OrderedJson ToJson() const;
};

// The volume of `path`, or of its nearest existing parent when it does not
// exist yet (a backup folder not yet created).
core::Result<Space> DiskSpace(const std::string& path);

}  // namespace pelora::backup
