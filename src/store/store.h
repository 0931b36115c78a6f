// The service's durable state: one SQLite file ("pelora.db") holding the
// settings, the servers and jobs, the run history and a few single values.
//
// Thread safety: a Store is shared by the HTTP handlers, the runs, the
// scheduler and the maintenance loops. It has exactly one connection, and
// every statement and transaction runs under one mutex (`db_mutex_`), which
// stands for that single pooled connection: callers wait their turn, nothing
// else is ever done while it is held. The 5 s busy timeout only matters for
// another process using the same file.
//
// Errors: every failure is wrapped as "<step>: <cause>" with the step names
// below ("list runs: ..."); single-record reads of a missing row return
// ErrNotFound, which survives any further wrapping.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "store/records.h"
#include "store/sqlite.h"

namespace pelora::store {

// Of the kind core::ErrNotFound, so a missing record needs no mapping of its own.
inline const core::Error ErrNotFound = core::Error::Sentinel("记录不存在", core::ErrNotFound);

// Splits at line feeds, trims Unicode white space (a carriage return
// included) from each piece and keeps the non-empty pieces in order.
std::vector<std::string> splitLines(std::string_view text);

class Store {
 public:
  // Opens (creating when missing) the database file with WAL journaling,
  // foreign keys on and a 5000 ms busy timeout, then migrates the schema in
  // place. On failure nothing stays open. Errors: "open sqlite: ...", or the
  // migration's own ("migrate: ...", "add jobs.every: ...", ...).
  static core::Result<std::unique_ptr<Store>> Open(const std::string& path);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the connection; later calls fail with sqlite::ErrClosed.
  core::Status Close();

  // The clock for every time the store writes itself (created_at,
  // updated_at, started_at, finished_at, log times). Defaults to
  // core::NowUnix. Set it before the store is shared between threads.
  void SetClock(std::function<std::int64_t()> now);

  // ---- Settings and single values ----

  // `defaults` with every field whose key has a row overwritten. Numbers are
  // read as a leading decimal integer (an unreadable one keeps the default);
  // verify is true for exactly "1" or "true". Unknown keys are ignored.
  core::Result<Settings> LoadSettings(const Settings& defaults);
  // Writes all eight keys in one transaction: all or nothing.
  core::Status SaveSettings(const Settings& settings);
  // The value stored under `key`, or ErrNotFound.
  core::Result<std::string> GetSecret(std::string_view key);
  // Inserts the row or replaces its value.
  core::Status SetSecret(std::string_view key, std::string_view value);

  // ---- Servers ----
  // Updates and deletes of a missing id succeed without effect.

  // Inserts with status "unknown", an empty status message, created and
  // updated now, an empty Kind stored as "bt". Returns the new id.
  core::Result<std::int64_t> CreateServer(const Server& server);
  // Rewrites the row with server.ID, except status, status message and
  // created time; updated now.
  core::Status UpdateServer(const Server& server);
  core::Status SetServerStatus(std::int64_t id, std::string_view status, std::string_view message);
  core::Status SetServerHostKey(std::int64_t id, std::string_view key);
  // Deletes the server; its jobs and their runs, items and logs go with it.
  core::Status DeleteServer(std::int64_t id);
  // The server's job ids, in no defined order.
  core::Result<std::vector<std::int64_t>> JobIDsForServer(std::int64_t serverID);
  // All servers, newest first, each with JobCount.
  core::Result<std::vector<Server>> ListServers();
  core::Result<Server> GetServer(std::int64_t id);

  // ---- Jobs ----

