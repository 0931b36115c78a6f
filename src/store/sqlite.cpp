// A thin RAII layer over the SQLite C API.

#include "store/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <utility>

#include "core/strings.h"

namespace pelora::store::sqlite {

namespace {

// A null handle is what sqlite3_open_v2 leaves when it cannot allocate the connection. The message
// belongs to the latest call on the handle, so it must be fetched before another one.
core::Error DbError(sqlite3* db) { return core::Error(db ? sqlite3_errmsg(db) : "out of memory"); }

}  // namespace

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), in_use_(std::exchange(other.in_use_, nullptr)) {}

// in_use_ tells the two kinds apart: when set, the statement belongs to the connection's cache and
// is handed back; when null, it is private and finalised here. A moved-from statement has no stmt_
// and does nothing.
Statement::~Statement() {
  if (!stmt_) return;
  if (in_use_) {
    // The reset ends a read that was stopped before its last row. It does not touch the bindings,
    // so they are cleared separately and the next user does not inherit old values.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *in_use_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
}

// True means a row is ready to be read, false that the statement has finished.
core::Result<bool> Statement::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return core::Fail(DbError(sqlite3_db_handle(stmt_)));
}

// Steps to the end and discards rows, which suits statements run for their effect.
core::Status Statement::Run() {
  for (;;) {
    auto row = Step();
    if (!row) return core::Fail(row.error());
    if (!*row) return {};
  }
}

// Parameter indexes start at 1, whereas the column indexes of ReadOne start at 0.
core::Status Statement::BindOne(int index, std::int64_t v) {
  if (sqlite3_bind_int64(stmt_, index, v) != SQLITE_OK) return core::Fail(DbError(sqlite3_db_handle(stmt_)));
  return {};
}

core::Status Statement::BindOne(int index, std::string_view v) {
  // SQLITE_TRANSIENT: SQLite copies the text, so temporaries are safe.
  if (sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
    return core::Fail(DbError(sqlite3_db_handle(stmt_)));
  return {};
}

core::Status Statement::BindOne(int index, std::nullopt_t) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return core::Fail(DbError(sqlite3_db_handle(stmt_)));
  return {};
}

core::Error Statement::ColumnError(int index, std::string_view problem) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return core::Errorf("column {} ({}): {}", index, core::Quote(name ? name : ""), problem);
}

// SQLite types each value, not the column, and sqlite3_column_int64 would quietly turn unsuitable
// values into 0 or a truncated number. Here real 3.0 reads as 3, while 3.5, NULL and text that
// does not parse are errors.
core::Status Statement::ReadOne(int index, std::int64_t& out) {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER:
      out = sqlite3_column_int64(stmt_, index);
      return {};
    case SQLITE_FLOAT: {
      double d = sqlite3_column_double(stmt_, index);
      // Only exact integers inside the range convert; 2^63 itself is out.
      if (std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        return core::Fail(ColumnError(index, fmt::format("cannot read real {} as an integer", d)));
      out = static_cast<std::int64_t>(d);
      return {};
    }
    case SQLITE_NULL:
      return core::Fail(ColumnError(index, "cannot read NULL as an integer"));
    default: {
      // sqlite3_column_text comes first because it may convert the value; sqlite3_column_bytes
      // then gives the length of the converted text.
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
      std::string_view text(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
      auto v = core::ParseInt(text);
      if (!v) return core::Fail(ColumnError(index, "cannot read text " + core::Quote(text) + " as an integer"));
      out = *v;
      return {};
    }
  }
}

// Reads at full width first, so a value too large for an int is an error instead of being cut off.
core::Status Statement::ReadOne(int index, int& out) {
  std::int64_t v = 0;
  if (auto st = ReadOne(index, v); !st) return st;
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
    return core::Fail(ColumnError(index, fmt::format("value {} out of range", v)));
  out = static_cast<int>(v);
  return {};
}

core::Status Statement::ReadOne(int index, bool& out) {
  std::int64_t v = 0;
  if (auto st = ReadOne(index, v); !st) return st;
  out = v != 0;
  return {};
}

core::Status Statement::ReadOne(int index, std::string& out) {
  // NULL is kept distinct from empty text, so a query over a nullable column needs COALESCE or an
  // optional.
  if (sqlite3_column_type(stmt_, index) == SQLITE_NULL)
    return core::Fail(ColumnError(index, "cannot read NULL as text"));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  // The explicit length preserves zero bytes inside the text; the pointer can be null for an empty
  // blob.
  out.assign(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
  return {};
}

// The one overload here that accepts NULL, as an empty optional; other values follow the integer
// rules.
core::Status Statement::ReadOne(int index, std::optional<std::int64_t>& out) {
  if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) {
    out.reset();
    return {};
  }
  std::int64_t v = 0;
  if (auto st = ReadOne(index, v); !st) return st;
  out = v;
  return {};
}

// ---- Connection ----

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {
  // A moved-from container may still hold elements, so it is cleared to leave each statement with
  // one owner.
  other.cache_.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
  // Without this check a self-assignment would close the handle it is about to keep.
  if (this != &other) {
    (void)Close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    other.cache_.clear();
  }
  return *this;
}

Connection::~Connection() { (void)Close(); }

// O_EXCL with O_NOFOLLOW never opens what a link points at; fchmod because
// the umask may have taken bits the owner needs.
core::Status CreatePrivate(const std::string& path) {
  // The descriptor is not kept; the call only makes sure that an empty file with owner-only access
  // exists.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    const int rc = ::fchmod(fd, 0600);
    // Saved at once, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    // The new file is removed again so that none stays behind with the wrong mode.
    if (rc != 0) {
      ::unlink(path.c_str());
      return core::Fail(core::PathError("chmod", path, err));
    }
    return {};
  }
  struct stat st {};
  // lstat looks at the entry itself, so a link is refused even when it points nowhere. A regular
  // file that already exists is accepted and its mode left as it is.
  if (errno == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return core::Fail(core::PathError("open", path, ELOOP));
  }
  return {};
}

