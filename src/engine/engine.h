// The Engine: the one object that ties the service together.
//
// It owns the database, the secret box, the administrator's sign-in, the
// in-memory settings, the SSH connection pool, the table of running jobs with
// the global transfer slots, live progress, the event broker, the usage
// cache, the feedback sender and the update state. The service assembly
// builds it with New, starts its loops (StartScheduler, StartMaintenance,
// StartUpdateChecker), the HTTP layer calls into it, and shutdown calls
// Shutdown, then Close.
//
// Every public method is safe to call from any thread. Locks (none is ever
// held together with another, none across network or disk work except the
// store's own): settingsMu_ (settings_), mu_ (running_, slots_), liveMu_
// (live_), the usage cache's mu, the update state's mu, the broker's and each
// run logger's own.
//
// Background work (run tasks, the scheduler, the maintenance loops, a usage
// refresh, the update checker) runs on threads the engine owns; the
// destructor cancels the root context and joins them all, so no task
// outlives the object.
//
// The files of src/engine/ split the class by duty:
//   engine.h, engine.cpp   construction, settings, credentials, shutdown
//   settings.h, .cpp       the settings form: its checks, defaults and save
//   internal.h             the internal steps the engine's tests drive
//   run.cpp                runs, live progress, transfer slots
//   restore.h, restore.cpp restores of archives to a server
//   drill.cpp              restore drills of a job's newest archives
//   live.h, live.cpp       the live progress table
//   events.h, events.cpp   the event broker
//   scheduler.h, .cpp      the schedule grid and the scheduler loop
//   remote.h, remote.cpp   connection tests and remote discovery
//   hostinfo.cpp           listings and summaries of a probed plain host
//   notify.h, notify.cpp   webhooks
//   maintenance.cpp        housekeeping loops, dropped-in files
//   override.cpp           the dropped-in settings override
//   usage.cpp,             the usage cache of the backup folder
//   usage_cache.h
//   system.h, system.cpp   system information and diagnostics
//   update.cpp             the update checker's state, schedule and skipped
//                          version
//   feedback.cpp           the feedback sender
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth.h"
#include "backup/retention.h"
#include "backup/runner.h"
#include "bt/panel.h"
#include "bt/ssh.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "engine/events.h"
#include "engine/live.h"
#include "engine/remote.h"
#include "engine/restore.h"
#include "engine/settings.h"
#include "engine/system.h"
#include "feedback/feedback.h"
#include "probe/probe.h"
#include "s3/client.h"
#include "secret/secret.h"
#include "store/store.h"
#include "update/update.h"

namespace pelora::files {
struct Usage;
}

namespace pelora::engine {

// Both refuse a run in the present state (core::ErrConflict).
inline const core::Error ErrAlreadyRunning = core::Error::Sentinel("该任务正在执行中，请稍候", core::ErrConflict);
inline const core::Error ErrStopping = core::Error::Sentinel("应用正在停止，暂时无法启动新的备份", core::ErrConflict);

struct Config {
  std::string DefaultDestRoot;  // the backup folder resolved at start-up
  std::string DBPath;           // the database file
  std::string KeyPath;          // the key file
  std::string DropDir;          // watched for dropped-in files (the data directory)
  std::string FeedbackURL;      // feedback receiver; empty: the built-in one (none by default)
  bool AllowPrivateFeedback = false;

  // Seams for tests; production leaves them empty.
  // The wall clock in Unix seconds for scheduling and history pruning.
  std::function<std::int64_t()> Now;
  // Put before the BT panel's own file paths (/www/server/panel/...) when
  // they are read on a managed host, so a test can plant a panel's files
  // where its unprivileged user can reach them.
  std::string PanelDataPrefix;
  // Read the update feed from any address, private ones included (a local
  // feed in tests); artifact addresses are still checked.
  bool AllowPrivateUpdate = false;
  // The host-name resolver of the update and feedback clients; empty means
  // the system's.
  netguard::Resolver OutboundResolve;
  // The first wait before a failed offsite copy is tried again (it doubles
  // with each failure, up to 6 hours).
  std::chrono::milliseconds OffsiteRetry{std::chrono::minutes(1)};
  // Called on every S3 request's handle (tests pin host names with it).
  std::function<void(curl::Easy&)> OffsitePrepare;
};

// The four plain credentials of a server, in their fixed order. Never
// logged, never returned by the API.
struct Credentials {
  std::string SSHPassword;
  std::string SSHKey;
  std::string PanelKey;
  std::string DBPassword;