  // Stores the effective targets in targets_json and keeps the older site and
  // database lists in step with them; Every is raised to at least 1 and
  // DayOfMonth clamped to 1..31. CreateJob leaves the last run empty.
  core::Result<std::int64_t> CreateJob(const Job& job);
  // Never touches the last run time, last status or created time.
  core::Status UpdateJob(const Job& job);
  core::Status SetJobEnabled(std::int64_t id, bool enabled);
  // Deletes the job with its runs, items and logs.
  core::Status DeleteJob(std::int64_t id);
  // All jobs, oldest first. One undecodable job fails the whole list.
  core::Result<std::vector<Job>> ListJobs();
  core::Result<Job> GetJob(std::int64_t id);
  core::Status MarkJobRan(std::int64_t id, std::int64_t at, std::string_view status);
  // Restore drills: when a job's last one started, and each object's last
  // outcome (one row per object, replaced by the next drill).
  core::Status MarkDrillStarted(std::int64_t id, std::int64_t at);
  core::Status SaveDrill(const Drill& drill);
  core::Result<std::vector<Drill>> ListDrills();

  // ---- Offsite targets and the upload queue ----

  core::Result<std::int64_t> CreateOffsiteTarget(const OffsiteTarget& t);
  // Every field but the times; an empty SecretKeyEnc keeps the stored one.
  core::Status UpdateOffsiteTarget(const OffsiteTarget& t);
  // Its queue entries go with it; jobs that named it keep the id, which
  // matches nothing (ListOffsiteTargets tells which ids exist).
  core::Status DeleteOffsiteTarget(std::int64_t id);
  core::Result<std::vector<OffsiteTarget>> ListOffsiteTargets();  // by id
  core::Result<OffsiteTarget> GetOffsiteTarget(std::int64_t id);

  // Queues the copy as "pending" unless the target already has (or is
  // making) a copy under that key: whether it was queued.
  core::Result<bool> QueueOffsiteCopy(const OffsiteCopy& c);
  // Copies to make now: "pending" ones, and "failed" ones whose NextAt has
  // come, oldest first.
  core::Result<std::vector<OffsiteCopy>> DueOffsiteCopies(std::int64_t now, int limit);
  // Every copy of the archives at `paths` (all of them when empty).
  core::Result<std::vector<OffsiteCopy>> ListOffsiteCopies(const std::vector<std::string>& paths = {});
  // Writes State, Error, Attempts, NextAt, Bytes, SHA256 and VersionID.
  core::Status UpdateOffsiteCopy(const OffsiteCopy& c);
  // Copies left "uploading" by a process that ended mid-upload become
  // "pending" again; returns them (their keys may have unfinished
  // multipart uploads to abort).
  core::Result<std::vector<OffsiteCopy>> RequeueInterruptedCopies();
  // Forgets the target's record of the copy at `key` (deleted remotely).
  core::Status ForgetOffsiteCopy(std::int64_t targetID, std::string_view key);

  // ---- Archive listings ----

  // Keeps the listing of the archive at its path, replacing an older one.
  core::Status PutArchiveListing(const ArchiveListing& listing);
  // The listing kept for `path` when it was read from a file of that size
  // and modification time; ErrNotFound otherwise.
  core::Result<ArchiveListing> GetArchiveListing(const std::string& path, std::int64_t size, std::int64_t mtimeNs);
  // Every path a listing is kept for.
  core::Result<std::vector<std::string>> ArchiveListingPaths();
  // Forgets the listings of the given paths (archives deleted or pruned).
  core::Status DropArchiveListings(const std::vector<std::string>& paths);

  // ---- Run history ----