core::Result<Connection> Connection::Open(const std::string& path) {
  Connection c;
  // The owner serialises all use of the connection, so SQLite's own
  // per-connection mutex is not needed.
  int rc =
      sqlite3_open_v2(path.c_str(), &c.db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still leave a handle that must be closed, and the message has to be read
    // from it before that.
    core::Error err = DbError(c.db_);
    sqlite3_close_v2(c.db_);
    c.db_ = nullptr;
    return core::Fail(err);
  }
  sqlite3_extended_result_codes(c.db_, 1);
  return c;
}

// Cached statements are finalised first because sqlite3_close refuses while any remain. A
// Statement handed out from the cache must be gone by then, as it points at both the statement and
// its entry. Closing again does nothing and succeeds.
core::Status Connection::Close() {
  if (!db_) return {};
  for (auto& [sql, entry] : cache_) sqlite3_finalize(entry.stmt);
  cache_.clear();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    // A statement outside the cache is still alive (a programming fault);
    // let SQLite close the handle once it is finalised.
    core::Error err = DbError(db_);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return core::Fail(err);
  }
  db_ = nullptr;
  return {};
}

core::Status Connection::Exec(std::string_view sql) {
  if (!db_) return core::Fail(ErrClosed);
  // sqlite3_exec needs a terminating zero, which a string_view does not guarantee.
  std::string text(sql);
  char* msg = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    core::Error err(msg ? msg : sqlite3_errmsg(db_));
    // SQLite allocated the message, so it is freed here, after the text has gone into the error;
    // freeing null is harmless.
    sqlite3_free(msg);
    return core::Fail(err);
  }
  return {};
}

// The cache is keyed by the exact text, and entries stay until Close. Values should be bound
// rather than written into the text, or each new value would add another entry.
core::Result<Statement> Connection::Prepare(const std::string& sql) {
  if (!db_) return core::Fail(ErrClosed);
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second.in_use) {
    it->second.in_use = true;
    // The statement keeps a pointer to this flag, so the cache must be a container that leaves its
    // elements in place when others are added.
    return Statement(it->second.stmt, &it->second.in_use);
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
      SQLITE_OK) {
    return core::Fail(LastError());
  }
  if (it != cache_.end()) return Statement(stmt, nullptr);  // the cached one is busy: use a private one
  auto& entry = cache_[sql];
  entry.stmt = stmt;
  entry.in_use = true;
  return Statement(stmt, &entry.in_use);
}

// Counts the rows of the latest INSERT, UPDATE or DELETE. Other statements leave the number as it
// was, so read it right after the write it is meant for.
std::int64_t Connection::Changes() const { return db_ ? sqlite3_changes64(db_) : 0; }

std::int64_t Connection::TotalChanges() const { return db_ ? sqlite3_total_changes64(db_) : 0; }

std::int64_t Connection::LastInsertRowID() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }

core::Error Connection::LastError() const { return DbError(db_); }

// ---- Transaction ----

Transaction::~Transaction() {
  if (active_) (void)conn_.Exec("ROLLBACK");
}

core::Status Transaction::Begin() {
  // IMMEDIATE takes the write lock now, so a busy database shows up here and not halfway through
  // the writes. active_ is set only after success, so a failed Begin causes no rollback.
  if (auto st = conn_.Exec("BEGIN IMMEDIATE"); !st) return st;
  active_ = true;
  return {};
}

core::Status Transaction::Commit() {
  if (auto st = conn_.Exec("COMMIT"); !st) return st;  // still active: the destructor rolls back
  active_ = false;
  return {};
}

}  // namespace pelora::store::sqlite
