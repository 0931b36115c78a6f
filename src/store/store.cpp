// The store: opening, migrating and closing pelora.db.

#include "store/store.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <limits>

#include "core/strings.h"
#include "core/timefmt.h"
#include "store/rows.h"

namespace pelora::store {

namespace {

// The runs table as a new database makes it (job_id may be empty: a restore
// of an archive whose job is gone has none). The rebuild below makes it
// under another name for a database whose job_id may not be empty.
constexpr std::string_view kRunsTable = "runs";
constexpr std::string_view kCreateRuns = R"(CREATE TABLE IF NOT EXISTS runs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id INTEGER REFERENCES jobs(id) ON DELETE CASCADE,
  status TEXT NOT NULL,
  message TEXT NOT NULL DEFAULT '',
  bytes INTEGER NOT NULL DEFAULT 0,
  item_count INTEGER NOT NULL DEFAULT 0,
  started_at INTEGER NOT NULL,
  finished_at INTEGER
))";

// Tables as the first version made them; columns added later come from the
// migration list below, so a new database and a migrated old one end up with
// the same columns.
constexpr std::array<std::string_view, 10> kCreateTables = {
    R"(CREATE TABLE IF NOT EXISTS servers (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  kind TEXT NOT NULL DEFAULT 'bt',
  host TEXT NOT NULL,
  ssh_port INTEGER NOT NULL DEFAULT 22,
  ssh_user TEXT NOT NULL DEFAULT 'root',
  panel_url TEXT NOT NULL DEFAULT '',
  panel_key_enc TEXT NOT NULL DEFAULT '',
  db_pass_enc TEXT NOT NULL DEFAULT '',
  ssh_pass_enc TEXT NOT NULL DEFAULT '',
  ssh_key_enc TEXT NOT NULL DEFAULT '',
  mode TEXT NOT NULL DEFAULT 'ssh',
  status TEXT NOT NULL DEFAULT 'unknown',
  status_msg TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS jobs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  server_id INTEGER NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  targets_json TEXT NOT NULL DEFAULT '',
  sites_json TEXT NOT NULL DEFAULT '[]',
  dbs_json TEXT NOT NULL DEFAULT '[]',
  keep_count INTEGER NOT NULL DEFAULT 7,
  "interval" TEXT NOT NULL DEFAULT 'daily',
  hour INTEGER NOT NULL DEFAULT 3,
  minute INTEGER NOT NULL DEFAULT 0,
  weekday INTEGER NOT NULL DEFAULT 0,
  enabled INTEGER NOT NULL DEFAULT 1,
  dest_subdir TEXT NOT NULL DEFAULT '',
  last_run_at INTEGER,
  created_at INTEGER NOT NULL
))",
    kCreateRuns,
    R"(CREATE TABLE IF NOT EXISTS run_logs (
  run_id INTEGER NOT NULL REFERENCES runs(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  level TEXT NOT NULL DEFAULT 'info',
  message TEXT NOT NULL,
  at INTEGER NOT NULL,
  PRIMARY KEY (run_id, seq)
))",
    R"(CREATE TABLE IF NOT EXISTS run_items (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  run_id INTEGER NOT NULL REFERENCES runs(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  name TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'ok',
  bytes INTEGER NOT NULL DEFAULT 0,
  file TEXT NOT NULL DEFAULT '',
  error TEXT NOT NULL DEFAULT '',
  duration_ms INTEGER NOT NULL DEFAULT 0
))",
    R"(CREATE TABLE IF NOT EXISTS drills (
  job_id INTEGER NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  name TEXT NOT NULL,
  run_id INTEGER,
  at INTEGER NOT NULL,
  status TEXT NOT NULL,
  tables INTEGER NOT NULL DEFAULT 0,
  rows INTEGER NOT NULL DEFAULT 0,
  files INTEGER NOT NULL DEFAULT 0,
  bytes INTEGER NOT NULL DEFAULT 0,
  message TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (job_id, kind, name)
))",
    // What a site archive holds, read once so that a restore or a drill
    // need not read a large archive again before it starts; valid while the
    // file keeps the size and modification time it was read at.
    R"(CREATE TABLE IF NOT EXISTS archive_listings (
  path TEXT PRIMARY KEY,
  size INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL,
  files INTEGER NOT NULL,
  bytes INTEGER NOT NULL,
  top_level INTEGER NOT NULL,
  single_dir INTEGER NOT NULL,
  strip INTEGER NOT NULL,
  listed_at INTEGER NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS offsite_targets (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  endpoint TEXT NOT NULL,
  region TEXT NOT NULL DEFAULT '',
  bucket TEXT NOT NULL,
  prefix TEXT NOT NULL DEFAULT '',
  access_key TEXT NOT NULL,
  secret_key_enc TEXT NOT NULL DEFAULT '',
  addressing TEXT NOT NULL DEFAULT 'path',
  part_size_mib INTEGER NOT NULL DEFAULT 16,
  lock_days INTEGER NOT NULL DEFAULT 0,
  lock_mode TEXT NOT NULL DEFAULT 'COMPLIANCE',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
))",
    // The durable upload queue: one row per archive and target, kept after
    // the copy is made so that the files page can say where each archive is.
    R"(CREATE TABLE IF NOT EXISTS offsite_copies (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  target_id INTEGER NOT NULL REFERENCES offsite_targets(id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  key TEXT NOT NULL,
  job_id INTEGER REFERENCES jobs(id) ON DELETE SET NULL,
  run_id INTEGER,
  state TEXT NOT NULL DEFAULT 'pending',
  error TEXT NOT NULL DEFAULT '',
  attempts INTEGER NOT NULL DEFAULT 0,
  next_at INTEGER NOT NULL DEFAULT 0,
  bytes INTEGER NOT NULL DEFAULT 0,
  sha256 TEXT NOT NULL DEFAULT '',
  version_id TEXT NOT NULL DEFAULT '',
  queued_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE (target_id, key)
))",
    R"(CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
))",
};