  // A new "running" backup run of the job started now; returns its id.
  core::Result<std::int64_t> StartRun(std::int64_t jobID, std::string_view trigger);
  // A new "running" run of any kind started now; returns its id.
  core::Result<std::int64_t> StartRun(const RunStart& start);
  // Records the outcome, finished now; item_count = ok + fail (skipped
  // objects count in neither).
  core::Status FinishRun(std::int64_t runID, std::string_view status, std::string_view message, std::int64_t bytes,
                         int ok, int fail);
  // Inserts the item (its ID is ignored).
  core::Status AddRunItem(const RunItem& item);
  // The run's items by position, then id.
  core::Result<std::vector<RunItem>> ListRunItems(std::int64_t runID);
  // Appends a log line numbered 1 + the run's highest number, at now. The
  // number is computed inside the insert, so it is gapless per run.
  core::Status AppendLog(std::int64_t runID, std::string_view level, std::string_view message);
  // Runs newest first (started_at, then id, descending). jobID <= 0: all
  // jobs. Unknown statuses are dropped; if statuses were given and none is
  // known, the result is empty. `kind` empty: every kind. A limit outside
  // 1..500 means 50.
  core::Result<std::vector<Run>> ListRunsFiltered(std::int64_t jobID, const std::vector<std::string>& statuses,
                                                  int limit, std::string_view kind = {});
  core::Result<Run> GetRun(std::int64_t runID);
  // The newest successful object of a backup run that wrote `file` (a full
  // path), with that run's job id (0 when it has none); ErrNotFound when the
  // history has no such object.
  core::Result<RunItem> FindArchive(const std::string& file, std::int64_t& jobID);
  // The run's lines with a number above `after`, in order, all of them.
  core::Result<std::vector<LogLine>> ListLogs(std::int64_t runID, std::int64_t after);
  // Deletes finished runs started before `before` (Unix seconds) with their
  // items and logs, in one transaction. Returns the number of runs deleted.
  core::Result<std::int64_t> PruneRuns(std::int64_t before);
  // Deletes every finished run (a running one stays), like PruneRuns.
  core::Result<std::int64_t> ClearRuns();
  // Marks every "running" run failed with "应用重启，任务中断", finished now.
  // Called once at start-up, before the scheduler runs.
  core::Result<std::int64_t> RecoverStaleRuns();
  // Totals over finished backup runs. Cached: the overview asks for them on every
  // refresh, and counting a long history takes tens of milliseconds under
  // the connection's lock; every change to finished runs drops the cache.
  core::Result<Stats> LoadStats();

  // A number that changes whenever a call may have changed stored data
  // (rows written, deleted or rolled back), except the log lines and object
  // records a running backup appends: no kept answer is made from those, and
  // counting them would throw every kept answer away all through a run. Read
  // without waiting for the connection, so a reader that wants a cached
  // answer can check it from any thread: a value read before a query labels
  // an answer that is at least that new.
  std::uint64_t Generation() const { return gen_.load(std::memory_order_acquire); }

 private:
  // db_mutex_ held for one call; on release publishes the connection's
  // change count as the generation, before another caller can see the data.
  // Changes made under an uncounted lock stay out of the generation.
  enum class Counted { kYes, kNo };
  class Locked {
   public:
    explicit Locked(Store& s, Counted counted = Counted::kYes);
    ~Locked();
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

   private:
    Store& s_;
    std::lock_guard<std::mutex> lock_;
    std::optional<std::int64_t> uncountedFrom_;  // the change count when an uncounted call began
  };

  Store() = default;

  core::Status migrate();
  // Called by migrate with db_mutex_ held.
  core::Status addColumnIfMissing(std::string_view table, std::string_view column, std::string_view definition);
  core::Status allowRunsWithoutJob();
  core::Result<std::int64_t> deleteFinishedRuns(std::int64_t before);
  core::Result<std::vector<Run>> queryRuns(const std::string& sql, const std::vector<std::string>& args);

  // Never changes once the store is shared (see SetClock).
  std::function<std::int64_t()> now_;

  // Guards the connection and its statement cache: the single pooled
  // connection. Held only while statements run.
  std::mutex db_mutex_;
  sqlite::Connection db_;       // guarded by db_mutex_
  std::optional<Stats> stats_;  // guarded by db_mutex_; LoadStats' last answer
  std::int64_t uncounted_ = 0;  // guarded by db_mutex_; changes left out of the generation
  std::atomic<std::uint64_t> gen_{0};
};

}  // namespace pelora::store