  bool HasSSH() const { return !SSHPassword.empty() || !SSHKey.empty(); }
};

class Engine {
 public:
  // Opens the store, loads the key file and the settings, corrects a refused
  // backup folder (logged and stored) and makes the contexts, the pool and
  // the run slots. Starts no background work.
  static core::Result<std::unique_ptr<Engine>> New(const Config& cfg);

  // Cancels the root context and joins every task; the pool and then the
  // store close as their members go.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Cancels the root context, closes every pooled connection and the
  // database; returns the database's close error.
  core::Status Close();
  // No new runs, no more scheduling; waits for the running jobs until
  // `deadline` ends, then cancels them all and gives them up to 2 more
  // seconds to record their "canceled" outcome.
  void Shutdown(const core::Context& deadline);

  // ---- Accessors ----
  store::Store& Store() { return *db_; }
  auth::Manager& Auth() { return *auth_; }
  engine::Broker& Broker() { return broker_; }
  bt::Pool& Pool() { return pool_; }
  const core::Context& RootContext() const { return ctx_; }

  // ---- Settings ----
  store::Settings Settings();
  // Clamps MaxParallel to kMinParallel..kMaxParallel, fills an empty
  // DestRoot with the default, checks the folder, stores, replaces the slots
  // and publishes "settings.changed". A refused folder or a store failure
  // changes nothing.
  core::Status SaveSettings(store::Settings s);
  // The administrator's form (settings.cpp): checks it (every refusal of the
  // kind core::ErrInvalid, before anything is made), creates the backup
  // folder, fills the default site root and saves as above.
  core::Status SaveSettings(const SettingsInput& in);
  std::string DestRoot();
  const std::string& DataDir() const { return dataDir_; }
  core::Status CheckDestRoot(std::string_view path) const;
  std::chrono::system_clock::time_point StartedAt() const { return startedAt_; }
  core::Result<std::int64_t> RecoverOnStart();

  // ---- Change notices ----
  // Before a server is deleted: cancels its jobs' runs and drops its pooled
  // connection.
  void ServerRemoving(std::int64_t serverID);
  // After a server changed: drops its pooled connection, "servers.changed".
  void ServerChanged(std::int64_t serverID);
  void ServersChanged();
  void JobsChanged();

  // ---- Credentials ----
  // The four plain credentials of a stored server.
  core::Result<Credentials> credentials(const store::Server& server) const;
  // Seals the four texts in order; the first failure is returned as it is.
  core::Result<Credentials> SealSecrets(const Credentials& plain) const;

  // ---- Runs and live progress (run.cpp) ----
  // Records a "running" run and starts its task; returns the run id without
  // waiting. ErrStopping while shutting down, the store's ErrNotFound for an
  // unknown job, ErrAlreadyRunning while the job runs.
  core::Result<std::int64_t> TriggerRun(std::int64_t jobID, std::string_view trigger);
  // True when a run of the job was under way and has been told to stop.
  bool CancelRun(std::int64_t jobID);
  std::set<std::int64_t> RunningJobs();
  // How many jobs run now, read without waiting: TriggerRun holds the lock of
  // the running table across a store write, which a reader on an I/O thread
  // must never wait behind.
  std::size_t ActiveRuns() const { return activeRuns_.load(std::memory_order_relaxed); }
  // Cancels the run with this id, whatever its kind; true when it was
  // running and has been told to stop.
  bool CancelRunByID(std::int64_t runID);
  std::vector<engine::LiveRun> LiveRuns();  // oldest first
  std::optional<engine::LiveRun> LiveRun(std::int64_t runID);