struct AddedColumn {
  std::string_view table, column, definition;
};

constexpr std::array<AddedColumn, 22> kAddedColumns = {{
    {"servers", "ssh_host_key", "TEXT NOT NULL DEFAULT ''"},
    {"servers", "kind", "TEXT NOT NULL DEFAULT 'bt'"},
    {"servers", "db_pass_enc", "TEXT NOT NULL DEFAULT ''"},
    {"jobs", "every", "INTEGER NOT NULL DEFAULT 1"},
    {"jobs", "day_of_month", "INTEGER NOT NULL DEFAULT 1"},
    {"jobs", "keep_days", "INTEGER NOT NULL DEFAULT 0"},
    {"jobs", "retry_minutes", "INTEGER NOT NULL DEFAULT 30"},
    {"jobs", "last_status", "TEXT NOT NULL DEFAULT ''"},
    {"jobs", "excludes_json", "TEXT NOT NULL DEFAULT '[]'"},
    {"jobs", "targets_json", "TEXT NOT NULL DEFAULT ''"},
    {"runs", "ok_count", "INTEGER NOT NULL DEFAULT 0"},
    {"runs", "fail_count", "INTEGER NOT NULL DEFAULT 0"},
    {"runs", "trigger", "TEXT NOT NULL DEFAULT 'schedule'"},
    // What the run does ("backup", "restore", "drill"), the server a restore
    // or drill works on (a backup's is its job's) and what it restores.
    {"runs", "kind", "TEXT NOT NULL DEFAULT 'backup'"},
    {"runs", "server_id", "INTEGER REFERENCES servers(id) ON DELETE SET NULL"},
    {"runs", "subject", "TEXT NOT NULL DEFAULT ''"},
    // Restore drills: the server the newest dumps are loaded on, how often,
    // and when the last one started.
    {"jobs", "drill_server_id", "INTEGER REFERENCES servers(id) ON DELETE SET NULL"},
    {"jobs", "drill_every", "TEXT NOT NULL DEFAULT ''"},
    {"jobs", "last_drill_at", "INTEGER"},
    // Offsite copies: the targets (a JSON array of ids) and how many remote
    // copies of each object are kept.
    {"jobs", "offsite_targets_json", "TEXT NOT NULL DEFAULT '[]'"},
    {"jobs", "offsite_keep", "INTEGER NOT NULL DEFAULT 0"},
    {"run_items", "position", "INTEGER NOT NULL DEFAULT 0"},
}};

