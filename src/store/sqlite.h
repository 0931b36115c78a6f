// A thin RAII layer over the SQLite C API, used by the store and by tests that
// need to shape a database file by hand.
//
// A Connection owns one sqlite3 handle and a cache of prepared statements
// keyed by their SQL text. It is NOT thread-safe: its owner serialises every
// call (the store does so with its connection mutex). A Statement borrows a
// prepared statement from the cache for one use and resets it when it goes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace pelora::store::sqlite {

class Connection;

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Binds the arguments to parameters 1, 2, ... in order. Supported: integers,
  // bool (1/0), text (string, string_view, const char*), std::nullopt_t and
  // std::optional<std::int64_t> (NULL when empty).
  template <typename... Args>
  core::Status Bind(const Args&... args) {
    int index = 0;
    core::Status status;
    ((status = status ? BindOne(++index, args) : status), ...);
    return status;
  }

  // Binds one value to parameter `index` (1-based), for lists of parameters.
  template <typename T>
  core::Status BindAt(int index, const T& value) {
    return BindOne(index, value);
  }

  // Binds values[i] to parameter first + i.
  template <typename T>
  core::Status BindList(int first, const std::vector<T>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (auto st = BindOne(first + static_cast<int>(i), values[i]); !st) return st;
    }
    return {};
  }

  // Advances to the next row: true when a row is ready, false when done.
  core::Result<bool> Step();
  // Steps until done (for statements that return no rows, or whose rows are
  // not wanted).
  core::Status Run();

  // Reads the current row's columns 0, 1, ... into the arguments. Integers
  // must be stored as integers (or as text or real values that are exact
  // integers); text accepts any non-NULL value; std::optional<std::int64_t>
  // accepts NULL. A value that does not fit is an error naming the column.
  template <typename... Out>
  core::Status Scan(Out&... out) {
    int index = 0;
    core::Status status;
    ((status = status ? ReadOne(index++, out) : status), ...);
    return status;
  }

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, bool* in_use) : stmt_(stmt), in_use_(in_use) {}

  core::Status BindOne(int index, std::int64_t v);
  core::Status BindOne(int index, int v) { return BindOne(index, static_cast<std::int64_t>(v)); }
  core::Status BindOne(int index, bool v) { return BindOne(index, static_cast<std::int64_t>(v ? 1 : 0)); }
  core::Status BindOne(int index, std::string_view v);
  core::Status BindOne(int index, const std::string& v) { return BindOne(index, std::string_view(v)); }
  core::Status BindOne(int index, const char* v) { return BindOne(index, std::string_view(v)); }
  core::Status BindOne(int index, std::nullopt_t);
  core::Status BindOne(int index, const std::optional<std::int64_t>& v) {
    return v ? BindOne(index, *v) : BindOne(index, std::nullopt);
  }

  core::Status ReadOne(int index, std::int64_t& out);
  core::Status ReadOne(int index, int& out);
  core::Status ReadOne(int index, bool& out);
  core::Status ReadOne(int index, std::string& out);
  core::Status ReadOne(int index, std::optional<std::int64_t>& out);
  core::Error ColumnError(int index, std::string_view problem) const;

  sqlite3_stmt* stmt_;
  // The cache entry's busy flag, cleared when this use ends; nullptr for a
  // statement prepared outside the cache, which is finalised instead.
  bool* in_use_;
};

class Connection {
 public:
  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens (creating when missing) the database file. The error is SQLite's
  // own text ("unable to open database file").
  static core::Result<Connection> Open(const std::string& path);

  // Finalises the cached statements and closes the handle; no Statement may
  // still be alive. Closing a closed connection succeeds.
  core::Status Close();

  // Runs one or more statements that take no parameters.
  core::Status Exec(std::string_view sql);

  // A prepared statement for `sql`, from the cache when it is not in use.
  core::Result<Statement> Prepare(const std::string& sql);

  // Prepare with the arguments bound (see Statement::Bind).
  template <typename... Args>
  core::Result<Statement> Query(const std::string& sql, const Args&... args) {
    auto stmt = Prepare(sql);
    if (!stmt) return stmt;
    if (auto st = stmt->Bind(args...); !st) return core::Fail(st.error());
    return stmt;
  }

  // Runs one statement with the arguments bound, ignoring any rows.
  template <typename... Args>
  core::Status Run(const std::string& sql, const Args&... args) {
    auto stmt = Query(sql, args...);
    if (!stmt) return core::Fail(stmt.error());
    return stmt->Run();
  }

  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t Changes() const;
  // Rows changed by every INSERT, UPDATE and DELETE since the connection
  // opened (rolled-back ones included); 0 when closed.
  std::int64_t TotalChanges() const;
  std::int64_t LastInsertRowID() const;

  // The connection's last error as an Error with SQLite's message.
  core::Error LastError() const;

  sqlite3* Handle() const { return db_; }

 private:
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  sqlite3* db_ = nullptr;
  // Node-based, so the address of an entry's flag stays valid while other
  // entries are added.
  std::unordered_map<std::string, Cached> cache_;
};

// A write transaction (BEGIN IMMEDIATE, so the write lock is taken up front
// and another process's lock is waited for under the busy timeout). Rolled
// back when it goes without Commit.
class Transaction {
 public:
  explicit Transaction(Connection& conn) : conn_(conn) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  core::Status Begin();
  core::Status Commit();

 private:
  Connection& conn_;
  bool active_ = false;
};

// Prepares `path` for a database that only this user may read: a missing
// file is created empty with mode 0600 whatever the umask (SQLite takes an
// empty file for a new database, and gives the -wal, -shm and -journal
// files it makes beside it the database file's own mode). Nothing is
// created through a symbolic link, and a link found at `path` is refused
// ("open <path>: too many levels of symbolic links"), since SQLite would
// follow it. An existing file keeps its mode. Other failures (a missing
// folder, no permission) are left for the open that follows to report.
core::Status CreatePrivate(const std::string& path);

// The error every call on a closed connection returns.
inline const core::Error ErrClosed = core::Error::Sentinel("sql: database is closed");

}  // namespace pelora::store::sqlite
