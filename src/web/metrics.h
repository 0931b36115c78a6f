// The /metrics page: the service's state in the Prometheus text exposition
// format (version 0.0.4), for a monitoring system that scrapes it and raises
// its own alarms. A pure renderer of a snapshot that the caller takes from
// the store and the engine; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pelora::web {

struct MetricsJob {
  std::int64_t ID = 0;
  std::string Name;
  std::string Server;                            // the job's server's name
  std::int64_t LastSuccessAt = 0;                // Unix seconds; 0: never succeeded (no sample)
  std::optional<double> LastRunDurationSeconds;  // none: never ran (no sample)
  std::optional<std::int64_t> LastRunBytes;      // none: never ran (no sample)
  bool Overdue = false;
};

struct MetricsObject {
  std::int64_t JobID = 0;
  std::string Job;     // the job's name
  std::string Server;  // the job's server's name
  std::string Kind;    // "site" or "database"
  std::string Name;
  std::int64_t LastArchiveBytes = 0;
};

struct MetricsSnapshot {
  std::string Version;  // the build's version
  std::vector<MetricsJob> Jobs;
  std::map<std::string, std::int64_t> RunsByStatus;  // status word → runs recorded
  std::vector<MetricsObject> Objects;
  std::int64_t BackupFolderFreeBytes = 0;
  std::optional<std::int64_t> OffsitePending;  // none: no off-site copies set up (no series)
};

// The exposition text, every family with its HELP and TYPE lines, in this
// order: pelora_build_info{version} (always 1), pelora_job_last_success_
// timestamp_seconds, pelora_job_last_run_duration_seconds,
// pelora_job_last_run_bytes, pelora_job_overdue (0 or 1),
// pelora_runs_total{status} (counter), pelora_object_last_archive_bytes,
// pelora_backup_folder_free_bytes, pelora_offsite_pending. Job series carry
// job_id, job and server labels; object series job_id, job, server, kind
// and name. job_id keeps two jobs of the same name apart, which would
// otherwise be one series twice (a scrape error). Label values are escaped
// (\\, \", \n) with UTF-8 kept and invalid bytes replaced by U+FFFD, as
// the format requires valid UTF-8. Lines end with "\n".
std::string RenderMetrics(const MetricsSnapshot& snapshot);

// The Content-Type to serve it with.
inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace pelora::web
