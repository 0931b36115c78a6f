// The read side and the global settings: run history with its objects and
// log, the overview, statistics, system and "about"
// information, and reading, saving and testing the settings.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "backup/commands.h"
#include "backup/retention.h"
#include "core/fsutil.h"
#include "core/strings.h"
#include "engine/notify.h"
#include "feedback/feedback.h"
#include "files/files.h"
#include "version/version.h"
#include "web/api.h"
#include "web/api_handlers.h"

namespace pelora::web {

struct ReadCache {
  std::mutex mu;  // guards everything below
  // The overview's store parts, as JSON members.
  bool storeValid = false;
  std::uint64_t storeGen = 0;
  std::string counts;   // "servers", "jobs", "enabledJobs"
  std::string history;  // "lastRuns", "stats"
  // The overview's disk figures ("disk", "diskKnown") for diskRoot.
  bool diskValid = false;
  std::string diskRoot;
  std::chrono::steady_clock::time_point diskAt;
  std::string disk;
  // Run lists by query.
  struct RunList {
    std::uint64_t gen = 0;
    std::string body;
  };
  std::unordered_map<std::string, RunList> runs;
};

std::shared_ptr<ReadCache> NewReadCache() { return std::make_shared<ReadCache>(); }

}  // namespace pelora::web

namespace pelora::web::endpoints {

namespace {

constexpr int kDefaultRunLimit = 50;
constexpr std::size_t kCachedRunLists = 64;
constexpr auto kDiskLifetime = std::chrono::seconds(1);
constexpr int kOverviewRuns = 8;
constexpr auto kWebhookTestTimeout = std::chrono::seconds(20);

struct SettingsInput {
  std::string destRoot;
  int maxParallel = 0;
  bool verify = false;
  int retainDays = 0;
  int historyDays = 0;
  std::string webhookUrl;
  std::vector<std::string> defaultExcludes;
  std::string siteRoot;
};

void DecodeFields(core::ObjectReader& r, SettingsInput& in) {
  r.Field("destRoot", in.destRoot)
      .Field("maxParallel", in.maxParallel)
      .Field("verify", in.verify)
      .Field("retainDays", in.retainDays)
      .Field("historyDays", in.historyDays)
      .Field("webhookUrl", in.webhookUrl)
      .Field("defaultExcludes", in.defaultExcludes)
      .Field("siteRoot", in.siteRoot);
}

struct WebhookInput {
  std::string url;
};
void DecodeFields(core::ObjectReader& r, WebhookInput& in) { r.Field("url", in.url); }

core::OrderedJson settingsView(const store::Settings& s) {
  core::OrderedJson j = core::OrderedJson::object();
  j["destRoot"] = s.DestRoot;
  j["maxParallel"] = s.MaxParallel;
  j["verify"] = s.Verify;
  j["retainDays"] = s.RetainDays;
  j["historyDays"] = s.HistoryDays;
  j["webhookUrl"] = s.WebhookURL;
  j["defaultExcludes"] = s.DefaultExcludes;
  j["siteRoot"] = s.SiteRoot;
  return j;
}

// The history's objects as the run view shows them: where each archive lies
// inside the backup folder (for the file browser), or that it is gone.
core::OrderedJson runItemViews(const Api& api, const std::vector<store::RunItem>& items) {
  const std::string root = api.eng.DestRoot();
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
    if (!v) return writeErr(res, 400, "任务编号不合法");
    jobID = *v;
  }
  std::vector<std::string> statuses;
  if (auto q = req.Query("status"); q && !q->empty()) statuses = core::Split(*q, ",");

  ReadCache& cache = *api.reads;
  store::Store& db = api.eng.Store();
  const std::uint64_t gen = db.Generation();
  const std::string key = fmt::format("{}|{}|{}", jobID, limit, fmt::join(statuses, ","));
  {
    std::lock_guard lock(cache.mu);
    if (auto it = cache.runs.find(key); it != cache.runs.end() && it->second.gen == gen) {
      return writeJSONText(res, 200, it->second.body);
    }
  }
  if (req.mayDefer) {
    res.defer = true;
    return;
  }
  auto runs = db.ListRunsFiltered(jobID, statuses, limit);
  if (!runs) return writeErr(res, 500, runs.error().Text());
  core::OrderedJson list = core::OrderedJson::array();
  for (const auto& r : *runs) list.push_back(r.ToJson());
  std::string body = core::DumpJson(list);
  {
    std::lock_guard lock(cache.mu);
    if (cache.runs.size() >= kCachedRunLists) cache.runs.clear();
    cache.runs[key] = {gen, body};
  }
  writeJSONText(res, 200, std::move(body));
}

void clearRuns(const Api& api, Request&, Response& res) {
  auto removed = api.eng.Store().ClearRuns();
  if (!removed) return writeErr(res, 500, removed.error().Text());
  writeJSON(res, 200, core::OrderedJson{{"removed", *removed}});
}

void getRun(const Api& api, Request& req, Response& res) {
  auto id = pathID(req);
  if (!id) return writeErr(res, 400, id.error().Text());
  auto run = api.eng.Store().GetRun(*id);
  if (!run) return writeErr(res, 404, run.error().Text());
  auto items = api.eng.Store().ListRunItems(*id);
  if (!items) return writeErr(res, 500, items.error().Text());
  core::OrderedJson j = core::OrderedJson::object();
  j["run"] = run->ToJson();
  j["items"] = runItemViews(api, *items);
  if (auto live = api.eng.LiveRun(*id)) j["live"] = live->ToJson();
  writeJSON(res, 200, j);
}

void runLogs(const Api& api, Request& req, Response& res) {
  auto id = pathID(req);
  if (!id) return writeErr(res, 400, id.error().Text());
  std::int64_t after = 0;
  if (auto q = req.Query("after")) after = core::ParseInt(*q).value_or(0);
  auto run = api.eng.Store().GetRun(*id);
  if (!run) return writeErr(res, 404, run.error().Text());
  auto lines = api.eng.Store().ListLogs(*id, after);
  if (!lines) return writeErr(res, 500, lines.error().Text());
  core::OrderedJson list = core::OrderedJson::array();
  for (const auto& l : *lines) list.push_back(l.ToJson());
  writeJSON(res, 200, core::OrderedJson{{"run", run->ToJson()}, {"lines", std::move(list)}});
}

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
    if (!servers) return writeErr(res, 500, servers.error().Text());
    auto jobs = db.ListJobs();
    if (!jobs) return writeErr(res, 500, jobs.error().Text());
    auto runs = db.ListRunsFiltered(0, {}, kOverviewRuns);
    if (!runs) return writeErr(res, 500, runs.error().Text());
    auto stats = db.LoadStats();
    if (!stats) return writeErr(res, 500, stats.error().Text());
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
  if (!stats) return writeErr(res, 500, stats.error().Text());
  writeJSON(res, 200, stats->ToJson());
}