constexpr std::array<std::string_view, 7> kCreateIndexes = {
    "CREATE INDEX IF NOT EXISTS idx_runs_job ON runs(job_id, started_at DESC)",
    "CREATE INDEX IF NOT EXISTS idx_runs_started ON runs(started_at)",
    "CREATE INDEX IF NOT EXISTS idx_runs_status ON runs(status)",
    "CREATE INDEX IF NOT EXISTS idx_run_items_run ON run_items(run_id)",
    "CREATE INDEX IF NOT EXISTS idx_runs_kind ON runs(kind, started_at DESC)",
    "CREATE INDEX IF NOT EXISTS idx_offsite_copies_due ON offsite_copies(state, next_at)",
    "CREATE INDEX IF NOT EXISTS idx_offsite_copies_path ON offsite_copies(path)",
};

const std::string kUpsertSetting =
    "INSERT INTO settings(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value";

// An identifier in double quotes, so names such as "trigger" stay names.
std::string QuoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// A leading decimal integer, held within int (the engine clamps the real
// bounds); nullopt when the text does not start with a number.
std::optional<int> LeadingIntField(std::string_view text) {
  auto v = core::LeadingInt(text);
  if (!v) return std::nullopt;
  if (*v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (*v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(*v);
}

void ApplySetting(Settings& s, const std::string& key, const std::string& value) {
  auto number = [&](int& field) {
    if (auto v = LeadingIntField(value)) field = *v;
  };
  if (key == "dest_root") {
    s.DestRoot = value;
  } else if (key == "max_parallel") {
    number(s.MaxParallel);
  } else if (key == "verify") {
    s.Verify = value == "1" || value == "true";
  } else if (key == "webhook_url") {
    s.WebhookURL = value;
  } else if (key == "retain_days") {
    number(s.RetainDays);
  } else if (key == "history_days") {
    number(s.HistoryDays);
  } else if (key == "default_excludes") {
    s.DefaultExcludes = splitLines(value);
  } else if (key == "site_root") {
    s.SiteRoot = value;
  } else if (key == "offsite_prefix") {
    s.OffsitePrefix = value;
  }
}

}  // namespace

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& piece : core::Split(text, "\n")) {
    auto trimmed = core::TrimSpace(piece);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

core::Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  // The file holds the password hash and the sealed credentials.
  if (auto st = sqlite::CreatePrivate(path); !st) return core::Fail(core::Wrap("open sqlite", st.error()));
  auto conn = sqlite::Connection::Open(path);
  if (!conn) return core::Fail(core::Wrap("open sqlite", conn.error()));
  std::unique_ptr<Store> store(new Store());
  store->now_ = core::NowUnix;
  store->db_ = std::move(*conn);
  // The busy timeout comes first: switching to WAL needs the file's lock.
  if (sqlite3_busy_timeout(store->db_.Handle(), 5000) != SQLITE_OK)
    return core::Fail(core::Wrap("open sqlite", store->db_.LastError()));
  // 16 MiB of page cache (SQLite's default is 2 MiB) keeps the runs table and
  // its indexes resident, so history pages stay fast with years of runs.
  for (std::string_view pragma :
       {"PRAGMA foreign_keys = ON", "PRAGMA journal_mode = WAL", "PRAGMA cache_size = -16384"}) {
    if (auto st = store->db_.Exec(pragma); !st) return core::Fail(core::Wrap("open sqlite", st.error()));
  }
  if (auto st = store->migrate(); !st) return core::Fail(st.error());  // the destructor closes the handle
  return store;
}

