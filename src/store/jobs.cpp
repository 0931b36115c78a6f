// Server and job records.
#include <algorithm>

#include "core/json.h"
#include "core/strings.h"
#include "store/rows.h"
#include "store/store.h"

namespace pelora::store {

namespace {

// Maps servers, jobs and drill results to SQLite rows and back. Each Store method takes Locked
// before it touches db_ and labels a failure with the name of its operation. A job's lists are
// JSON text in their columns: writes build that text before taking the lock, and reads parse it
// after letting the lock go. Columns and fields are matched by position alone, so each column list
// and its scan function must change together. A server's empty kind becomes "bt" both when written
// and when read.
std::string KindOrDefault(const std::string& kind) { return kind.empty() ? "bt" : kind; }

// The order here must match ScanServer, and it differs from the INSERT, where db_pass_enc comes
// before the two ssh credentials. The subquery fills JobCount on each read, so no stored counter
// has to be kept in step. The text ends with the FROM clause, so callers append just a WHERE or
// ORDER BY.
const std::string kServerColumns =
    "id, name, kind, host, ssh_port, ssh_user, panel_url, panel_key_enc, ssh_pass_enc, ssh_key_enc, db_pass_enc, "
    "ssh_host_key, mode, status, status_msg, (SELECT COUNT(*) FROM jobs WHERE jobs.server_id = servers.id), "
    "created_at, updated_at FROM servers";

core::Status ScanServer(sqlite::Statement& stmt, Server& s) {
  auto st = stmt.Scan(s.ID, s.Name, s.Kind, s.Host, s.SSHPort, s.SSHUser, s.PanelURL, s.PanelKeyEnc, s.SSHPassEnc,
                      s.SSHKeyEnc, s.DBPassEnc, s.SSHHostKey, s.Mode, s.Status, s.StatusMessage, s.JobCount,
                      s.CreatedAt, s.UpdatedAt);
  // Done whether or not the scan worked; the status goes back to the caller unchanged.
  s.Kind = KindOrDefault(s.Kind);
  return st;
}

// A job as read, with its list columns still undecoded, so decoding happens
// after the connection is released.
struct JobRow {
  Job job;
  // Raw text of the *_json columns, filled by ScanJob and parsed by DecodeJobRow.
  std::string targets, sites, dbs, excludes, offsite;
};

// Must stay in the order ScanJob reads. A NULL drill_server_id is read as 0, which stands for no
// drill server in Job.
const std::string kJobColumns =
    "id, server_id, name, targets_json, sites_json, dbs_json, excludes_json, keep_count, keep_days, \"interval\", "
    "every, hour, minute, weekday, day_of_month, enabled, dest_subdir, retry_minutes, last_run_at, last_status, "
    "created_at, COALESCE(drill_server_id, 0), drill_every, last_drill_at, offsite_targets_json, offsite_keep FROM jobs";

// Plain columns go straight into the job, while the five list columns are only copied as text.
// That keeps JSON parsing out of the time the lock is held.
core::Status ScanJob(sqlite::Statement& stmt, JobRow& r) {
  Job& j = r.job;
  return stmt.Scan(j.ID, j.ServerID, j.Name, r.targets, r.sites, r.dbs, r.excludes, j.KeepCount, j.KeepDays, j.Interval,
                   j.Every, j.Hour, j.Minute, j.Weekday, j.DayOfMonth, j.Enabled, j.DestSubdir, j.RetryMinutes,
                   j.LastRunAt, j.LastStatus, j.CreatedAt, j.DrillServerID, j.DrillEvery, j.LastDrillAt, r.offsite,
                   j.OffsiteKeep);
}

// A stored list of names: blank text is the empty list, anything else must
// be a JSON array of strings.
core::Status DecodeNames(const std::string& text, std::vector<std::string>& out) {
  // Returns before touching out, so the caller must pass a list that is already empty.
  if (core::TrimSpace(text).empty()) return {};
  return core::DecodeJson(text, out);
}

// Stored targets are read leniently: keys this version does not know are
// skipped rather than making every job list fail, but a value of the wrong
// type is an error.
core::Status DecodeStoredTargets(const std::string& text, std::vector<Target>& out) {
  // Rows written without any targets hold the empty text here, see EncodeJobLists.
  if (core::TrimSpace(text).empty()) return {};
  auto j = core::ParseJson(text);
  if (!j) return core::Fail(j.error());
  if (j->is_null()) return {};
  if (!j->is_array())
    return core::Fail(core::Error("json: cannot unmarshal " + core::JsonTypeName(*j) + " into array"));
  // Filled aside and moved to out at the end, so an error halfway leaves out as it was.
  std::vector<Target> targets;
  for (const auto& el : *j) {
    Target t;
    // A null element skips the field loop but is still pushed, as a target with default fields, so
    // the list keeps its length.
    if (!el.is_null()) {
      if (!el.is_object())
        return core::Fail(core::Error("json: cannot unmarshal " + core::JsonTypeName(el) + " into object"));
      // Pairs each JSON key with the member of this round's t that receives it. For
      // {"kind":"site","name":"a","x":1} the loop sets Kind and Name, leaves Path and DBType
      // alone, and never looks at x.
      const std::pair<const char*, std::string*> fields[] = {
          {"kind", &t.Kind}, {"name", &t.Name}, {"path", &t.Path}, {"dbType", &t.DBType}};
      for (const auto& [key, field] : fields) {
        auto it = el.find(key);
        if (it == el.end()) continue;
        // The test is the other way round from the Status checks: a result that holds something is
        // the error.
        if (auto e = core::DecodeValue(*it, *field))
          return core::Fail(core::Error(fmt::format("json: field \"{}\": {}", key, *e)));
      }
    }
    targets.push_back(std::move(t));
  }
  out = std::move(targets);
  return {};
}

// Consumes the row: the job is moved out first, and the list texts beside it stay readable for the
// steps below. The first list that does not parse fails the whole job, with the column named in
// the error.
core::Result<Job> DecodeJobRow(JobRow&& r) {
  Job j = std::move(r.job);
  if (auto st = DecodeStoredTargets(r.targets, j.Targets); !st)
    return core::Fail(core::Wrap("decode targets", st.error()));
  if (auto st = DecodeNames(r.sites, j.Sites); !st) return core::Fail(core::Wrap("decode sites", st.error()));
  if (auto st = DecodeNames(r.dbs, j.Databases); !st) return core::Fail(core::Wrap("decode databases", st.error()));
  if (auto st = DecodeNames(r.excludes, j.Excludes); !st) return core::Fail(core::Wrap("decode excludes", st.error()));
  // Holds target ids rather than names, so DecodeNames does not fit and the blank check is
  // repeated here.
  if (!core::TrimSpace(r.offsite).empty()) {
    if (auto st = core::DecodeJson(r.offsite, j.OffsiteTargetIDs); !st) {
      return core::Fail(core::Wrap("decode offsite targets", st.error()));
    }
  }
  // Covers rows that have only the older lists: sites ["a"] and dbs ["b"] become a site target a
  // and a database target b. It must come after sites and dbs are decoded, because
  // EffectiveTargets builds from them.
  if (j.Targets.empty()) j.Targets = j.EffectiveTargets();
  return j;
}

// The list columns a job is written with: the effective targets, and the
// older site and database lists derived from them.
struct EncodedLists {
  std::string targets, sites, dbs, excludes, offsite;
};

EncodedLists EncodeJobLists(const Job& job) {
  auto targets = job.EffectiveTargets();
  core::Json sites = core::Json::array(), dbs = core::Json::array(), excludes = core::Json::array();
  // Every kind other than "database" lands in sites. Only the name is kept there, so path and
  // database type survive in the targets column alone.
  for (const auto& t : targets) (t.Kind == "database" ? dbs : sites).push_back(t.Name);
  for (const auto& e : job.Excludes) excludes.push_back(e);
  // No targets are stored as empty text, not as "[]"; DecodeStoredTargets reads both as an empty
  // list.
  return EncodedLists{
      .targets = targets.empty() ? std::string() : EncodeTargets(targets),
      .sites = core::DumpJson(sites),
      .dbs = core::DumpJson(dbs),
      .excludes = core::DumpJson(excludes),
      .offsite = core::DumpJson(core::Json(job.OffsiteTargetIDs)),
  };
}

// Stored values start at 1: 0 and -3 both become 1, and 4 stays 4.
int EveryForStore(int every) { return std::max(every, 1); }
// Keeps the day within 1 to 31: 0 becomes 1 and 40 becomes 31. A day such as 31 is stored as it
// is, even though some months are shorter.
int DayOfMonthForStore(int day) { return std::clamp(day, 1, 31); }

}  // namespace

// ---- Servers ----

core::Result<std::int64_t> Store::CreateServer(const Server& s) {
  const std::int64_t now = now_();
  Locked lock(*this);
  // Status and message are fixed in the statement, so whatever s carries in those fields is
  // ignored and a new server starts as 'unknown'. Both timestamps get the same now.
  auto st = db_.Run(
      "INSERT INTO servers(name, kind, host, ssh_port, ssh_user, panel_url, panel_key_enc, db_pass_enc, ssh_pass_enc, "
      "ssh_key_enc, ssh_host_key, mode, status, status_msg, created_at, updated_at) "
      "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'unknown', '', ?, ?)",
      s.Name, KindOrDefault(s.Kind), s.Host, s.SSHPort, s.SSHUser, s.PanelURL, s.PanelKeyEnc, s.DBPassEnc, s.SSHPassEnc,
      s.SSHKeyEnc, s.SSHHostKey, s.Mode, now, now);
  if (!st) return core::Fail(core::Wrap("insert server", st.error()));
  // Read while the lock is still held; otherwise another insert on the same connection could
  // change the id first.
  return db_.LastInsertRowID();
}

// Writes each sealed credential exactly as given, so an empty one erases the stored value. Callers
// that want to keep a credential must pass the stored text back. The status columns and created_at
// are left alone, and an id that matches no row is not reported.
core::Status Store::UpdateServer(const Server& s) {
  const std::int64_t now = now_();
  Locked lock(*this);
  return WrapStatus(
      "update server",
      db_.Run("UPDATE servers SET name = ?, kind = ?, host = ?, ssh_port = ?, ssh_user = ?, panel_url = ?, "
              "panel_key_enc = ?, db_pass_enc = ?, ssh_pass_enc = ?, ssh_key_enc = ?, ssh_host_key = ?, "
              "mode = ?, updated_at = ? WHERE id = ?",
              s.Name, KindOrDefault(s.Kind), s.Host, s.SSHPort, s.SSHUser, s.PanelURL, s.PanelKeyEnc, s.DBPassEnc,
              s.SSHPassEnc, s.SSHKeyEnc, s.SSHHostKey, s.Mode, now, s.ID));
}

// Touches only the status columns, so a check result cannot overwrite settings edited in the
// meantime. It moves updated_at too.
core::Status Store::SetServerStatus(std::int64_t id, std::string_view status, std::string_view message) {
  const std::int64_t now = now_();
  Locked lock(*this);
  return WrapStatus(
      "set server status",
      db_.Run("UPDATE servers SET status = ?, status_msg = ?, updated_at = ? WHERE id = ?", status, message, now, id));
}

core::Status Store::SetServerHostKey(std::int64_t id, std::string_view key) {
  const std::int64_t now = now_();
  Locked lock(*this);
  return WrapStatus("set server host key",
                    db_.Run("UPDATE servers SET ssh_host_key = ?, updated_at = ? WHERE id = ?", key, now, id));
}

core::Status Store::DeleteServer(std::int64_t id) {
  Locked lock(*this);
  // The cascade removes run history, so statistics held from before would no longer fit. They are
  // cleared under the same lock as the delete, and also when the delete then fails.
  stats_.reset();
  // Foreign keys with ON DELETE CASCADE remove the jobs and their history.
  return WrapStatus("delete server", db_.Run("DELETE FROM servers WHERE id = ?", id));
}

// An unknown server gives an empty list, not ErrNotFound. A caller that needs the ids around a
// DeleteServer must ask first, since the cascade removes these rows.
core::Result<std::vector<std::int64_t>> Store::JobIDsForServer(std::int64_t serverID) {
  Locked lock(*this);
  return CollectRows<std::int64_t>(db_.Query("SELECT id FROM jobs WHERE server_id = ?", serverID), "list job ids",
                                   "scan job id",
                                   [](sqlite::Statement& stmt, std::int64_t& id) { return stmt.Scan(id); });
}

// Highest id first, whereas ListJobs goes lowest first.
core::Result<std::vector<Server>> Store::ListServers() {
  Locked lock(*this);
  return CollectRows<Server>(db_.Query("SELECT " + kServerColumns + " ORDER BY id DESC"), "list servers", "scan server",
                             ScanServer);
}

core::Result<Server> Store::GetServer(std::int64_t id) {
  Locked lock(*this);
  auto rows = CollectRows<Server>(db_.Query("SELECT " + kServerColumns + " WHERE id = ?", id), "get server",
                                  "get server", ScanServer);
  if (!rows) return core::Fail(rows.error());
  // A query without rows is a success for CollectRows, so the missing id is turned into
  // ErrNotFound here.
  if (rows->empty()) return core::Fail(ErrNotFound);
  return std::move(rows->front());
}

// ---- Jobs ----

core::Result<std::int64_t> Store::CreateJob(const Job& job) {
  // Encoded before the lock is taken, so building the JSON does not hold up other users of the
  // connection.
  const auto lists = EncodeJobLists(job);
  const std::int64_t now = now_();
  Locked lock(*this);
  // last_run_at and last_drill_at are not named, so they start at their column defaults, and
  // last_status starts empty.
  auto st = db_.Run(
      "INSERT INTO jobs(server_id, name, targets_json, sites_json, dbs_json, excludes_json, keep_count, keep_days, "
      "\"interval\", every, hour, minute, weekday, day_of_month, enabled, dest_subdir, retry_minutes, last_status, "
      "created_at, drill_server_id, drill_every, offsite_targets_json, offsite_keep) "
      "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '', ?, ?, ?, ?, ?)",
      job.ServerID, job.Name, lists.targets, lists.sites, lists.dbs, lists.excludes, job.KeepCount, job.KeepDays,
      job.Interval, EveryForStore(job.Every), job.Hour, job.Minute, job.Weekday, DayOfMonthForStore(job.DayOfMonth),
      job.Enabled, job.DestSubdir, job.RetryMinutes, now, NullIfZero(job.DrillServerID), job.DrillEvery,
      lists.offsite, job.OffsiteKeep);
  if (!st) return core::Fail(core::Wrap("insert job", st.error()));
  return db_.LastInsertRowID();
}

// Leaves last_run_at, last_status, last_drill_at and created_at out of the statement. Saving an
// edited job therefore cannot undo what MarkJobRan or MarkDrillStarted wrote since the job was
// read.
core::Status Store::UpdateJob(const Job& job) {
  const auto lists = EncodeJobLists(job);
  Locked lock(*this);
  return WrapStatus(
      "update job",
      db_.Run("UPDATE jobs SET server_id = ?, name = ?, targets_json = ?, sites_json = ?, dbs_json = ?, "
              "excludes_json = ?, keep_count = ?, keep_days = ?, \"interval\" = ?, every = ?, hour = ?, minute = ?, "
              "weekday = ?, day_of_month = ?, enabled = ?, dest_subdir = ?, retry_minutes = ?, drill_server_id = ?, "
              "drill_every = ?, offsite_targets_json = ?, offsite_keep = ? WHERE id = ?",
              job.ServerID, job.Name, lists.targets, lists.sites, lists.dbs, lists.excludes, job.KeepCount,
              job.KeepDays, job.Interval, EveryForStore(job.Every), job.Hour, job.Minute, job.Weekday,
              DayOfMonthForStore(job.DayOfMonth), job.Enabled, job.DestSubdir, job.RetryMinutes,
              NullIfZero(job.DrillServerID), job.DrillEvery, lists.offsite, job.OffsiteKeep, job.ID));
}

// Changes one column, so the caller needs no full job record and the stored lists are not encoded
// again.
core::Status Store::SetJobEnabled(std::int64_t id, bool enabled) {
  Locked lock(*this);
  return WrapStatus("set job enabled", db_.Run("UPDATE jobs SET enabled = ? WHERE id = ?", enabled, id));
}

core::Status Store::DeleteJob(std::int64_t id) {
  Locked lock(*this);
  // Same reason as in DeleteServer: the statistics may count runs of this job.
  stats_.reset();
  return WrapStatus("delete job", db_.Run("DELETE FROM jobs WHERE id = ?", id));
}

core::Result<std::vector<Job>> Store::ListJobs() {
  core::Result<std::vector<JobRow>> rows;
  {
    // The inner block ends the lock as soon as the raw rows are copied out; the decoding below
    // works on those copies alone.
    Locked lock(*this);
    rows =
        CollectRows<JobRow>(db_.Query("SELECT " + kJobColumns + " ORDER BY id ASC"), "list jobs", "scan job", ScanJob);
  }
  if (!rows) return core::Fail(rows.error());
  std::vector<Job> jobs;
  jobs.reserve(rows->size());
  for (auto& r : *rows) {
    auto job = DecodeJobRow(std::move(r));
    // One job that cannot be decoded fails the whole list, so callers never get a shortened list
    // without an error.
    if (!job) return core::Fail(job.error());
    jobs.push_back(std::move(*job));
  }
  return jobs;
}

core::Result<Job> Store::GetJob(std::int64_t id) {
  core::Result<std::vector<JobRow>> rows;
  {
    Locked lock(*this);
    rows = CollectRows<JobRow>(db_.Query("SELECT " + kJobColumns + " WHERE id = ?", id), "get job", "get job", ScanJob);
  }
  if (!rows) return core::Fail(rows.error());
  // Checked before front(), which is undefined on an empty vector.
  if (rows->empty()) return core::Fail(ErrNotFound);
  return DecodeJobRow(std::move(rows->front()));
}

// Records the start alone, apart from SaveDrill, so the time stands even when no result is ever
// saved.
core::Status Store::MarkDrillStarted(std::int64_t id, std::int64_t at) {
  Locked lock(*this);
  return WrapStatus("mark drill started", db_.Run("UPDATE jobs SET last_drill_at = ? WHERE id = ?", at, id));
}

// Keeps one row for each job, kind and name. A second drill of the same item overwrites the first
// one's result, so this table holds the latest outcome and no history.
core::Status Store::SaveDrill(const Drill& d) {
  Locked lock(*this);
  return WrapStatus(
      "save drill",
      db_.Run("INSERT INTO drills(job_id, kind, name, run_id, at, status, tables, rows, files, bytes, message) "
              "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(job_id, kind, name) DO UPDATE SET "
              "run_id = excluded.run_id, at = excluded.at, status = excluded.status, tables = excluded.tables, "
              "rows = excluded.rows, files = excluded.files, bytes = excluded.bytes, message = excluded.message",
              d.JobID, d.Kind, d.Name, d.RunID, d.At, d.Status, d.Tables, d.Rows, d.Files, d.Bytes, d.Message));
}

core::Result<std::vector<Drill>> Store::ListDrills() {
  Locked lock(*this);
  return CollectRows<Drill>(
      db_.Query("SELECT job_id, kind, name, COALESCE(run_id, 0), at, status, tables, rows, files, bytes, message "
                "FROM drills ORDER BY job_id, kind, name"),
      "list drills", "scan drill", [](sqlite::Statement& stmt, Drill& d) {
        return stmt.Scan(d.JobID, d.Kind, d.Name, d.RunID, d.At, d.Status, d.Tables, d.Rows, d.Files, d.Bytes,
                         d.Message);
      });
}

// Time and status go into one statement, so a reader cannot see the new time with the old status.
core::Status Store::MarkJobRan(std::int64_t id, std::int64_t at, std::string_view status) {
  Locked lock(*this);
  return WrapStatus("mark job ran",
                    db_.Run("UPDATE jobs SET last_run_at = ?, last_status = ? WHERE id = ?", at, status, id));
}

}  // namespace pelora::store
