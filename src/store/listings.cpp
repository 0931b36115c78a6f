// Listings of site archives, kept so that a large archive is read once.
#include "store/rows.h"
#include "store/store.h"

namespace pelora::store {

// Remembers what reading an archive found, in one row per path, together with the size and
// modification time the file had then. Storing a path again replaces its row and stamps it with
// the current time, not with the ListedAt passed in. A lookup must match path, size and time, so a
// changed archive misses and has to be read and stored again. Callers can list the known paths and
// drop the ones they no longer want.
core::Status Store::PutArchiveListing(const ArchiveListing& l) {
  Locked lock(*this);
  return WrapStatus(
      "save archive listing",
      db_.Run("INSERT INTO archive_listings(path, size, mtime_ns, files, bytes, top_level, single_dir, strip, "
              "listed_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(path) DO UPDATE SET size = excluded.size, "
              "mtime_ns = excluded.mtime_ns, files = excluded.files, bytes = excluded.bytes, "
              "top_level = excluded.top_level, single_dir = excluded.single_dir, strip = excluded.strip, "
              "listed_at = excluded.listed_at",
              l.Path, l.Size, l.MTimeNs, l.Files, l.Bytes, l.TopLevel, l.SingleDir, l.Strip, now_()));
}

// With a row stored for size 100, asking for the same path at size 120 gives ErrNotFound, although
// the old row is still there until it is replaced or dropped.
core::Result<ArchiveListing> Store::GetArchiveListing(const std::string& path, std::int64_t size,
                                                      std::int64_t mtimeNs) {
  Locked lock(*this);
  auto rows = CollectRows<ArchiveListing>(
      db_.Query("SELECT path, size, mtime_ns, files, bytes, top_level, single_dir, strip, listed_at "
                "FROM archive_listings WHERE path = ? AND size = ? AND mtime_ns = ?",
                path, size, mtimeNs),
      "get archive listing", "scan archive listing", [](sqlite::Statement& stmt, ArchiveListing& l) {
        return stmt.Scan(l.Path, l.Size, l.MTimeNs, l.Files, l.Bytes, l.TopLevel, l.SingleDir, l.Strip, l.ListedAt);
      });
  if (!rows) return core::Fail(rows.error());
  if (rows->empty()) return core::Fail(ErrNotFound);
  return std::move(rows->front());
}

core::Result<std::vector<std::string>> Store::ArchiveListingPaths() {
  Locked lock(*this);
  return CollectRows<std::string>(db_.Query("SELECT path FROM archive_listings ORDER BY path"),
                                  "list archive listings", "scan archive listing",
                                  [](sqlite::Statement& stmt, std::string& path) { return stmt.Scan(path); });
}

core::Status Store::DropArchiveListings(const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  Locked lock(*this);
  // All paths go or none: returning early skips Commit, so the deletes made so far are not kept.
  sqlite::Transaction tx(db_);
  if (auto st = tx.Begin(); !st) return WrapStatus("drop archive listings", st);
  for (const auto& p : paths) {
    if (auto st = db_.Run("DELETE FROM archive_listings WHERE path = ?", p); !st) {
      return WrapStatus("drop archive listings", st);
    }
  }
  return WrapStatus("drop archive listings", tx.Commit());
}

}  // namespace pelora::store