Store::~Store() { (void)Close(); }

Store::Locked::Locked(Store& s, Counted counted) : s_(s), lock_(s.db_mutex_) {
  if (counted == Counted::kNo) uncountedFrom_ = s_.db_.TotalChanges();
}

Store::Locked::~Locked() {
  const std::int64_t changes = s_.db_.TotalChanges();
  if (uncountedFrom_) s_.uncounted_ += changes - *uncountedFrom_;
  // Kept monotonic: a closed connection counts 0.
  const std::int64_t gen = changes - s_.uncounted_;
  if (gen > static_cast<std::int64_t>(s_.gen_.load(std::memory_order_relaxed))) {
    s_.gen_.store(static_cast<std::uint64_t>(gen), std::memory_order_release);
  }
}

core::Status Store::Close() {
  Locked lock(*this);
  stats_.reset();
  return db_.Close();
}

void Store::SetClock(std::function<std::int64_t()> now) { now_ = std::move(now); }

// Each step runs on its own, outside a transaction: a database left half
// migrated by a crash is completed by the next start.
core::Status Store::migrate() {
  Locked lock(*this);
  for (auto sql : kCreateTables) {
    if (auto st = db_.Exec(sql); !st) return core::Fail(core::Wrap("migrate", st.error()));
  }
  for (const auto& c : kAddedColumns) {
    if (auto st = addColumnIfMissing(c.table, c.column, c.definition); !st) return st;
  }
  if (auto st = allowRunsWithoutJob(); !st) return st;
  for (auto sql : kCreateIndexes) {
    if (auto st = db_.Exec(sql); !st) return core::Fail(core::Wrap("migrate index", st.error()));
  }
  return {};
}

// SQLite cannot drop a NOT NULL constraint in place, so a database made
// before runs could lack a job gets its runs table copied into a new one,
// in one transaction (a crash leaves the old table whole, and the next start
// tries again). Foreign keys are off meanwhile: dropping the old table must
// not take the log lines and objects with it, and their references name the
// table, so they point at the new one once it has the old name.
core::Status Store::allowRunsWithoutJob() {
  auto notNull = CollectRows<std::int64_t>(
      db_.Query("SELECT \"notnull\" FROM pragma_table_info('runs') WHERE name = 'job_id'"), "inspect runs",
      "scan column", [](sqlite::Statement& stmt, std::int64_t& v) { return stmt.Scan(v); });
  if (!notNull) return core::Fail(notNull.error());
  if (notNull->empty() || notNull->front() == 0) return {};
  auto columns = CollectRows<std::string>(db_.Query("SELECT name FROM pragma_table_info('runs')"), "inspect runs",
                                          "scan column", [](sqlite::Statement& stmt, std::string& name) {
                                            auto st = stmt.Scan(name);
                                            name = QuoteIdent(name);
                                            return st;
                                          });
  if (!columns) return core::Fail(columns.error());
  const std::string names = core::Join(*columns, ", ");
  // The new table as a new database has it: the runs statement above, under
  // another name, with the columns added since.
  std::string create(kCreateRuns);
  create.replace(create.find("IF NOT EXISTS runs"), std::string_view("IF NOT EXISTS runs").size(), "runs_rebuilt");
  if (auto st = db_.Exec("PRAGMA foreign_keys = OFF"); !st) return core::Fail(core::Wrap("migrate runs", st.error()));
  core::Status result = [&]() -> core::Status {
    sqlite::Transaction tx(db_);
    if (auto st = tx.Begin(); !st) return st;
    if (auto st = db_.Exec(create); !st) return st;
    for (const auto& c : kAddedColumns) {
      if (c.table != kRunsTable) continue;
      if (auto st = addColumnIfMissing("runs_rebuilt", c.column, c.definition); !st) return st;
    }
    if (auto st = db_.Exec(fmt::format("INSERT INTO runs_rebuilt({0}) SELECT {0} FROM runs", names)); !st) return st;
    if (auto st = db_.Exec("DROP TABLE runs"); !st) return st;
    if (auto st = db_.Exec("ALTER TABLE runs_rebuilt RENAME TO runs"); !st) return st;
    return tx.Commit();
  }();
  auto on = db_.Exec("PRAGMA foreign_keys = ON");
  if (!result) return core::Fail(core::Wrap("migrate runs", result.error()));
  if (!on) return core::Fail(core::Wrap("migrate runs", on.error()));
  return {};
}