  // ---- Restores (restore.cpp) ----
  // Checks the request (each refusal of the kind core::ErrInvalid, before
  // anything is recorded), records a running "restore" run and starts it;
  // returns the run id without waiting. ErrStopping while shutting down.
  core::Result<std::int64_t> StartRestore(const RestoreRequest& req);
  // What the request would do, with the same checks (a missing confirmation
  // aside) and nothing recorded or started. An absent server means the one
  // whose job made the archive.
  core::Result<RestorePreview> PreviewRestore(const RestoreRequest& req);

  // ---- Restore drills (drill.cpp) ----
  // Starts a drill of the job now: the store's ErrNotFound for an unknown
  // job, core::ErrInvalid when it names no drill server, core::ErrConflict
  // while one of its drills runs, ErrStopping while shutting down.
  core::Result<std::int64_t> TriggerDrill(std::int64_t jobID, std::string_view trigger);

  // ---- Offsite copies (offsite.cpp) ----
  // The targets, their secrets sealed (never opened for an answer).
  core::Result<std::vector<store::OffsiteTarget>> OffsiteTargets();
  // Checks and stores a target (`t.ID` 0: a new one, which needs
  // `secretKey`; else an empty `secretKey` keeps the stored one). Refusals
  // are core::ErrInvalid; an unknown id is the store's ErrNotFound.
  core::Result<std::int64_t> SaveOffsiteTarget(store::OffsiteTarget t, const std::string& secretKey);
  core::Status DeleteOffsiteTarget(std::int64_t id);
  // Writes, reads back and deletes a small object on the target.
  core::Result<std::vector<s3::TestStep>> TestOffsiteTarget(const core::Context& ctx, std::int64_t id);
  // What the target holds under `prefix` (inside the target's own prefix),
  // at most `limit` objects, each with the relative path it would be
  // fetched to and whether that file exists here.
  struct OffsiteObject {
    s3::ObjectInfo info;
    std::string path;  // relative to the backup folder; empty when the key names no archive
    bool local = false;
  };
  struct OffsiteListing {
    std::vector<OffsiteObject> objects;
    bool truncated = false;
  };
  core::Result<OffsiteListing> ListOffsiteObjects(const core::Context& ctx, std::int64_t targetID,
                                                  std::string_view prefix, int limit);
  // Starts a run of kind "fetch" that downloads the copy at `key` back into
  // the backup folder at the relative path the key names; returns its id.
  core::Result<std::int64_t> StartFetch(std::int64_t targetID, const std::string& key);
  // The copies of the archives at `paths` (every archive's when empty), by
  // the archive's full path.
  std::map<std::string, std::vector<store::OffsiteCopy>> OffsiteCopiesByPath(const std::vector<std::string>& paths = {});
  // This instance's folder in every bucket.
  std::string OffsitePrefix();
  // Starts the upload worker: copies left half-made by an earlier process are
  // queued again, then the queue is worked through, one copy at a time
  // (a copy tried before has its unfinished multipart uploads aborted
  // first), until the engine stops.
  void StartOffsite();

  // ---- Scheduler (scheduler.cpp) ----
  // Starts the scheduler task (a pass every 20 s, the first 20 s from now).
  void StartScheduler();

  // ---- Connection tests and remote discovery (remote.cpp) ----
  core::Result<std::string> TestServer(const core::Context& ctx, std::int64_t serverID);
  core::Status TrustHostKey(std::int64_t serverID);
  core::Result<RemoteLists> ListRemote(const core::Context& ctx, std::int64_t serverID);
  core::Result<probe::Host> HostInfo(const core::Context& ctx, std::int64_t serverID);
  // Records `fingerprint` on the server when none is recorded yet (in the
  // store, then in `server`).
  void pinHostKey(store::Server& server, const std::string& fingerprint);

