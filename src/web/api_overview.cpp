// The dashboard's reads: the overview, statistics, system information and
// "about".

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "backup/retention.h"
#include "files/files.h"
#include "version/version.h"
#include "web/api.h"
#include "web/api_handlers.h"

namespace pelora::web::endpoints {

namespace {

constexpr auto kDiskLifetime = std::chrono::seconds(1);
constexpr int kOverviewRuns = 8;

}  // namespace

// The overview is asked for on every page load and after every event, so
// its answer is built from parts kept between requests: what comes from the
// store (labelled with the store's generation), the disk figures (at most a
// second old) and the usage summary (the engine's own cache). Live runs are
// read fresh each time. A handler on an I/O thread answers only from kept
// parts and defers to a worker for anything that could block.
void overview(const Api& api, Request& req, Response& res) {
  ReadCache& cache = *api.reads;
  store::Store& db = api.eng.Store();
  const std::uint64_t gen = db.Generation();
  const std::string destRoot = api.eng.DestRoot();
  const auto now = std::chrono::steady_clock::now();
  std::optional<files::Usage> usage = api.eng.CachedUsage();
  std::string counts, history, disk;
  {
    std::lock_guard lock(cache.mu);
    if (cache.storeValid && cache.storeGen == gen) {
      counts = cache.counts;
      history = cache.history;
    }
    if (cache.diskValid && cache.diskRoot == destRoot && now - cache.diskAt < kDiskLifetime) disk = cache.disk;
  }
  const bool complete = !counts.empty() && !disk.empty() && usage;
  if (!complete && req.mayDefer) {
    res.defer = true;
    return;
  }
  if (counts.empty()) {
    auto servers = db.ListServers();
    if (!servers) return writeError(res, servers.error());
    auto jobs = db.ListJobs();
    if (!jobs) return writeError(res, jobs.error());
    auto runs = db.ListRunsFiltered(0, {}, kOverviewRuns);
    if (!runs) return writeError(res, runs.error());
    auto stats = db.LoadStats();
    if (!stats) return writeError(res, stats.error());
    const auto enabled = std::count_if(jobs->begin(), jobs->end(), [](const store::Job& j) { return j.Enabled; });
    counts = fmt::format(R"("servers":{},"jobs":{},"enabledJobs":{})", servers->size(), jobs->size(), enabled);
    core::OrderedJson lastRuns = core::OrderedJson::array();
    for (const auto& r : *runs) lastRuns.push_back(r.ToJson());
    history = R"("lastRuns":)" + core::DumpJson(lastRuns) + R"(,"stats":)" + core::DumpJson(stats->ToJson());
    std::lock_guard lock(cache.mu);
    cache.storeValid = true;
    cache.storeGen = gen;
    cache.counts = counts;
    cache.history = history;
  }
  if (disk.empty()) {
    auto space = backup::DiskSpace(destRoot);
    disk = R"("disk":)" + core::DumpJson(space ? space->ToJson() : backup::Space{}.ToJson()) + R"(,"diskKnown":)" +
           (space ? "true" : "false");
    std::lock_guard lock(cache.mu);
    cache.diskValid = true;
    cache.diskRoot = destRoot;
    // The figures' own time: rebuilding the store part before may have taken long.
    cache.diskAt = std::chrono::steady_clock::now();
    cache.disk = disk;
  }
  if (!usage) usage = api.eng.Usage();

  core::OrderedJson running = core::OrderedJson::array();
  for (const auto& live : api.eng.LiveRuns()) running.push_back(live.ToJson());

  // The keys in the order the answer has always had.
  std::string body = R"({"version":)" + core::DumpJson(core::OrderedJson(version::kVersion));
  body += R"(,"destRoot":)" + core::DumpJson(core::OrderedJson(destRoot));
  body += "," + counts;
  body += fmt::format(R"(,"active":{},)", api.eng.ActiveRuns());
  body += history;
  body += R"(,"usage":)" + core::DumpJson(usage->ToJson());
  body += "," + disk;
  body += R"(,"running":)" + core::DumpJson(running) + "}";
  writeJSONText(res, 200, std::move(body));
}

void stats(const Api& api, Request&, Response& res) {
  auto stats = api.eng.Store().LoadStats();
  if (!stats) return writeError(res, stats.error());
  writeJSON(res, 200, stats->ToJson());
}

void systemInfo(const Api& api, Request&, Response& res) { writeJSON(res, 200, api.eng.SystemInfo().ToJson()); }

void about(const Api&, Request&, Response& res) {
  core::OrderedJson j = core::OrderedJson::object();
  j["version"] = version::kVersion;
  if (!version::Commit().empty()) j["commit"] = version::Commit();
  // The maker's texts are the ones the feedback settings show.
  const version::Maker& maker = version::MakerInfo();
  j["site"] = maker.Site;
  j["downloads"] = maker.Downloads;
  j["author"] = maker.AuthorName;
  j["authorURL"] = maker.AuthorURL;
  j["install"] = version::InstallMethod();
  j["platform"] = engine::DetectDevice().ToJson();
  writeJSON(res, 200, j);
}

}  // namespace pelora::web::endpoints
