// Run history: the list (kept between requests while the store is
// unchanged), clearing it, one run with its objects, and its log.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <mutex>

#include "core/strings.h"
#include "files/files.h"
#include "web/api.h"
#include "web/api_handlers.h"

namespace pelora::web::endpoints {

namespace {

// Used when the limit is missing, unreadable or too large for an int.
constexpr int kDefaultRunLimit = 50;
// Each combination of filters and limit is an entry of its own, so the number kept needs a bound.
constexpr std::size_t kCachedRunLists = 64;

// The history's objects as the run view shows them: where each archive lies
// inside the backup folder (for the file browser), or that it is gone.
core::OrderedJson runItemViews(const Api& api, const std::vector<store::RunItem>& items) {
  const std::string root = api.eng.DestRoot();
  // Checked once for all items. If the folder fails the check, no item gets a relPath, but missing
  // files are still marked.
  const bool rootOK = static_cast<bool>(api.eng.CheckDestRoot(root));
  const std::filesystem::path base = std::filesystem::path(root).lexically_normal();
  core::OrderedJson list = core::OrderedJson::array();
  for (const auto& item : items) {
    core::OrderedJson j = item.ToJson();
    if (!item.File.empty()) {
      struct stat st {};
      if (::stat(item.File.c_str(), &st) != 0) {
        j["fileGone"] = true;
      } else if (rootOK) {
        // Works on the text of the paths alone. With the folder /data/backup,
        // /data/backup/web/a.tar gives "web/a.tar", while /data/other/x gives "../other/x".
        std::string rel = std::filesystem::path(item.File).lexically_normal().lexically_relative(base).generic_string();
        std::replace(rel.begin(), rel.end(), '\\', '/');
        // A file outside the folder climbs out ("../…") and is refused here.
        if (auto safe = files::SafeRelPath(rel); safe && !safe->empty()) j["relPath"] = *safe;
      }
    }
    list.push_back(std::move(j));
  }
  return list;
}

}  // namespace

void listRuns(const Api& api, Request& req, Response& res) {
  int limit = kDefaultRunLimit;
  if (auto q = req.Query("limit")) {
    // The store narrows it further (1..500, else 50).
    if (auto v = core::ParseInt(*q); v && *v >= INT_MIN && *v <= INT_MAX) limit = static_cast<int>(*v);
  }
  std::int64_t jobID = 0;
  if (auto q = req.Query("jobId")) {
    auto v = core::ParseInt(*q);
    // An unreadable job id is refused, whereas an unreadable limit falls back to the default:
    // ignoring the id would show the runs of other jobs.
    if (!v) return writeError(res, core::Invalid("任务编号不合法"));
    jobID = *v;
  }
  std::vector<std::string> statuses;
  // "a,b" becomes two statuses. The words are not checked here, unlike the kind below, and an
  // empty value means no filter.
  if (auto q = req.Query("status"); q && !q->empty()) statuses = core::Split(*q, ",");
  std::string kind;
  if (auto q = req.Query("kind"); q && !q->empty()) {
    kind = *q;
    if (kind != store::kRunBackup && kind != store::kRunRestore && kind != store::kRunDrill &&
        kind != store::kRunFetch) {
      return writeError(res, core::Invalid("运行类型只能是 backup、restore、drill 或 fetch"));
    }
  }

  ReadCache& cache = *api.reads;
  store::Store& db = api.eng.Store();
  // Must be read before the rows. If a write lands in between, the list carries the older number
  // and is rebuilt next time; read afterwards, old rows could pass as current.
  const std::uint64_t gen = db.Generation();
  // Job 3, limit 50, kind backup and statuses a and b give "3|50|backup|a,b". Every filter has to
  // be part of the key, or one query would get another's answer.
  const std::string key = fmt::format("{}|{}|{}|{}", jobID, limit, kind, fmt::join(statuses, ","));
  {
    std::lock_guard lock(cache.mu);
    if (auto it = cache.runs.find(key); it != cache.runs.end() && it->second.gen == gen) {
      return writeJSONText(res, 200, it->second.body);
    }
  }
  // Nothing has been written to the response yet, so the request can still be handed over.
  if (req.mayDefer) {
    res.defer = true;
    return;
  }
  // The lock is not held during the query, so other requests can go on using the cache. Two may
  // build the same list at once; the later one replaces the entry.
  auto runs = db.ListRunsFiltered(jobID, statuses, limit, kind);
  if (!runs) return writeError(res, runs.error());
  core::OrderedJson list = core::OrderedJson::array();
  for (const auto& r : *runs) list.push_back(r.ToJson());
  std::string body = core::DumpJson(list);
  {
    std::lock_guard lock(cache.mu);
    // When full, the whole map is emptied rather than one entry picked, which also drops lists
    // from older generations.
    if (cache.runs.size() >= kCachedRunLists) cache.runs.clear();
    cache.runs[key] = {gen, body};
  }
  writeJSONText(res, 200, std::move(body));
}

// Leaves the kept lists alone; listRuns compares generations to tell that they are out of date.
void clearRuns(const Api& api, Request&, Response& res) {
  auto removed = api.eng.Store().ClearRuns();
  if (!removed) return writeError(res, removed.error());
  writeJSON(res, 200, core::OrderedJson{{"removed", *removed}});
}

void getRun(const Api& api, Request& req, Response& res) {
  auto id = pathID(req);
  if (!id) return writeError(res, id.error());
  auto run = api.eng.Store().GetRun(*id);
  if (!run) return writeError(res, run.error());
  auto items = api.eng.Store().ListRunItems(*id);
  if (!items) return writeError(res, items.error());
  core::OrderedJson j = core::OrderedJson::object();
  j["run"] = run->ToJson();
  j["items"] = runItemViews(api, *items);
  // Present only while the engine knows the run as live, so clients must expect the key to be
  // missing.
  if (auto live = api.eng.LiveRun(*id)) j["live"] = live->ToJson();
  writeJSON(res, 200, j);
}

void runLogs(const Api& api, Request& req, Response& res) {
  auto id = pathID(req);
  if (!id) return writeError(res, id.error());
  std::int64_t after = 0;
  if (auto q = req.Query("after")) after = core::ParseInt(*q).value_or(0);
  // The run is read before its lines. Once it shows as finished, the lines include all that was
  // stored by then; the other way round, the last ones could be missed.
  auto run = api.eng.Store().GetRun(*id);
  if (!run) return writeError(res, run.error());
  auto lines = api.eng.Store().ListLogs(*id, after);
  if (!lines) return writeError(res, lines.error());
  core::OrderedJson list = core::OrderedJson::array();
  for (const auto& l : *lines) list.push_back(l.ToJson());
  writeJSON(res, 200, core::OrderedJson{{"run", run->ToJson()}, {"lines", std::move(list)}});
}

}  // namespace pelora::web::endpoints
