// One backup run: every object of a job streamed into its own archive file.
//
// Run hands the objects to up to Options::Parallel workers. Each worker takes
// a global transfer slot (Acquire/Release), has the Source stream the object
// into a temporary ".partial-<digits>.tmp" file (mode 0600) in the object's
// folder, flushes it to stable storage, optionally checks it, renames it into
// place and prunes that object's old archives. A failed or cancelled object
// leaves no file behind; an archive that reached its final name is complete.
//
// Run knows nothing of servers, jobs or the database: the engine builds the
// Options and turns the callbacks into history and live progress.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/io.h"

namespace pelora::backup {

// "site" (a directory tree) or "database" (a dump).
using ItemKind = std::string;
inline constexpr std::string_view kKindSite = "site";
inline constexpr std::string_view kKindDatabase = "database";

// One object of a run.
struct Item {
  ItemKind Kind;
  std::string Name;    // site or database name
  std::string Path;    // a site's directory or a SQLite file; may be empty
  std::string DBType;  // as stored with the job (normalised on save); may be empty
  int Index = 0;       // position in the run's list, from 0

  // Kind + "/" + Name: how live progress finds the object.
  std::string Key() const { return Kind + "/" + Name; }
};

// How one object ended.
struct ItemResult {
  std::string Status;  // "ok", "failed" or "skipped"
  std::int64_t Bytes = 0;
  std::string File;  // full path of the archive (only when "ok")
  std::string Err;   // error message (only when "failed")
  std::chrono::nanoseconds Duration{0};
  int Position = 0;
};

// How the run ended. status is the run's error: empty on success, also when
// some objects failed (the caller judges those from the counts).
struct Result {
  std::int64_t Bytes = 0;  // sum over "ok" objects
  int Succeeded = 0;
  int Failed = 0;
  int Skipped = 0;
  std::vector<std::string> Failures;  // "kind name: message", in list order
  std::vector<std::string> Files;     // archives written, in completion order
  core::Status status;
};

// The run's own log (written to the run history by the engine). Shared by
// all workers of a run: implementations must be safe for concurrent use.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Error(const std::string& line) = 0;
  virtual void Info(const std::string& line) = 0;
  virtual void Warn(const std::string& line) = 0;
};

// What a Source produced for one object.
struct SourceResult {
  std::int64_t Bytes = 0;  // bytes that reached the writer (also on error)
  std::string Name;        // bare archive file name; empty: the default name
  core::Status status;
};

// Produces one object's archive stream. Called from several workers at once;
// implementations hold no mutable state. On error the caller discards
// whatever was written.
class Source {
 public:
  virtual ~Source() = default;
  virtual SourceResult BackupItem(const core::Context& ctx, const Item& item, core::Writer& w) = 0;
};

struct Options {
  std::string DestRoot;    // root of the backup folder for this job
  std::string ServerSlug;  // folder name of the server
  std::string JobSlug;     // folder name of the job
  int KeepCount = 0;       // archives kept per object; 0: no count limit
  int KeepDays = 0;        // days kept per object; 0: no age limit
  std::vector<Item> Items;
  std::vector<std::string> Excludes;  // for the sources; Run ignores them
  bool Verify = false;                // quick check before the rename
  int Parallel = 1;                   // objects at once; below 1 means 1

  // Callbacks, all optional. They run on worker threads concurrently and
  // must be safe for concurrent use. OnProgress gets the size of one write
  // (not a running total), from inside the source's write.
  std::function<void(const Item&)> OnItemStart;
  std::function<void(const Item&, std::int64_t)> OnProgress;
  std::function<void(const Item&, const ItemResult&)> OnItemDone;
  // A global transfer slot: Acquire returns false when none could be had
  // before the context ended; each true Acquire is paired with one Release.
  std::function<bool(const core::Context&)> Acquire;
  std::function<void()> Release;

  std::int64_t MinFreeBytes = 0;  // 0 or less: 512 MiB
};

inline constexpr std::int64_t kDefaultMinFreeBytes = 512LL << 20;

// Carries out one run; blocks until every object has ended. Cancelling `ctx`
// stops handing out objects and cancels the running transfers.
Result Run(const core::Context& ctx, Source& source, Logger& log, const Options& opts);

// One archive made outside a run (the copy of a database taken before a
// restore replaces it): `produce` streams it into a temporary file in
// `folder`, which is flushed, quick-checked as an archive of `kind` and
// renamed to `name` only when `produce` succeeded and wrote something. Any
// failure leaves nothing behind.
struct SavedArchive {
  std::int64_t Bytes = 0;
  std::string Path;
  core::Status status;
};
SavedArchive SaveArchive(const std::string& folder, const std::string& name, const std::string& kind,
                         const std::function<core::Status(core::Writer&)>& produce);

// The folder of one object: DestRoot/ServerSlug/JobSlug/kind/sanitize(name),
// cleaned. Fails with "备份目录不合法：对象目录 %s 不在备份目录 %s 之内" unless
// it lies below DestRoot.
core::Result<std::string> objectFolder(const Options& opts, const Item& item);

}  // namespace pelora::backup
