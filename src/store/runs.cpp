// Run history: runs, their items and their log lines.
#include <algorithm>
#include <limits>

#include "core/strings.h"
#include "store/rows.h"
#include "store/runs_query.h"
#include "store/store.h"

namespace pelora::store {

namespace {

// RecoverStaleRuns stores this text in the message column, so rows already written keep the old
// wording if it changes.
constexpr const char* kStaleRunMessage = "应用重启，任务中断";

// The fields follow the column order of kRunSelect, not the order in Run: kind, server id and
// subject come last. A column added or moved there must be added or moved here too.
core::Status ScanRun(sqlite::Statement& stmt, Run& r) {
  return stmt.Scan(r.ID, r.JobID, r.JobName, r.ServerName, r.Status, r.Message, r.Bytes, r.ItemCount, r.OKCount,
                   r.FailCount, r.Trigger, r.StartedAt, r.FinishedAt, r.Kind, r.ServerID, r.Subject);
}

std::string Placeholders(std::size_t n) { return core::Join(std::vector<std::string>(n, "?"), ", "); }

// Exact, case-sensitive comparison by content; "Failed" is not a known status.
bool IsKnownRunStatus(std::string_view s) {
  return s == kRunRunning || s == kRunSuccess || s == kRunPartial || s == kRunFailed || s == kRunCanceled;
}

}  // namespace

// The LEFT JOINs keep a run whose job or server is gone. The COALESCEs are needed because
// Statement::ReadOne refuses NULL for plain integers and text; finished_at goes without one since
// it is read into an optional. The run's own server (rs) wins over its job's (s). The text ends
// before any WHERE so that callers can append theirs.
const std::string kRunSelect =
    "SELECT r.id, COALESCE(r.job_id, 0), COALESCE(j.name, ''), COALESCE(rs.name, s.name, ''), r.status, r.message, "
    "r.bytes, r.item_count, r.ok_count, r.fail_count, r.\"trigger\", r.started_at, r.finished_at, r.kind, "
    "COALESCE(r.server_id, 0), r.subject "
    "FROM runs r LEFT JOIN jobs j ON j.id = r.job_id LEFT JOIN servers s ON s.id = j.server_id "
    "LEFT JOIN servers rs ON rs.id = r.server_id";

// For job 7 with two statuses in start order the inner query is "SELECT id FROM runs WHERE job_id
// = ? AND +status IN (?, ?) ORDER BY started_at DESC, id DESC LIMIT ?". With kByStatus the plus
// moves from status to job_id. byKind overrides the plan.
std::string RunsQuery(std::int64_t jobID, const std::vector<std::string>& statuses, RunsPlan plan, bool byKind) {
  // A unary plus keeps the planner off the index of that column: off
  // idx_runs_status when walking in start order, off idx_runs_job when the
  // few runs with the statuses are read directly. A kind is walked through
  // idx_runs_kind in start order, the other columns checked row by row.
  const bool byStatus = !byKind && plan == RunsPlan::kByStatus && !statuses.empty();
  // The conditions are pushed in the order in which ListRunsFiltered numbers its parameters: kind,
  // job, statuses. Reordering them here would bind values to the wrong columns.
  std::vector<std::string> where;
  if (byKind) where.push_back("kind = ?");
  if (jobID > 0) where.push_back(byStatus || byKind ? "+job_id = ?" : "job_id = ?");
  if (!statuses.empty()) {
    where.push_back((byStatus ? "status IN (" : "+status IN (") + Placeholders(statuses.size()) + ")");
  }
  std::string pick = "SELECT id FROM runs";
  if (!where.empty()) pick += " WHERE " + core::Join(where, " AND ");
  pick += " ORDER BY started_at DESC, id DESC LIMIT ?";
  // The order is given twice: inside it decides which ids the limit keeps, outside it sorts the
  // joined rows, since IN does not carry an order over. The id settles ties between runs started
  // in the same second.
  return kRunSelect + " WHERE r.id IN (" + pick + ") ORDER BY r.started_at DESC, r.id DESC";
}

std::string StatusProbeQuery(std::size_t statuses) {
  // The inner LIMIT stops the scan early, so a result equal to kStatusProbeLimit means that many
  // or more.
  return fmt::format("SELECT COUNT(*) FROM (SELECT 1 FROM runs WHERE status IN ({}) LIMIT {})", Placeholders(statuses),
                     kStatusProbeLimit);
}

core::Result<std::int64_t> Store::StartRun(std::int64_t jobID, std::string_view trigger) {
  RunStart start;
  start.JobID = jobID;
  start.Trigger = std::string(trigger);
  return StartRun(start);
}

core::Result<std::int64_t> Store::StartRun(const RunStart& start) {
  const std::int64_t now = now_();
  Locked lock(*this);
  auto st = db_.Run(
      "INSERT INTO runs(job_id, status, \"trigger\", started_at, kind, server_id, subject) "
      "VALUES(?, 'running', ?, ?, ?, ?, ?)",
      NullIfZero(start.JobID), start.Trigger, now, start.Kind, NullIfZero(start.ServerID), start.Subject);
  if (!st) return core::Fail(core::Wrap("start run", st.error()));
  // Read while the lock is still held, because another insert on this connection would replace the
  // value.
  return db_.LastInsertRowID();
}

// Writes the result of a run and keeps the cached totals in step. A running backup that ends as
// partial with ok 3 and fail 1 is stored with item_count 4, and the totals gain one run, one
// partial and its bytes.
core::Status Store::FinishRun(std::int64_t runID, std::string_view status, std::string_view message, std::int64_t bytes,
                              int ok, int fail) {
  const std::int64_t now = now_();
  // Widened before the addition so that the sum cannot overflow an int.
  const std::int64_t items = static_cast<std::int64_t>(ok) + fail;
  Locked lock(*this);
  // The overview reads the totals right after every run ends; counting the
  // ending run into the kept totals spares it a pass over the whole history.
  // Only backups count, so a restore or a drill leaves them as they are;
  // anything else but a running backup becoming finished drops them.
  std::optional<std::pair<std::string, std::string>> before;  // status and kind
  // The old status and kind have to be read before the update overwrites the status. Without
  // cached totals there is nothing to adjust and the query is spared.
  if (stats_) {
    auto rows = CollectRows<std::pair<std::string, std::string>>(
        db_.Query("SELECT status, kind FROM runs WHERE id = ?", runID), "finish run", "finish run",
        [](sqlite::Statement& stmt, std::pair<std::string, std::string>& r) { return stmt.Scan(r.first, r.second); });
    // A failed lookup is not reported: `before` stays empty, which makes the code below drop the
    // totals instead of adjusting them.
    if (rows && rows->size() == 1) before = rows->front();
  }
  auto st = db_.Run(
      "UPDATE runs SET status = ?, message = ?, bytes = ?, item_count = ?, ok_count = ?, "
      "fail_count = ?, finished_at = ? WHERE id = ?",
      status, message, bytes, items, ok, fail, now, runID);
  // False also when no row has this id, since the update then succeeds but changes nothing.
  const bool updated = st && before && db_.Changes() == 1;
  const bool backup = updated && before->second == kRunBackup;
  // The check of the old status keeps a run that is finished twice from being counted twice; the
  // second call lands in the reset below.
  if (backup && before->first == kRunRunning && status != kRunRunning) {
    stats_->Runs++;
    stats_->Bytes += bytes;
    // A canceled run adds to Runs and Bytes but to none of these three, just as the query in
    // LoadStats counts it.
    if (status == kRunSuccess) stats_->Successes++;
    if (status == kRunPartial) stats_->Partials++;
    if (status == kRunFailed) stats_->Failures++;
  } else if (!updated || backup) {
    // Dropping the totals costs one recount in the next LoadStats. A restore or drill that was
    // updated properly takes neither branch and leaves them alone.
    stats_.reset();
  }
  return WrapStatus("finish run", st);
}

// item.ID is not used: the insert leaves the id out, and the new one is not handed back.
core::Status Store::AddRunItem(const RunItem& item) {
  Locked lock(*this, Counted::kNo);
  return WrapStatus("add run item",
                    db_.Run("INSERT INTO run_items(run_id, kind, name, status, bytes, file, error, duration_ms, "
                            "position) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)",
                            item.RunID, item.Kind, item.Name, item.Status, item.Bytes, item.File, item.Error,
                            item.Duration, item.Position));
}

// Items with the same position come in id order. An unknown run gives an empty list, not
// ErrNotFound.
core::Result<std::vector<RunItem>> Store::ListRunItems(std::int64_t runID) {
  Locked lock(*this);
  return CollectRows<RunItem>(
      db_.Query("SELECT id, run_id, kind, name, status, bytes, file, error, duration_ms, position FROM run_items "
                "WHERE run_id = ? ORDER BY position, id",
                runID),
      "list run items", "scan run item", [](sqlite::Statement& stmt, RunItem& i) {
        return stmt.Scan(i.ID, i.RunID, i.Kind, i.Name, i.Status, i.Bytes, i.File, i.Error, i.Duration, i.Position);
      });
}

core::Status Store::AppendLog(std::int64_t runID, std::string_view level, std::string_view message) {
  const std::int64_t now = now_();
  Locked lock(*this, Counted::kNo);
  // The number is taken inside the insert itself, so two writers can never
  // get the same one; the primary key (run_id, seq) backs that up.
  return WrapStatus("append log", db_.Run("INSERT INTO run_logs(run_id, seq, level, message, at) "
                                          "SELECT ?, COALESCE(MAX(seq), 0) + 1, ?, ?, ? FROM run_logs WHERE run_id = ?",
                                          runID, level, message, now, runID));
}

// `after` is the last number the caller already has, and the comparison is strict, so passing it
// back brings only newer lines; 0 brings them all.
core::Result<std::vector<LogLine>> Store::ListLogs(std::int64_t runID, std::int64_t after) {
  Locked lock(*this);
  return CollectRows<LogLine>(
      db_.Query("SELECT seq, level, message, at FROM run_logs WHERE run_id = ? AND seq > ? ORDER BY seq", runID, after),
      "list logs", "scan log",
      [](sqlite::Statement& stmt, LogLine& l) { return stmt.Scan(l.Seq, l.Level, l.Message, l.At); });
}

// Works in three steps: reduce the statuses to known, distinct words, probe how common they are to
// pick a plan, then bind and run the text from RunsQuery.
core::Result<std::vector<Run>> Store::ListRunsFiltered(std::int64_t jobID, const std::vector<std::string>& statuses,
                                                       int limit, std::string_view kind) {
  // Unknown words are dropped; repeating a status changes nothing, so each
  // is bound once and the statement text stays one of a few cached forms.
  std::vector<std::string> wanted;
  for (const auto& s : statuses) {
    if (IsKnownRunStatus(s) && std::find(wanted.begin(), wanted.end(), s) == wanted.end()) wanted.push_back(s);
  }
  // A filter made only of unknown words matches nothing. Without this return the empty list would
  // reach RunsQuery, where it means any status.
  if (!statuses.empty() && wanted.empty()) return std::vector<Run>{};
  // A limit out of range falls back to 50 and is not clamped: 501 gives 50, not 500.
  if (limit < 1 || limit > 500) limit = 50;

  Locked lock(*this);
  RunsPlan plan = RunsPlan::kInStartOrder;
  if (!wanted.empty()) {
    // The probe counts across all jobs and kinds, so it measures how common the statuses are in
    // the whole history, not how many rows this call will return.
    auto probe = db_.Prepare(StatusProbeQuery(wanted.size()));
    if (probe) {
      // A bind error is put in place of the statement, so that CollectRows reports it with the
      // same prefix as a failed prepare.
      if (auto st = probe->BindList(1, wanted); !st) probe = core::Fail(st.error());
    }
    auto count = CollectRows<std::int64_t>(std::move(probe), "list runs", "scan run",
                                           [](sqlite::Statement& stmt, std::int64_t& n) { return stmt.Scan(n); });
    if (!count) return core::Fail(count.error());
    // 999 matches choose kByStatus; 1000, where the probe stops, keeps the start order.
    if (!count->empty() && count->front() < kStatusProbeLimit) plan = RunsPlan::kByStatus;
  }

  const bool byKind = !kind.empty();
  auto stmt = db_.Prepare(RunsQuery(jobID, wanted, plan, byKind));
  if (stmt) {
    // SQLite numbers parameters from 1. With a kind, a job and two statuses the kind is 1, the job
    // 2, the statuses 3 and 4 and the limit 5; with none of them the limit is 1.
    const int firstJob = byKind ? 2 : 1;
    const int firstStatus = firstJob + (jobID > 0 ? 1 : 0);
    core::Status st;
    if (byKind) st = stmt->BindAt(1, kind);
    if (st && jobID > 0) st = stmt->BindAt(firstJob, jobID);
    if (st) st = stmt->BindList(firstStatus, wanted);
    if (st) st = stmt->BindAt(firstStatus + static_cast<int>(wanted.size()), limit);
    if (!st) stmt = core::Fail(st.error());
  }
  return CollectRows<Run>(std::move(stmt), "list runs", "scan run", ScanRun);
}

core::Result<Run> Store::GetRun(std::int64_t runID) {
  Locked lock(*this);
  auto rows = CollectRows<Run>(db_.Query(kRunSelect + " WHERE r.id = ?", runID), "get run", "get run", ScanRun);
  if (!rows) return core::Fail(rows.error());
  // An empty result is told apart from a failed query, which keeps its own error.
  if (rows->empty()) return core::Fail(ErrNotFound);
  return std::move(rows->front());
}

// When a path was written more than once, the item with the highest id wins. jobID is set only on
// success, and to 0 when the run has no job.
core::Result<RunItem> Store::FindArchive(const std::string& file, std::int64_t& jobID) {
  Locked lock(*this);
  using Row = std::pair<RunItem, std::int64_t>;
  auto rows = CollectRows<Row>(
      db_.Query("SELECT i.id, i.run_id, i.kind, i.name, i.status, i.bytes, i.file, i.error, i.duration_ms, "
                "i.position, COALESCE(r.job_id, 0) FROM run_items i JOIN runs r ON r.id = i.run_id "
                "WHERE i.file = ? AND i.status = 'ok' AND r.kind = 'backup' ORDER BY i.id DESC LIMIT 1",
                file),
      "find archive", "scan run item", [](sqlite::Statement& stmt, Row& r) {
        RunItem& i = r.first;
        return stmt.Scan(i.ID, i.RunID, i.Kind, i.Name, i.Status, i.Bytes, i.File, i.Error, i.Duration, i.Position,
                         r.second);
      });
  if (!rows) return core::Fail(rows.error());
  if (rows->empty()) return core::Fail(ErrNotFound);
  jobID = rows->front().second;
  return std::move(rows->front().first);
}

// Age goes by started_at, and the bound is strict: a run started exactly at `before` stays.
core::Result<std::int64_t> Store::PruneRuns(std::int64_t before) { return deleteFinishedRuns(before); }

core::Result<std::int64_t> Store::ClearRuns() { return deleteFinishedRuns(std::numeric_limits<std::int64_t>::max()); }

// Returns the number of runs deleted. Each early return leaves the transaction uncommitted, so its
// destructor undoes the deletes already made; `tx` is declared after `lock` and thus rolls back
// while the lock is still held.
core::Result<std::int64_t> Store::deleteFinishedRuns(std::int64_t before) {
  Locked lock(*this);
  stats_.reset();
  sqlite::Transaction tx(db_);
  if (auto st = tx.Begin(); !st) return core::Fail(core::Wrap("begin delete", st.error()));
  // Items and log lines are found through their run, so the runs themselves must go last, and
  // under the same condition. Running runs keep their rows.
  const std::string finished = "SELECT id FROM runs WHERE status <> 'running' AND started_at < ?";
  if (auto st = db_.Run("DELETE FROM run_items WHERE run_id IN (" + finished + ")", before); !st)
    return core::Fail(core::Wrap("delete run items", st.error()));
  if (auto st = db_.Run("DELETE FROM run_logs WHERE run_id IN (" + finished + ")", before); !st)
    return core::Fail(core::Wrap("delete run logs", st.error()));
  if (auto st = db_.Run("DELETE FROM runs WHERE status <> 'running' AND started_at < ?", before); !st)
    return core::Fail(core::Wrap("delete runs", st.error()));
  // Taken right after the delete from runs, so items and log lines are not in the count.
  const std::int64_t deleted = db_.Changes();
  if (auto st = tx.Commit(); !st) return core::Fail(core::Wrap("commit delete", st.error()));
  return deleted;
}

// Fails each run still marked running, whoever started it. It must therefore be called before new
// runs start, or a live one would be marked as failed.
core::Result<std::int64_t> Store::RecoverStaleRuns() {
  const std::int64_t now = now_();
  Locked lock(*this);
  // Recovered backups enter the totals as failures, so the cached ones no longer hold.
  stats_.reset();
  auto st = db_.Run("UPDATE runs SET status = 'failed', message = ?, finished_at = ? WHERE status = 'running'",
                    kStaleRunMessage, now);
  if (!st) return core::Fail(core::Wrap("recover stale runs", st.error()));
  return db_.Changes();
}

core::Result<Stats> Store::LoadStats() {
  Locked lock(*this);
  if (stats_) return *stats_;
  // A comparison yields 1 or 0 in SQLite, so SUM counts the matches; over no rows SUM is NULL,
  // hence the COALESCE. The WHERE clause must select the same runs that FinishRun adds by hand, or
  // the totals would depend on whether they were cached.
  auto rows =
      CollectRows<Stats>(db_.Query("SELECT COUNT(*), COALESCE(SUM(bytes), 0), COALESCE(SUM(status = 'success'), 0), "
                                   "COALESCE(SUM(status = 'partial'), 0), COALESCE(SUM(status = 'failed'), 0) "
                                   "FROM runs WHERE status <> 'running' AND kind = 'backup'"),
                         "load stats", "load stats", [](sqlite::Statement& stmt, Stats& s) {
                           return stmt.Scan(s.Runs, s.Bytes, s.Successes, s.Partials, s.Failures);
                         });
  if (!rows) return core::Fail(rows.error());
  stats_ = rows->empty() ? Stats{} : rows->front();
  return *stats_;
}

}  // namespace pelora::store
