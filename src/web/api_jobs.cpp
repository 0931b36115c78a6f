// Backup jobs: list, create, change, delete, enable, copy, and starting or
// cancelling runs by hand. Every field is checked before anything is stored;
// a refused request changes nothing.

#include <set>

#include "backup/commands.h"
#include "core/fsutil.h"
#include "core/strings.h"
#include "core/timefmt.h"
#include "engine/scheduler.h"
#include "web/api.h"
#include "web/api_handlers.h"

namespace pelora::web::endpoints {

namespace {

// The "targets" list. core's list decoder is declared before its record
// decoder and so cannot reach it; this one names it directly.
struct TargetList {
  // Holds the entries as they were sent, until validate swaps in the cleaned list from targetList.
  std::vector<store::Target> items;
};
// Returns nothing on success and a message on failure. A null leaves `out` as it was, so a null
// "targets" in a job request keeps the list empty and targetList turns to sites and databases
// instead.
std::optional<std::string> DecodeValue(const core::Json& j, TargetList& out) {
  if (j.is_null()) return std::nullopt;
  if (!j.is_array()) return "cannot unmarshal " + core::JsonTypeName(j) + " into array";
  // Entries gather in a local list that is moved into `out` at the end, so a bad element halfway
  // through leaves `out` unchanged.
  std::vector<store::Target> items;
  for (const auto& el : j) {
    store::Target t;
    if (auto e = core::DecodeValue(el, t)) return e;
    items.push_back(std::move(t));
  }
  out.items = std::move(items);
  return std::nullopt;
}

// createJob and updateJob both start from a fresh JobInput. An update therefore never merges with
// the stored settings: apply overwrites them all with what this holds.
struct JobInput {
  std::int64_t serverId = 0;
  std::string name;
  TargetList targets;
  std::vector<std::string> sites;
  std::vector<std::string> databases;
  std::vector<std::string> excludes;
  int keepCount = 0;
  int keepDays = 0;
  std::string interval;
  int every = 0;
  int hour = 0;
  int minute = 0;
  int weekday = 0;
  int dayOfMonth = 0;
  bool enabled = false;
  std::string destSubdir;
  int retryMinutes = 0;
  std::int64_t drillServerId = 0;
  std::string drillEvery;
  std::vector<std::int64_t> offsiteTargetIds;
  int offsiteKeep = 0;
};

// Only ties JSON keys to members; ranges and combinations are left to validate. A new setting also
// needs its line in apply and in jobView, or it is read but neither stored nor shown.
void DecodeFields(core::ObjectReader& r, JobInput& in) {
  r.Field("serverId", in.serverId)
      .Field("name", in.name)
      .Field("targets", in.targets)
      .Field("sites", in.sites)
      .Field("databases", in.databases)
      .Field("excludes", in.excludes)
      .Field("keepCount", in.keepCount)
      .Field("keepDays", in.keepDays)
      .Field("interval", in.interval)
      .Field("every", in.every)
      .Field("hour", in.hour)
      .Field("minute", in.minute)
      .Field("weekday", in.weekday)
      .Field("dayOfMonth", in.dayOfMonth)
      .Field("enabled", in.enabled)
      .Field("destSubdir", in.destSubdir)
      .Field("retryMinutes", in.retryMinutes)
      .Field("drillServerId", in.drillServerId)
      .Field("drillEvery", in.drillEvery)
      .Field("offsiteTargetIds", in.offsiteTargetIds)
      .Field("offsiteKeep", in.offsiteKeep);
}

struct EnabledInput {
  bool enabled = false;
};
void DecodeFields(core::ObjectReader& r, EnabledInput& in) { r.Field("enabled", in.enabled); }

constexpr std::string_view kCopySuffix = "（副本）";

// The length 3 must be given: built from the bare literal, the view would end at the NUL and that
// character would no longer be looked for.
bool hasBadPathChar(std::string_view p) { return p.find_first_of(std::string_view("\n\r\0", 3)) != p.npos; }

// Turns the request's choice into the list to store: entries are trimmed, checked by kind and
// stripped of duplicates, in the order given. The first bad entry ends the work with its message.
core::Result<std::vector<store::Target>> targetList(const JobInput& in) {
  std::vector<store::Target> given = in.targets.items;
  // Sites and databases count only when no targets were sent. Sites ["a"] with databases ["b"]
  // become site a, then database b; with even one target present both lists are ignored.
  if (given.empty()) {
    for (const auto& s : in.sites) given.push_back({.Kind = "site", .Name = s, .Path = {}, .DBType = {}});
    for (const auto& d : in.databases) given.push_back({.Kind = "database", .Name = d, .Path = {}, .DBType = {}});
  }
  std::vector<store::Target> out;
  std::set<std::string> seen;
  for (store::Target t : given) {
    t.Kind = core::TrimSpace(t.Kind);
    t.Name = core::TrimSpace(t.Name);
    t.Path = core::TrimSpace(t.Path);
    t.DBType = core::TrimSpace(t.DBType);
    // An entry with a blank name is dropped without a message. If that leaves nothing, the check
    // after the loop refuses the request.
    if (t.Name.empty()) continue;
    // An entry without a kind is taken as a site, and the kind is written in so that the stored
    // entry spells it out.
    if (t.Kind.empty() || t.Kind == "site") {
      t.Kind = "site";
      // A site may leave its path empty; only a path that was given has to be absolute.
      if (!t.Path.empty() && !core::IsAbsDir(t.Path))
        return core::Fail(core::Errorf("网站「{}」的目录必须是绝对路径", t.Name));
      if (hasBadPathChar(t.Path)) return core::Fail(core::Errorf("网站「{}」的目录含有非法字符", t.Name));
      t.DBType.clear();
    } else if (t.Kind == "database") {
      // An empty type is accepted and stays empty. A given one is replaced by its normalized form,
      // which is what the sqlite comparison below relies on.
      if (!t.DBType.empty()) {
        auto type = backup::NormalizeDBType(t.DBType);
        if (!type) return core::Fail(type.error());
        t.DBType = *type;
      }
      if (t.DBType == "sqlite") {
        if (t.Path.empty()) return core::Fail(core::Errorf("SQLite 数据库「{}」需要填写数据库文件的绝对路径", t.Name));
        if (!core::IsAbsDir(t.Path)) return core::Fail(core::Errorf("SQLite 数据库「{}」的路径必须是绝对路径", t.Name));
      }
    } else {
      return core::Fail(core::Error("未知的备份对象类型：" + core::Quote(t.Kind)));
    }
    // The key is taken after trimming and normalizing. The first entry with a given key stays, and
    // later ones are dropped silently.
    if (!seen.insert(t.Key()).second) continue;
    out.push_back(std::move(t));
  }
  if (out.empty()) return core::Fail(core::Error("请至少选择一个网站或数据库"));
  return out;
}

// Both bounds are allowed values: with 0 and 23, the value 23 passes and 24 is outside.
bool outside(int v, int lo, int hi) { return v < lo || v > hi; }

// Checks `in` and puts it in its stored form (trimmed texts, the clean target
// list, the normalized excludes); the first failure's message otherwise.
std::optional<std::string> validate(JobInput& in) {
  // Trimming comes before the empty check, so a name made of blanks is refused as missing.
  in.name = core::TrimSpace(in.name);
  in.destSubdir = core::TrimSpace(in.destSubdir);
  if (in.name.empty()) return "请填写任务名称";
  if (in.serverId == 0) return "请选择服务器";
  auto targets = targetList(in);
  if (!targets) return targets.error().Text();
  // From here on the targets also cover whatever came in as sites and databases, so later steps
  // need to read only this list.
  in.targets.items = std::move(*targets);
  // An empty interval is not in the set and is refused too. A job without a schedule has to say
  // "manual".
  static const std::set<std::string, std::less<>> kIntervals = {"hourly", "daily", "weekly", "monthly", "manual"};
  if (!kIntervals.contains(in.interval)) return "备份频率不合法";
  if (outside(in.every, 0, 100)) return "间隔必须在 0-100 之间";
  if (outside(in.hour, 0, 23)) return "小时必须在 0-23 之间";
  if (outside(in.minute, 0, 59)) return "分钟必须在 0-59 之间";
  if (outside(in.weekday, 0, 6)) return "星期不合法";
  // 0 is accepted (the store reads it as the 1st) although the message names 1.
  if (outside(in.dayOfMonth, 0, 31)) return "日期必须在 1-31 之间";
  if (outside(in.keepCount, 0, 3650)) return "保留份数必须在 0-3650 之间";
  if (outside(in.keepDays, 0, 3650)) return "保留天数必须在 0-3650 之间";
  if (outside(in.retryMinutes, 0, 1440)) return "重试间隔必须在 0-1440 分钟之间";
  auto excludes = backup::NormalizeExcludes(in.excludes);
  if (!excludes) return excludes.error().Text();
  in.excludes = std::move(*excludes);
  if (in.drillServerId < 0) return "演练服务器不合法";
  // Server id 0 means no drill is set up, so the frequency is cleared whatever was sent, even a
  // word that would be refused otherwise. With a server chosen, an empty frequency becomes "week".
  if (in.drillServerId == 0) {
    in.drillEvery.clear();
  } else if (in.drillEvery.empty()) {
    in.drillEvery = "week";
  } else if (in.drillEvery != "backup" && in.drillEvery != "week") {
    return "演练频率只能是 backup（每次备份后）或 week（每周）";
  }
  if (outside(in.offsiteKeep, 0, 3650)) return "异地保留份数必须在 0-3650 之间";
  // std::unique removes only neighbouring equals, so the ids must be sorted first: [5, 2, 5]
  // becomes [2, 5, 5] and then [2, 5]. The order in which they were sent is lost.
  std::sort(in.offsiteTargetIds.begin(), in.offsiteTargetIds.end());
  in.offsiteTargetIds.erase(std::unique(in.offsiteTargetIds.begin(), in.offsiteTargetIds.end()),
                            in.offsiteTargetIds.end());
  return std::nullopt;
}

// The form names offsite targets: one that is gone is the form's mistake.
bool offsiteTargetsExist(const Api& api, const JobInput& in) {
  // An empty list passes without a lookup, so a job needs no offsite target.
  for (std::int64_t id : in.offsiteTargetIds) {
    if (!api.eng.Store().GetOffsiteTarget(id)) return false;
  }
  return true;
}

// Expects input that has passed validate. It leaves ID, LastRunAt, LastStatus and LastDrillAt
// alone, which lets updateJob use it on a loaded job without losing the results of earlier runs.
void apply(store::Job& job, const JobInput& in) {
  job.ServerID = in.serverId;
  job.Name = in.name;
  job.Targets = in.targets.items;
  job.Sites.clear();
  job.Databases.clear();
  // The two name lists are rebuilt from the targets, not from the request's own lists, so they
  // cannot disagree with Targets. Site a, database b, site c gives Sites [a, c] and Databases [b].
  // Treating the rest as sites works because targetList lets only these two kinds through.
  for (const auto& t : in.targets.items) (t.Kind == "database" ? job.Databases : job.Sites).push_back(t.Name);
  job.Excludes = in.excludes;
  job.KeepCount = in.keepCount;
  job.KeepDays = in.keepDays;
  job.Interval = in.interval;
  job.Every = in.every;
  job.Hour = in.hour;
  job.Minute = in.minute;
  job.Weekday = in.weekday;
  job.DayOfMonth = in.dayOfMonth;
  job.Enabled = in.enabled;
  job.DestSubdir = in.destSubdir;
  job.RetryMinutes = in.retryMinutes;
  job.DrillServerID = in.drillServerId;
  job.DrillEvery = in.drillEvery;
  job.OffsiteTargetIDs = in.offsiteTargetIds;
  job.OffsiteKeep = in.offsiteKeep;
}

// `drills` holds the records of all jobs and is filtered here. `now` comes from the caller, so
// every job in one answer has its next run worked out from the same moment.
core::OrderedJson jobView(const store::Job& job, bool running, std::int64_t now,
                          const std::vector<store::Drill>& drills) {
  core::OrderedJson j = core::OrderedJson::object();
  core::OrderedJson targets = core::OrderedJson::array();
  // The effective targets are shown rather than the Targets field, and itemCount below counts the
  // same list.
  for (const auto& t : job.EffectiveTargets()) targets.push_back(t.ToJson());
  j["id"] = job.ID;
  j["serverId"] = job.ServerID;
  j["name"] = job.Name;
  j["targets"] = targets;
  j["sites"] = job.Sites;
  j["databases"] = job.Databases;
  j["excludes"] = job.Excludes;
  j["keepCount"] = job.KeepCount;
  j["keepDays"] = job.KeepDays;
  j["interval"] = job.Interval;
  j["every"] = job.Every;
  j["hour"] = job.Hour;
  j["minute"] = job.Minute;
  j["weekday"] = job.Weekday;
  j["dayOfMonth"] = job.DayOfMonth;
  j["enabled"] = job.Enabled;
  j["destSubdir"] = job.DestSubdir;
  j["retryMinutes"] = job.RetryMinutes;
  j["itemCount"] = targets.size();
  j["hasSchedule"] = job.Enabled && !job.Interval.empty() && job.Interval != "manual";
  // A value that does not exist leaves its key out of the answer instead of sending null; the same
  // goes for lastStatus and nextRunAt.
  if (job.LastRunAt) j["lastRunAt"] = core::FormatRFC3339(*job.LastRunAt);
  if (!job.LastStatus.empty()) j["lastStatus"] = job.LastStatus;
  if (auto next = engine::NextRunAt(job, now)) j["nextRunAt"] = core::FormatRFC3339(*next);
  j["running"] = running;
  j["drillServerId"] = job.DrillServerID;
  j["drillEvery"] = job.DrillEvery;
  j["offsiteTargetIds"] = job.OffsiteTargetIDs;
  j["offsiteKeep"] = job.OffsiteKeep;
  core::OrderedJson last = core::OrderedJson::object();
  for (const auto& d : drills) {
    // Keyed by kind and name joined with a slash. If two records of a job share that key, the
    // later one in the list replaces the earlier.
    if (d.JobID == job.ID) last[d.Kind + "/" + d.Name] = d.ToJson();
  }
  j["lastDrill"] = std::move(last);
  return j;
}

// Copying "shop" gives "shop（副本）", and copying that gives "shop（副本） 2". That name no longer ends
// in the suffix, so a further copy gets the suffix added again.
std::string cloneName(const std::string& name) {
  return core::HasSuffix(name, kCopySuffix) ? name + " 2" : name + std::string(kCopySuffix);
}

}  // namespace

void listJobs(const Api& api, Request&, Response& res) {
  auto jobs = api.eng.Store().ListJobs();
  if (!jobs) return writeError(res, jobs.error());
  const std::set<std::int64_t> running = api.eng.RunningJobs();
  const std::int64_t now = core::NowUnix();
  auto drills = api.eng.Store().ListDrills();
  if (!drills) return writeError(res, drills.error());
  core::OrderedJson list = core::OrderedJson::array();
  for (const auto& job : *jobs) list.push_back(jobView(job, running.contains(job.ID), now, *drills));
  writeJSON(res, 200, list);
}

void createJob(const Api& api, Request& req, Response& res) {
  JobInput in;
  if (auto ok = readJSON(req, in); !ok) return writeError(res, ok.error());
  if (auto msg = validate(in)) return writeError(res, core::Invalid(*msg));
  // The form names the server: one that is gone is the form's mistake (400),
  // unlike a job missing from the path (404).
  if (!api.eng.Store().GetServer(in.serverId)) return writeError(res, core::Invalid("所选服务器不存在，请刷新后重试"));
  // Id 0 means no drill server and needs no lookup; validate has already refused negative ids.
  if (in.drillServerId > 0 && !api.eng.Store().GetServer(in.drillServerId)) {
    return writeError(res, core::Invalid("所选演练服务器不存在，请刷新后重试"));
  }
  if (!offsiteTargetsExist(api, in)) return writeError(res, core::Invalid("所选异地存储不存在，请刷新后重试"));
  store::Job job;
  apply(job, in);
  auto id = api.eng.Store().CreateJob(job);
  if (!id) return writeError(res, id.error());
  // Reached only once the store has accepted the change. Each handler here that alters stored jobs
  // ends with this call, and a new one must do the same.
  api.eng.JobsChanged();
  writeJSON(res, 201, core::OrderedJson{{"id", *id}});
}

void updateJob(const Api& api, Request& req, Response& res) {
  auto id = pathID(req);
  if (!id) return writeError(res, id.error());
  // The job is loaded before the body is read, so an unknown id is reported even if the body is
  // bad too. The loaded job also supplies the fields that apply does not set.
  auto job = api.eng.Store().GetJob(*id);
  if (!job) return writeError(res, job.error());
  JobInput in;
  if (auto ok = readJSON(req, in); !ok) return writeError(res, ok.error());
  if (auto msg = validate(in)) return writeError(res, core::Invalid(*msg));
  if (in.drillServerId > 0 && !api.eng.Store().GetServer(in.drillServerId)) {
    return writeError(res, core::Invalid("所选演练服务器不存在，请刷新后重试"));
  }
  if (!offsiteTargetsExist(api, in)) return writeError(res, core::Invalid("所选异地存储不存在，请刷新后重试"));
  apply(*job, in);
  // A server that no longer exists fails the database's reference check.
  if (auto ok = api.eng.Store().UpdateJob(*job); !ok) return writeError(res, ok.error());
  api.eng.JobsChanged();
  writeOK(res);
}

// The result of CancelRun is ignored: having no run in progress is normal here, whereas cancelJob
// reports it as an error.
void deleteJob(const Api& api, Request& req, Response& res) {
  auto id = pathID(req);
  if (!id) return writeError(res, id.error());
  // Stop the run first, so it is not writing history while it goes.
  api.eng.CancelRun(*id);
  if (auto job = api.eng.Store().GetJob(*id); !job) return writeError(res, job.error());
  if (auto ok = api.eng.Store().DeleteJob(*id); !ok) return writeError(res, ok.error());
  api.eng.JobsChanged();
  writeOK(res);
}

// Writes the flag alone through its own store call, so the other settings are neither read from
// the request nor checked again.
void setJobEnabled(const Api& api, Request& req, Response& res) {
  auto id = pathID(req);
  if (!id) return writeError(res, id.error());
  EnabledInput in;
  if (auto ok = readJSON(req, in); !ok) return writeError(res, ok.error());
  if (auto job = api.eng.Store().GetJob(*id); !job) return writeError(res, job.error());
  if (auto ok = api.eng.Store().SetJobEnabled(*id, in.enabled); !ok) return writeError(res, ok.error());
  api.eng.JobsChanged();
  writeOK(res);
}

void cloneJob(const Api& api, Request& req, Response& res) {
  auto id = pathID(req);
  if (!id) return writeError(res, id.error());
  auto job = api.eng.Store().GetJob(*id);
  if (!job) return writeError(res, job.error());
  store::Job copy = std::move(*job);
  // Id, run results and drill time belong to the original, so the copy starts without them. The
  // remaining settings are taken over as stored, without passing through validate.
  copy.ID = 0;
  copy.LastRunAt.reset();
  copy.LastStatus.clear();
  copy.LastDrillAt.reset();
  // The copy starts disabled, so it does not run on the original's schedule before someone has
  // looked at it and enabled it.
  copy.Enabled = false;
  copy.Name = cloneName(copy.Name);
  auto newID = api.eng.Store().CreateJob(copy);
  if (!newID) return writeError(res, newID.error());
  api.eng.JobsChanged();
  writeJSON(res, 201, core::OrderedJson{{"id", *newID}});
}

// Answers 202 because the run has only been started; the client follows it by the returned run id.
void runJob(const Api& api, Request& req, Response& res) {
  auto id = pathID(req);
  if (!id) return writeError(res, id.error());
  auto runID = api.eng.TriggerRun(*id, "manual");
  if (!runID) return writeError(res, runID.error());
  writeJSON(res, 202, core::OrderedJson{{"runId", *runID}});
}

void drillJob(const Api& api, Request& req, Response& res) {
  auto id = pathID(req);
  if (!id) return writeError(res, id.error());
  auto runID = api.eng.TriggerDrill(*id, "manual");
  if (!runID) return writeError(res, runID.error());
  writeJSON(res, 202, core::OrderedJson{{"runId", *runID}});
}

void runAllJobs(const Api& api, Request&, Response& res) {
  auto jobs = api.eng.Store().ListJobs();
  if (!jobs) return writeError(res, jobs.error());
  int started = 0;
  int skipped = 0;
  for (const auto& job : *jobs) {
    // Enabled is not looked at, so disabled jobs are tried as well. A refused start only counts as
    // skipped and its reason is dropped: five jobs with two refusals answer started 3, skipped 2.
    if (api.eng.TriggerRun(job.ID, "manual")) {
      ++started;
    } else {
      ++skipped;
    }
  }
  // Also the answer when there are no jobs at all.
  if (started == 0) return writeError(res, core::Conflict("没有可以启动的任务"));
  writeJSON(res, 202, core::OrderedJson{{"started", started}, {"skipped", skipped}});
}

// The id in the path is the job's, not the run's; cancelRun is the handler that takes a run id.
void cancelJob(const Api& api, Request& req, Response& res) {
  auto id = pathID(req);
  if (!id) return writeError(res, id.error());
  if (!api.eng.CancelRun(*id)) return writeError(res, core::NotFound("该任务当前没有在运行"));
  writeOK(res);
}

}  // namespace pelora::web::endpoints