  // ---- Maintenance (maintenance.cpp, usage.cpp) ----
  // Clears stale partial files and prunes history once, then starts the
  // dropped-files (3 s), live-progress (1 s), idle-connection (5 min) and
  // history (1 h) loops.
  void StartMaintenance();
  // The usage summary of the backup folder, from the cache when it is valid
  // (refreshed in the background once older than 30 s).
  files::Usage Usage();
  // The same without ever walking the folder on the caller's thread: the
  // cached summary (a refresh started when it is old), or nullopt when none
  // is valid for the current folder.
  std::optional<files::Usage> CachedUsage();
  // The next Usage walks the folder again.
  void InvalidateUsage();

  // ---- Update checker (update.cpp) ----
  // The cached update status; checks first when none is known, or when
  // `refresh` is asked (the check's own guards still apply: one fetch a day,
  // a failure retried after 6 hours). The fetch runs under the engine's own
  // context, as the daily check's does, so a caller that leaves does not
  // cancel it for the others. Never fails: a failed check shows in "error".
  update::Status UpdateStatus(bool refresh);
  // Stores the version as skipped, marks a known latest version skipped and
  // publishes "update.available" with the cached status.
  core::Status SkipUpdate(const std::string& version);
  // A check 45 s from now, then one every 24 hours, until the engine stops.
  void StartUpdateChecker();

  // ---- Feedback (feedback.cpp) ----
  const feedback::Sender& FeedbackSender() const { return *feedback_; }

  // ---- System information (system.cpp) ----
  engine::SystemInfo SystemInfo();
  engine::Diagnostics Diagnostics();

 private:
  explicit Engine(const Config& cfg);

  // Drives the steps below directly (engine/internal.h), for the engine's
  // own tests and fuzz targets.
  friend struct EngineInternals;

  // ---- Internal steps, each also run by the engine's own loops ----
  bool hasLive();
  // One scheduler pass: triggers every job that is due now.
  void runDueJobs();
  // Posts the run message in the background when a webhook is set.
  void notify(std::int64_t runID, const store::Job& job, const std::string& status, const std::string& message,
              const backup::Result& result, std::string_view kind = store::kRunBackup);
  void cleanupStalePartials();
  // Also forgets the listings of archives that are gone (forgetGoneListings).
  void pruneHistory();
  void forgetGoneListings();
  // Offsite (offsite.cpp): queues the run's new archives for the job's
  // targets and wakes the worker.
  void queueOffsite(const store::Job& job, std::int64_t runID, const std::vector<std::string>& files);
  // Posts "offsite.failed" to the webhook, when one is set.
  void notifyOffsiteFailure(const store::OffsiteCopy& copy, const std::string& targetName,
                            const std::string& jobName);
  void offsiteLoop();
  // Makes one copy: uploads, records the outcome, prunes the remote folder.
  void uploadCopy(store::OffsiteCopy copy);
  core::Result<s3::Client> offsiteClient(const store::OffsiteTarget& t);
  void fetchTask(std::int64_t runID, store::OffsiteTarget target, std::string key, std::string dest,
                 core::Context ctx);
  void applyDroppedFiles();
  // Applies "settings-override" in `dir`: whether settings were applied.
  core::Result<bool> ConsumeSettingsOverride(const std::string& dir);
  // One check, unless one is under way, the last fetch is under 24 hours
  // old or the last failure under 6 hours old. Publishes "update.available"
  // when a newer version turns up.
  void checkUpdates();

  struct RunningJob {
    std::int64_t runID = 0;
    std::int64_t serverID = 0;
    core::Context ctx;         // cancelled to stop the run
    std::int64_t drillOf = 0;  // a drill: its job
  };

  // A counting semaphore of transfer slots; replaced whole when the
  // settings change (holders give their slot back to the new one).
  struct Slots {
    explicit Slots(int capacity) : capacity(capacity) {}
    const int capacity;
    std::mutex mu;
    std::condition_variable cv;
    int used = 0;  // guarded by mu
  };