core::Status Store::addColumnIfMissing(std::string_view table, std::string_view column, std::string_view definition) {
  auto names = CollectRows<std::string>(db_.Query("SELECT name FROM pragma_table_info(?)", table),
                                        fmt::format("inspect {}", table), "scan column",
                                        [](sqlite::Statement& stmt, std::string& name) { return stmt.Scan(name); });
  if (!names) return core::Fail(names.error());
  if (std::find(names->begin(), names->end(), column) != names->end()) return {};
  return WrapStatus(
      fmt::format("add {}.{}", table, column),
      db_.Exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", QuoteIdent(table), QuoteIdent(column), definition)));
}

core::Result<Settings> Store::LoadSettings(const Settings& defaults) {
  core::Result<std::vector<std::pair<std::string, std::string>>> rows;
  {
    Locked lock(*this);
    rows = CollectRows<std::pair<std::string, std::string>>(
        db_.Query("SELECT key, value FROM settings"), "load settings", "scan setting",
        [](sqlite::Statement& stmt, std::pair<std::string, std::string>& row) {
          return stmt.Scan(row.first, row.second);
        });
  }
  if (!rows) return core::Fail(rows.error());
  Settings s = defaults;
  for (const auto& [key, value] : *rows) ApplySetting(s, key, value);
  return s;
}

core::Status Store::SaveSettings(const Settings& s) {
  const std::pair<std::string_view, std::string> rows[] = {
      {"dest_root", s.DestRoot},
      {"max_parallel", std::to_string(s.MaxParallel)},
      {"verify", s.Verify ? "true" : "false"},
      {"webhook_url", s.WebhookURL},
      {"retain_days", std::to_string(s.RetainDays)},
      {"history_days", std::to_string(s.HistoryDays)},
      {"default_excludes", core::Join(s.DefaultExcludes, "\n")},
      {"site_root", s.SiteRoot},
      {"offsite_prefix", s.OffsitePrefix},
  };
  Locked lock(*this);
  sqlite::Transaction tx(db_);
  if (auto st = tx.Begin(); !st) return core::Fail(core::Wrap("begin settings", st.error()));
  for (const auto& [key, value] : rows) {
    if (auto st = db_.Run(kUpsertSetting, key, value); !st)
      return core::Fail(core::Wrap(fmt::format("save setting {}", key), st.error()));
  }
  return WrapStatus("commit settings", tx.Commit());
}

core::Result<std::string> Store::GetSecret(std::string_view key) {
  Locked lock(*this);
  auto rows =
      CollectRows<std::string>(db_.Query("SELECT value FROM settings WHERE key = ?", key), "get secret", "get secret",
                               [](sqlite::Statement& stmt, std::string& value) { return stmt.Scan(value); });
  if (!rows) return core::Fail(rows.error());
  if (rows->empty()) return core::Fail(ErrNotFound);
  return std::move(rows->front());
}

core::Status Store::SetSecret(std::string_view key, std::string_view value) {
  Locked lock(*this);
  return WrapStatus("set secret", db_.Run(kUpsertSetting, key, value));
}

}  // namespace pelora::store
