// The records the store keeps: global settings, managed servers, backup jobs
// and their targets, and the run history. Plain values; the Store (store.h)
// reads and writes them. Times are whole Unix seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace pelora::store {

// The global settings. The defaults come from the engine (LoadSettings takes
// them; the usual ones are max_parallel 2, verify true, history_days 90,
// site_root "/www/wwwroot"); the bounds are checked by the engine and the
// settings endpoint. Records here start zeroed: callers fill every field.
struct Settings {
  std::string DestRoot;                      // "dest_root"
  int MaxParallel = 0;                       // "max_parallel"
  bool Verify = false;                       // "verify"
  std::string WebhookURL;                    // "webhook_url"
  int RetainDays = 0;                        // "retain_days"
  int HistoryDays = 0;                       // "history_days"
  std::vector<std::string> DefaultExcludes;  // "default_excludes", one per line
  std::string SiteRoot;                      // "site_root"
  std::string OffsitePrefix = {};            // "offsite_prefix": this instance's folder in every bucket; empty: the host name

  bool operator==(const Settings&) const = default;
};

// A managed remote host. The *Enc fields hold sealed texts (empty = not set);
// the store never sees plain secrets.
struct Server {
  std::int64_t ID = 0;
  std::string Name;
  std::string Kind;  // "bt" or "generic"; empty is stored and read as "bt"
  std::string Host;
  int SSHPort = 0;
  std::string SSHUser;
  std::string PanelURL;
  std::string PanelKeyEnc;
  std::string SSHPassEnc;
  std::string SSHKeyEnc;
  std::string DBPassEnc;
  std::string SSHHostKey;  // pinned "SHA256:..." fingerprint, empty until first contact
  std::string Mode;        // "ssh" or "api"
  std::string Status;      // "unknown", "ok" or "error"
  std::string StatusMessage;
  int JobCount = 0;  // computed when reading
  std::int64_t CreatedAt = 0;
  std::int64_t UpdatedAt = 0;
};

// One object of a job: a site directory or a database.
struct Target {
  std::string Kind;  // "site" or "database"
  std::string Name;
  std::string Path;    // absolute path of a site or an SQLite file; may be empty
  std::string DBType;  // database engine of a database target; may be empty

  // "kind/name": identifies a target within a job.
  std::string Key() const { return Kind + "/" + Name; }
  // {"kind","name","path","dbType"} in that order; path and dbType are
  // omitted when empty.
  core::OrderedJson ToJson() const;

  bool operator==(const Target&) const = default;
};

// Strict decoding of a target object (unknown keys refused), for request
// bodies: core::DecodeJson(text, target) or a std::vector<Target>.
void DecodeFields(core::ObjectReader& r, Target& t);

// A JSON array of targets as stored in jobs.targets_json (<, >, & escaped).
std::string EncodeTargets(const std::vector<Target>& targets);

struct Job {
  std::int64_t ID = 0;
  std::int64_t ServerID = 0;
  std::string Name;
  std::vector<Target> Targets;
  std::vector<std::string> Sites;      // older form of the objects
  std::vector<std::string> Databases;  // older form of the objects
  std::vector<std::string> Excludes;
  int KeepCount = 0;
  int KeepDays = 0;      // 0: no age limit
  std::string Interval;  // "hourly", "daily", "weekly", "monthly", "manual"
  int Every = 0;         // stored as at least 1
  int Hour = 0;
  int Minute = 0;
  int Weekday = 0;     // 0..6
  int DayOfMonth = 0;  // stored clamped to 1..31
  bool Enabled = false;
  std::string DestSubdir;
  int RetryMinutes = 0;
  std::optional<std::int64_t> LastRunAt;
  std::string LastStatus;
  std::int64_t CreatedAt = 0;
  std::int64_t DrillServerID = 0;  // restore drills on this server; 0: none
  std::string DrillEvery;          // "backup" (after each successful backup) or "week"; empty without drills
  std::optional<std::int64_t> LastDrillAt;  // when the last drill started
  std::vector<std::int64_t> OffsiteTargetIDs;  // offsite copies of every new archive go to these targets
  int OffsiteKeep = 0;                          // remote copies kept per object; 0: KeepCount

  // Targets when not empty; otherwise a "site" target per entry of Sites
  // followed by a "database" target per entry of Databases.
  std::vector<Target> EffectiveTargets() const;
  // The number of effective targets.
  int ItemCount() const;
};

// The last drill of one object of a job.
struct Drill {
  std::int64_t JobID = 0;
  std::string Kind;  // "site" or "database"
  std::string Name;
  std::int64_t RunID = 0;
  std::int64_t At = 0;
  std::string Status;  // "ok" or "failed"
  std::int64_t Tables = 0;
  std::int64_t Rows = 0;
  std::int64_t Files = 0;
  std::int64_t Bytes = 0;
  std::string Message;

  // {"runId","at","status","message"} with "tables" and "rows" for a
  // database, "files" and "bytes" for a site.
  core::OrderedJson ToJson() const;
};

