// Offsite targets and the durable queue of archive copies to them.
#include "store/rows.h"
#include "store/store.h"

namespace pelora::store {

namespace {

// Keeps the offsite targets and a queue of copies that survives a restart. A copy enters as
// 'pending', is handed out by DueOffsiteCopies, and has its progress written back through
// UpdateOffsiteCopy. A 'failed' copy is handed out again once its next_at has come, and one left
// in 'uploading' returns to 'pending' through RequeueInterruptedCopies. The column lists must stay
// in the order their scan functions read.
const std::string kTargetColumns =
    "id, name, endpoint, region, bucket, prefix, access_key, secret_key_enc, addressing, part_size_mib, lock_days, "
    "lock_mode, created_at, updated_at FROM offsite_targets";

core::Status ScanTarget(sqlite::Statement& stmt, OffsiteTarget& t) {
  return stmt.Scan(t.ID, t.Name, t.Endpoint, t.Region, t.Bucket, t.Prefix, t.AccessKey, t.SecretKeyEnc, t.Addressing,
                   t.PartSizeMiB, t.LockDays, t.LockMode, t.CreatedAt, t.UpdatedAt);
}

// job_id and run_id may be NULL in the table and are read as 0, the value QueueOffsiteCopy passes
// through NullIfZero.
const std::string kCopyColumns =
    "id, target_id, path, key, COALESCE(job_id, 0), COALESCE(run_id, 0), state, error, attempts, next_at, bytes, "
    "sha256, version_id, queued_at, updated_at FROM offsite_copies";

core::Status ScanCopy(sqlite::Statement& stmt, OffsiteCopy& c) {
  return stmt.Scan(c.ID, c.TargetID, c.Path, c.Key, c.JobID, c.RunID, c.State, c.Error, c.Attempts, c.NextAt, c.Bytes,
                   c.SHA256, c.VersionID, c.QueuedAt, c.UpdatedAt);
}

}  // namespace

core::Result<std::int64_t> Store::CreateOffsiteTarget(const OffsiteTarget& t) {
  const std::int64_t now = now_();
  Locked lock(*this);
  auto st = db_.Run(
      "INSERT INTO offsite_targets(name, endpoint, region, bucket, prefix, access_key, secret_key_enc, addressing, "
      "part_size_mib, lock_days, lock_mode, created_at, updated_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      t.Name, t.Endpoint, t.Region, t.Bucket, t.Prefix, t.AccessKey, t.SecretKeyEnc, t.Addressing, t.PartSizeMiB,
      t.LockDays, t.LockMode, now, now);
  if (!st) return core::Fail(core::Wrap("insert offsite target", st.error()));
  return db_.LastInsertRowID();
}

// Unlike UpdateServer, an empty secret means keep the stored one, so a caller can save other
// settings without having the secret at hand. A secret can thus be replaced here but not cleared.
core::Status Store::UpdateOffsiteTarget(const OffsiteTarget& t) {
  const std::int64_t now = now_();
  Locked lock(*this);
  // SecretKeyEnc is bound twice, once for the test and once for the value. Dropping either would
  // shift all later parameters by one.
  auto st = db_.Run(
      "UPDATE offsite_targets SET name = ?, endpoint = ?, region = ?, bucket = ?, prefix = ?, access_key = ?, "
      "secret_key_enc = CASE WHEN ? = '' THEN secret_key_enc ELSE ? END, addressing = ?, part_size_mib = ?, "
      "lock_days = ?, lock_mode = ?, updated_at = ? WHERE id = ?",
      t.Name, t.Endpoint, t.Region, t.Bucket, t.Prefix, t.AccessKey, t.SecretKeyEnc, t.SecretKeyEnc, t.Addressing,
      t.PartSizeMiB, t.LockDays, t.LockMode, now, t.ID);
  if (!st) return WrapStatus("update offsite target", st);
  // SQLite counts matched rows even when the values stay the same, so 0 means there is no such id.
  // It must be read under this lock, before another statement resets the count.
  if (db_.Changes() == 0) return core::Fail(ErrNotFound);
  return {};
}

core::Status Store::DeleteOffsiteTarget(std::int64_t id) {
  Locked lock(*this);
  auto st = db_.Run("DELETE FROM offsite_targets WHERE id = ?", id);
  if (!st) return WrapStatus("delete offsite target", st);
  if (db_.Changes() == 0) return core::Fail(ErrNotFound);
  return {};
}

core::Result<std::vector<OffsiteTarget>> Store::ListOffsiteTargets() {
  Locked lock(*this);
  return CollectRows<OffsiteTarget>(db_.Query("SELECT " + kTargetColumns + " ORDER BY id"), "list offsite targets",
                                    "scan offsite target", ScanTarget);
}

core::Result<OffsiteTarget> Store::GetOffsiteTarget(std::int64_t id) {
  Locked lock(*this);
  auto rows = CollectRows<OffsiteTarget>(db_.Query("SELECT " + kTargetColumns + " WHERE id = ?", id),
                                         "get offsite target", "scan offsite target", ScanTarget);
  if (!rows) return core::Fail(rows.error());
  if (rows->empty()) return core::Fail(ErrNotFound);
  return std::move(rows->front());
}

// Returns true when a new row was queued. If the target already has that key, in whatever state,
// the row stays as it is and the result is false, so queuing twice neither restarts nor duplicates
// a copy.
core::Result<bool> Store::QueueOffsiteCopy(const OffsiteCopy& c) {
  const std::int64_t now = now_();
  Locked lock(*this);
  auto st = db_.Run(
      "INSERT INTO offsite_copies(target_id, path, key, job_id, run_id, state, queued_at, updated_at) "
      "VALUES(?, ?, ?, ?, ?, 'pending', ?, ?) ON CONFLICT(target_id, key) DO NOTHING",
      c.TargetID, c.Path, c.Key, NullIfZero(c.JobID), NullIfZero(c.RunID), now, now);
  if (!st) return core::Fail(core::Wrap("queue offsite copy", st.error()));
  return db_.Changes() == 1;
}

// Only reads: the rows are not claimed, so a second call returns the same ones until their state
// is changed. With next_at 100, a failed copy is left out at now 99 and included at 100. Oldest
// first, with the id settling equal times.
core::Result<std::vector<OffsiteCopy>> Store::DueOffsiteCopies(std::int64_t now, int limit) {
  Locked lock(*this);
  return CollectRows<OffsiteCopy>(
      db_.Query("SELECT " + kCopyColumns +
                    " WHERE state = 'pending' OR (state = 'failed' AND next_at <= ?) ORDER BY queued_at, id LIMIT ?",
                now, limit),
      "list due offsite copies", "scan offsite copy", ScanCopy);
}

core::Result<std::vector<OffsiteCopy>> Store::ListOffsiteCopies(const std::vector<std::string>& paths) {
  Locked lock(*this);
  // No paths means every copy, not none, so a caller whose filter came out empty must not pass it
  // on.
  if (paths.empty()) {
    return CollectRows<OffsiteCopy>(db_.Query("SELECT " + kCopyColumns + " ORDER BY path, target_id"),
                                    "list offsite copies", "scan offsite copy", ScanCopy);
  }
  std::vector<OffsiteCopy> out;
  // One query per path under a single lock. The result follows the order of paths, and a path
  // given twice yields its copies twice.
  for (const auto& p : paths) {
    auto rows = CollectRows<OffsiteCopy>(db_.Query("SELECT " + kCopyColumns + " WHERE path = ? ORDER BY target_id", p),
                                         "list offsite copies", "scan offsite copy", ScanCopy);
    if (!rows) return core::Fail(rows.error());
    for (auto& c : *rows) out.push_back(std::move(c));
  }
  return out;
}

// Writes progress alone; target, path, key and queued_at stay as queued. All progress fields are
// overwritten, so the caller must pass the full record and not just the changed ones.
core::Status Store::UpdateOffsiteCopy(const OffsiteCopy& c) {
  const std::int64_t now = now_();
  Locked lock(*this);
  return WrapStatus("update offsite copy",
                    db_.Run("UPDATE offsite_copies SET state = ?, error = ?, attempts = ?, next_at = ?, bytes = ?, "
                            "sha256 = ?, version_id = ?, updated_at = ? WHERE id = ?",
                            c.State, c.Error, c.Attempts, c.NextAt, c.Bytes, c.SHA256, c.VersionID, now, c.ID));
}

// Must run before any upload starts, since it cannot tell a live upload from an interrupted one.
// Attempts and next_at are kept.
core::Result<std::vector<OffsiteCopy>> Store::RequeueInterruptedCopies() {
  Locked lock(*this);
  // Read before the update, because afterwards these rows look like any other pending copy. The
  // returned records therefore still say 'uploading'.
  auto rows = CollectRows<OffsiteCopy>(db_.Query("SELECT " + kCopyColumns + " WHERE state = 'uploading'"),
                                       "list interrupted copies", "scan offsite copy", ScanCopy);
  if (!rows) return core::Fail(rows.error());
  if (auto st = db_.Run("UPDATE offsite_copies SET state = 'pending' WHERE state = 'uploading'"); !st) {
    return core::Fail(core::Wrap("requeue offsite copies", st.error()));
  }
  return rows;
}

// Removes the row, so the same target and key can be queued again.
core::Status Store::ForgetOffsiteCopy(std::int64_t targetID, std::string_view key) {
  Locked lock(*this);
  return WrapStatus("forget offsite copy",
                    db_.Run("DELETE FROM offsite_copies WHERE target_id = ? AND key = ?", targetID, key));
}

}  // namespace pelora::store