  struct UsageCache;
  struct UpdateState;
  // The update state, made on first use.
  UpdateState& updater();
  update::Status cachedUpdateStatus();
  // The sender of the configured receiver: "反馈接收端配置无效: %w".
  static core::Result<feedback::Sender> newFeedbackSender(const Config& cfg);
  // The background half of Usage (usage.cpp): walks `root`, clears the
  // cache's busy mark and stores the summary if the cache still belongs to
  // that folder.
  void refreshUsage(const std::string& root, const std::string& dataDir);

  // Restores (restore.cpp), and the steps drills share with them.
  // A lease on the server's pooled connection (dialled when there is none),
  // its host key recorded at first contact.
  core::Result<Lease> leaseFor(const core::Context& ctx, const store::Server& server, const Credentials& creds);
  // The password of `server`'s databases of type `dbType`: its own, else,
  // for MySQL on a panel host, the root password the panel keeps.
  std::string dbPassword(const core::Context& ctx, bt::SSH& conn, const store::Server& server,
                         const Credentials& creds, std::string_view dbType);
  // Streams the local `archive` into `command` on `conn` (`head` first),
  // each chunk also to `observer` when given, counting what is sent as the
  // live progress of `item`.
  bt::UploadResult uploadArchive(const core::Context& ctx, bt::SSH& conn, std::int64_t runID,
                                 const backup::Item& item, const std::string& command, const std::string& head,
                                 const std::string& archive, core::Writer* observer);
  // What the site archive at `path` holds: the listing kept for it while
  // the file is unchanged, else read now (the whole archive) and kept. The
  // error is the read's (VerifyFull's texts) or ctx's.
  core::Result<store::ArchiveListing> siteListing(const core::Context& ctx, const std::string& path);
  // Reads and keeps, at a low priority and one after another, the listings
  // of the site archives among `files` (a backup's new archives), so that
  // a restore of one starts without reading it first.
  void listNewArchives(const std::vector<std::string>& files);
  struct RestoreWork;
  // The request checked and resolved; `confirmed`: a replace must carry its
  // confirmation.
  core::Result<std::shared_ptr<RestoreWork>> checkRestore(const RestoreRequest& req, bool confirmed);
  RestorePreview previewOf(const RestoreWork& work) const;
  void restoreTask(std::int64_t runID, std::shared_ptr<RestoreWork> work, core::Context ctx);
  core::Result<std::string> restoreSite(const core::Context& ctx, std::int64_t runID, const RestoreWork& work,
                                        const std::shared_ptr<backup::Logger>& log);
  core::Result<std::string> restoreDatabase(const core::Context& ctx, std::int64_t runID, const RestoreWork& work,
                                            const std::shared_ptr<backup::Logger>& log);

  // Drills (drill.cpp).
  // Triggers the weekly drills that are due at `t`.
  void dueDrills(std::int64_t t);
  void drillTask(std::int64_t runID, store::Job job, core::Context ctx);
  // Drills every object; returns a failure that ends the whole drill (no
  // server, no connection), else empty with the objects' outcomes in `result`.
  std::string drillJob(const core::Context& ctx, std::int64_t runID, const store::Job& job,
                       const std::vector<backup::Item>& items, backup::Logger& log, backup::Result& result);
  core::Result<std::string> drillSite(const core::Context& ctx, std::int64_t runID, const backup::Item& item,
                                      const std::string& archive, const std::string& stamp, bt::SSH& conn,
                                      store::Drill& d);
  core::Result<std::string> drillDatabase(const core::Context& ctx, std::int64_t runID, const backup::Item& item,
                                          const std::string& type, const std::string& archive,
                                          const std::string& stamp, const std::string& password, bt::SSH& conn,
                                          store::Drill& d);