void systemInfo(const Api& api, Request&, Response& res) { writeJSON(res, 200, api.eng.SystemInfo().ToJson()); }

void about(const Api&, Request&, Response& res) {
  core::OrderedJson j = core::OrderedJson::object();
  j["version"] = version::kVersion;
  if (!version::Commit().empty()) j["commit"] = version::Commit();
  // The maker's texts are the ones the feedback settings show.
  const feedback::Maker& maker = feedback::MakerInfo();
  j["site"] = maker.Site;
  j["downloads"] = maker.Downloads;
  j["author"] = maker.AuthorName;
  j["authorURL"] = maker.AuthorURL;
  j["install"] = version::InstallMethod();
  j["platform"] = engine::DetectDevice().ToJson();
  writeJSON(res, 200, j);
}

void getSettings(const Api& api, Request&, Response& res) { writeJSON(res, 200, settingsView(api.eng.Settings())); }

void saveSettings(const Api& api, Request& req, Response& res) {
  SettingsInput in;
  if (auto ok = readJSON(req, in); !ok) return writeErr(res, 400, ok.error().Text());
  auto webhook = engine::ValidateWebhook(in.webhookUrl);
  if (!webhook) return writeErr(res, 400, webhook.error().Text());
  auto excludes = backup::NormalizeExcludes(in.defaultExcludes);
  if (!excludes) return writeErr(res, 400, excludes.error().Text());
  if (in.maxParallel < 1 || in.maxParallel > 8) return writeErr(res, 400, "同时传输数量必须在 1-8 之间");
  if (in.retainDays < 0 || in.retainDays > 3650) return writeErr(res, 400, "默认保留天数必须在 0-3650 之间");
  if (in.historyDays < 0 || in.historyDays > 3650) return writeErr(res, 400, "历史保留天数必须在 0-3650 之间");
  const std::string destRoot(core::TrimSpace(in.destRoot));
  std::string siteRoot(core::TrimSpace(in.siteRoot));
  while (!siteRoot.empty() && siteRoot.back() == '/') siteRoot.pop_back();
  if (!siteRoot.empty() && !isAbsDir(siteRoot)) return writeErr(res, 400, "网站根目录必须是绝对路径");
  if (destRoot.empty()) return writeErr(res, 400, "请填写备份存放目录");
  if (!isAbsDir(destRoot)) return writeErr(res, 400, "备份存放目录必须是绝对路径");
  if (auto ok = api.eng.CheckDestRoot(destRoot); !ok) return writeErr(res, 400, ok.error().Text());
  if (auto ok = core::MkdirAll(destRoot, 0750); !ok)
    return writeErr(res, 400, "无法创建备份目录: " + ok.error().Text());

  store::Settings s;
  s.DestRoot = destRoot;
  s.MaxParallel = in.maxParallel;
  s.Verify = in.verify;
  s.WebhookURL = *webhook;
  s.RetainDays = in.retainDays;
  s.HistoryDays = in.historyDays;
  s.DefaultExcludes = std::move(*excludes);
  s.SiteRoot = siteRoot.empty() ? "/www/wwwroot" : siteRoot;
  if (auto ok = api.eng.SaveSettings(std::move(s)); !ok) return writeErr(res, 500, ok.error().Text());
  writeOK(res);
}

void testWebhook(const Api&, Request& req, Response& res) {
  WebhookInput in;
  if (auto ok = readJSON(req, in); !ok) return writeErr(res, 400, ok.error().Text());
  if (auto ok = engine::TestWebhook(ctxTimeout(req, kWebhookTestTimeout), in.url); !ok) {
    return writeJSON(res, 200, core::OrderedJson{{"ok", false}, {"message", ok.error().Text()}});
  }
  writeJSON(res, 200, core::OrderedJson{{"ok", true}, {"message", "测试通知已送达"}});
}

}  // namespace pelora::web::endpoints