// An S3-compatible bucket that archives are copied to. SecretKeyEnc is
// sealed like the servers' secrets.
struct OffsiteTarget {
  std::int64_t ID = 0;
  std::string Name;
  std::string Endpoint;  // "https://host[:port]" or "http://…"
  std::string Region;
  std::string Bucket;
  std::string Prefix;
  std::string AccessKey;
  std::string SecretKeyEnc;
  std::string Addressing;  // "path" or "virtual"
  int PartSizeMiB = 16;
  int LockDays = 0;  // object lock on every copy for this many days; 0: none
  std::string LockMode;  // "COMPLIANCE" or "GOVERNANCE"
  std::int64_t CreatedAt = 0;
  std::int64_t UpdatedAt = 0;
};

// One archive's copy to one target, as the durable upload queue keeps it.
struct OffsiteCopy {
  std::int64_t ID = 0;
  std::int64_t TargetID = 0;
  std::string Path;  // the local archive, full path
  std::string Key;   // the object's key inside the target's prefix
  std::int64_t JobID = 0;  // 0: none (or deleted)
  std::int64_t RunID = 0;  // the backup that wrote the archive; its log tells of the copy
  std::string State;  // "pending", "uploading", "done", "failed"
  std::string Error;
  int Attempts = 0;
  std::int64_t NextAt = 0;  // a failed copy is tried again from then on
  std::int64_t Bytes = 0;
  std::string SHA256;
  std::string VersionID;
  std::int64_t QueuedAt = 0;
  std::int64_t UpdatedAt = 0;
};

// What a site archive holds (backup::SiteListing without its names), kept
// for the file at `Path` as it was when read: a file whose size or
// modification time differs is another archive.
struct ArchiveListing {
  std::string Path;  // full path
  std::int64_t Size = 0;
  std::int64_t MTimeNs = 0;  // nanoseconds since the epoch
  std::int64_t Files = 0;
  std::int64_t Bytes = 0;
  std::int64_t TopLevel = 0;  // distinct top-level entries
  bool SingleDir = false;
  int Strip = 0;
  std::int64_t ListedAt = 0;
};

// Run status words; the five make the known-status set of the history filter.
inline constexpr const char* kRunRunning = "running";
inline constexpr const char* kRunSuccess = "success";
inline constexpr const char* kRunPartial = "partial";
inline constexpr const char* kRunFailed = "failed";
inline constexpr const char* kRunCanceled = "canceled";

// Run kinds.
inline constexpr const char* kRunBackup = "backup";
inline constexpr const char* kRunRestore = "restore";
inline constexpr const char* kRunDrill = "drill";
inline constexpr const char* kRunFetch = "fetch";

// What StartRun records of a new run.
struct RunStart {
  std::string Kind = kRunBackup;
  std::int64_t JobID = 0;     // 0: none (a restore of an archive no job of the history made)
  std::int64_t ServerID = 0;  // a restore's or drill's server; 0 for a backup (its job's)
  std::string Trigger;        // "schedule" or "manual"
  std::string Subject;        // a restore: the archive, relative to the backup folder
};

struct Run {
  std::int64_t ID = 0;
  std::int64_t JobID = 0;  // 0 when the run has no job
  std::string JobName;     // empty when the job is gone
  std::string ServerName;  // the run's own server, else its job's; empty when gone
  std::string Kind = kRunBackup;
  std::int64_t ServerID = 0;  // the run's own server (restores, drills); 0: its job's
  std::string Subject;
  std::string Status;
  std::string Message;
  std::int64_t Bytes = 0;
  int ItemCount = 0;
  int OKCount = 0;
  int FailCount = 0;
  std::string Trigger;  // "schedule" or "manual"
  std::int64_t StartedAt = 0;
  std::optional<std::int64_t> FinishedAt;  // absent while running

  // Keys id, kind, jobId (null without a job), jobName, serverName, status,
  // message, bytes, itemCount, okCount, failCount, trigger, startedAt,
  // finishedAt (null while running), and subject for a restore.
  core::OrderedJson ToJson() const;
};

struct RunItem {
  std::int64_t ID = 0;
  std::int64_t RunID = 0;
  std::string Kind;
  std::string Name;
  std::string Status;  // "ok", "failed", "skipped" (also "queued", "running" live)
  std::int64_t Bytes = 0;
  std::string File;  // full path of the archive written; empty when none
  std::string Error;
  std::int64_t Duration = 0;  // milliseconds
  int Position = 0;

  // Keys id, runId, kind, name, status, bytes, file, error, durationMs, position.
  core::OrderedJson ToJson() const;
};

struct LogLine {
  std::int64_t Seq = 0;
  std::string Level;  // "info", "warn", "error"
  std::string Message;
  std::int64_t At = 0;

  // Keys seq, level, message, at.
  core::OrderedJson ToJson() const;
};

struct Stats {
  std::int64_t Runs = 0;
  std::int64_t Bytes = 0;
  std::int64_t Successes = 0;
  std::int64_t Partials = 0;
  std::int64_t Failures = 0;

  // Keys runs, bytes, successes, partials, failures.
  core::OrderedJson ToJson() const;
  bool operator==(const Stats&) const = default;
};

}  // namespace pelora::store