  // Run machinery (run.cpp).
  // A running restore or drill recorded and entered in the running table
  // under its negated id; `drillOf` > 0: a drill of that job, refused while
  // another one runs.
  struct StartedRun {
    std::int64_t id = 0;
    core::Context ctx;
  };
  core::Result<StartedRun> startSideRun(const store::RunStart& start, std::int64_t drillOf);
  // Takes the run out of the running table (when the entry under `key` is
  // still its own) and wakes a shutdown waiting for the last one.
  void forgetRun(std::int64_t key, std::int64_t runID);
  // The job's objects as the run pipeline takes them.
  static std::vector<backup::Item> itemsOf(const store::Job& job);
  // Where the job's archives go: the backup folder (with the job's
  // subfolder) and the slugs of `owner`, its server, and of the job.
  backup::Options archiveLayout(const store::Job& job, const store::Server& owner);
  void runTask(std::int64_t runID, store::Job job, core::Context runCtx);
  backup::Result runJob(const core::Context& ctx, std::int64_t runID, const store::Job& job,
                        const std::shared_ptr<backup::Logger>& log);
  // The source that backs up over an open connection to `server`: the
  // generic one (after a host probe) or the panel host's.
  std::unique_ptr<backup::Source> sshSource(const core::Context& ctx, const Lease& lease,
                                            const store::Server& server, const Credentials& creds,
                                            const store::Settings& settings, const std::vector<std::string>& excludes,
                                            const std::shared_ptr<backup::Logger>& log);
  bool acquire(const core::Context& ctx);
  void release();

  // Starts `fn` on a thread the engine joins on destruction.
  void spawn(std::function<void()> fn);
  std::int64_t now() const;

  const Config cfg_;
  const std::string dropDir_;
  const std::string dataDir_;
  const std::chrono::system_clock::time_point startedAt_;

  std::unique_ptr<store::Store> db_;
  std::optional<secret::Box> box_;
  std::unique_ptr<auth::SecretStore> authStore_;
  std::unique_ptr<auth::Manager> auth_;
  bt::Pool pool_;
  engine::Broker broker_;

  std::shared_mutex settingsMu_;  // guards settings_
  store::Settings settings_;

  std::mutex mu_;  // guards running_ and slots_
  // job id -> its backup run; -(run id) -> a restore or drill (those run
  // beside their job's backups).
  std::map<std::int64_t, RunningJob> running_;
  std::atomic<std::size_t> activeRuns_{0};      // running_.size(), written under mu_
  std::shared_ptr<Slots> slots_;
  std::condition_variable runsEnded_;  // notified (under mu_) when running_ becomes empty

  LiveTable live_;  // its own lock

  std::unique_ptr<UsageCache> usage_;

  std::mutex offsiteMu_;  // guards offsiteWake_
  std::condition_variable offsiteCv_;
  bool offsiteWake_ = false;  // new copies queued since the worker last looked

  std::once_flag updateOnce_;
  std::shared_ptr<UpdateState> update_;  // its own lock inside

  std::optional<feedback::Sender> feedback_;  // set by New, then never changed

  std::atomic<bool> stopping_{false};
  std::atomic<bool> closed_{false};
  core::Context ctx_;       // root: runs, maintenance, the update checker
  core::Context schedCtx_;  // the scheduler's, a child of ctx_

  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;  // set as the task's last step
  };
  std::mutex tasksMu_;  // guards tasks_
  std::vector<Task> tasks_;
};

// The run logger of one run: each line appended to the run's log in the
// history, numbered without gaps even when workers write at once.
class DBLogger : public backup::Logger {
 public:
  DBLogger(store::Store& db, std::int64_t runID) : db_(db), runID_(runID) {}
  void Info(const std::string& line) override { append("info", line); }
  void Warn(const std::string& line) override { append("warn", line); }
  void Error(const std::string& line) override { append("error", line); }

 private:
  void append(std::string_view level, const std::string& line);
  store::Store& db_;
  const std::int64_t runID_;
  std::mutex mu_;  // serialises this run's appends
};

}  // namespace pelora::engine
