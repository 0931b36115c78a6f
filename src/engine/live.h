// Live progress of the runs under way: what the "progress" event and the run
// views show while a run lasts.
//
// Progress callbacks arrive once per write of every transfer, from the
// workers of all runs at once; each is a few additions under one lock. The
// browser gets a snapshot once a second, never one event per write.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backup/runner.h"
#include "core/json.h"

namespace pelora::engine {

// Live state of one object of a run.
struct LiveItem {
  std::string Kind;
  std::string Name;
  std::string Status;  // "queued", "running", "ok", "failed", "skipped"
  std::int64_t Bytes = 0;
  std::string Error;
  std::optional<std::chrono::system_clock::time_point> StartedAt;

  // {"kind","name","status","bytes","error"?,"startedAt"?}
  core::OrderedJson ToJson() const;
};

// Live state of one run.
struct LiveRun {
  std::int64_t RunID = 0;
  std::int64_t JobID = 0;
  std::string JobName;
  std::string Kind = "backup";  // "backup", "restore" or "drill"
  std::string Phase;            // what a restore or drill does now; empty for a backup
  std::string Subject;          // what a restore restores (the archive's relative path); else empty
  std::int64_t TotalBytes = 0;  // bytes the run will move when known in advance, else 0
  std::chrono::system_clock::time_point StartedAt;
  std::int64_t Bytes = 0;
  int Total = 0;
  int Done = 0;
  int Failed = 0;
  std::vector<LiveItem> Items;

  // {"runId","kind","jobId","jobName","subject"?,"startedAt","bytes",
  //  "totalBytes"?,"phase"?,"total","done","failed","items"}
  core::OrderedJson ToJson() const;
};

// The table of live runs. Safe from any thread; one lock, held only for
// memory work. Objects are found by their key (kind "/" name); a run that is
// not live, or an unknown key, is passed over.
class LiveTable {
 public:
  // Every object "queued"; a later object with the same key as an earlier
  // one takes its place in the key map.
  void Add(std::int64_t runID, std::int64_t jobID, const std::string& jobName, const std::vector<backup::Item>& items);
  void Remove(std::int64_t runID);
  // A restore's or drill's kind and subject, and its phase and the bytes it
  // will move.
  void SetKind(std::int64_t runID, const std::string& kind, const std::string& subject = {});
  void SetPhase(std::int64_t runID, const std::string& phase, std::int64_t totalBytes);

  void ItemStarted(std::int64_t runID, const backup::Item& item);
  void ItemProgress(std::int64_t runID, const backup::Item& item, std::int64_t n);
  // `status` is "ok", "skipped" or "failed".
  void ItemDone(std::int64_t runID, const backup::Item& item, const std::string& status, const std::string& error);

  // Copies of every live run, oldest first.
  std::vector<LiveRun> Snapshot();
  std::optional<LiveRun> Get(std::int64_t runID);
  bool Any();

  // The "progress" event's data: the JSON array of Snapshot(), encoded.
  std::string SnapshotJSON();

 private:
  struct State {
    LiveRun run;
    std::map<std::string, std::size_t, std::less<>> pos;  // key -> index in run.Items
    // The times as JSON texts, formatted once when they are set: the
    // snapshot is written every second, the times change once per object.
    std::string startedText;
    std::vector<std::string> itemStartedText;
  };
  LiveItem* find(std::int64_t runID, const backup::Item& item);  // with mu_ held

  std::mutex mu_;                       // guards runs_
  std::map<std::int64_t, State> runs_;  // run id -> state
};

}  // namespace pelora::engine
