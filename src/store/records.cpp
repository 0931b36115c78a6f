// The records the store keeps, and their checks.

#include "store/records.h"

#include "core/timefmt.h"

namespace pelora::store {

// Turns the stored records into JSON with keys in the order they are set, and works out a job's
// targets from its newer or older lists. Optional values are either left out, like a target's
// empty path, or written as null, like the end of an unfinished run. Keys are spelled in camel
// case and times go out as RFC 3339 text.
core::OrderedJson Target::ToJson() const {
  core::OrderedJson j = core::OrderedJson::object();
  j["kind"] = Kind;
  j["name"] = Name;
  if (!Path.empty()) j["path"] = Path;
  if (!DBType.empty()) j["dbType"] = DBType;
  return j;
}

void DecodeFields(core::ObjectReader& r, Target& t) {
  r.Field("kind", t.Kind).Field("name", t.Name).Field("path", t.Path).Field("dbType", t.DBType);
}

// An empty list gives "[]"; EncodeJobLists checks for that case first and stores empty text
// instead.
std::string EncodeTargets(const std::vector<Target>& targets) {
  core::OrderedJson arr = core::OrderedJson::array();
  for (const auto& t : targets) arr.push_back(t.ToJson());
  return core::DumpJson(arr);
}

// Targets wins outright when it has entries; the older lists are not merged in. Otherwise sites
// come first, then databases, each in its own order.
std::vector<Target> Job::EffectiveTargets() const {
  if (!Targets.empty()) return Targets;
  std::vector<Target> out;
  out.reserve(Sites.size() + Databases.size());
  for (const auto& name : Sites) out.push_back(Target{.Kind = "site", .Name = name, .Path = {}, .DBType = {}});
  for (const auto& name : Databases) out.push_back(Target{.Kind = "database", .Name = name, .Path = {}, .DBType = {}});
  return out;
}

// Equals EffectiveTargets().size() without building the list: with no targets, 2 sites and 1
// database give 3.
int Job::ItemCount() const {
  return static_cast<int>(Targets.empty() ? Sites.size() + Databases.size() : Targets.size());
}

core::OrderedJson Run::ToJson() const {
  core::OrderedJson j = core::OrderedJson::object();
  j["id"] = ID;
  j["kind"] = Kind;
  // An id of 0 or below means no job and is written as null, so readers never see it as a real id.
  j["jobId"] = JobID > 0 ? core::OrderedJson(JobID) : core::OrderedJson(nullptr);
  j["jobName"] = JobName;
  j["serverName"] = ServerName;
  j["status"] = Status;
  j["message"] = Message;
  j["bytes"] = Bytes;
  j["itemCount"] = ItemCount;
  j["okCount"] = OKCount;
  j["failCount"] = FailCount;
  j["trigger"] = Trigger;
  j["startedAt"] = core::FormatRFC3339(StartedAt);
  j["finishedAt"] = FinishedAt ? core::OrderedJson(core::FormatRFC3339(*FinishedAt)) : core::OrderedJson(nullptr);
  if (!Subject.empty()) j["subject"] = Subject;
  return j;
}

core::OrderedJson Drill::ToJson() const {
  core::OrderedJson j = core::OrderedJson::object();
  j["runId"] = RunID;
  j["at"] = core::FormatRFC3339(At);
  j["status"] = Status;
  // Only the counters that fit the kind are written; every kind other than "site" gets tables and
  // rows.
  if (Kind == "site") {
    j["files"] = Files;
    j["bytes"] = Bytes;
  } else {
    j["tables"] = Tables;
    j["rows"] = Rows;
  }
  j["message"] = Message;
  return j;
}

core::OrderedJson RunItem::ToJson() const {
  core::OrderedJson j = core::OrderedJson::object();
  j["id"] = ID;
  j["runId"] = RunID;
  j["kind"] = Kind;
  j["name"] = Name;
  j["status"] = Status;
  j["bytes"] = Bytes;
  j["file"] = File;
  j["error"] = Error;
  j["durationMs"] = Duration;
  j["position"] = Position;
  return j;
}

core::OrderedJson LogLine::ToJson() const {
  core::OrderedJson j = core::OrderedJson::object();
  j["seq"] = Seq;
  j["level"] = Level;
  j["message"] = Message;
  j["at"] = core::FormatRFC3339(At);
  return j;
}

core::OrderedJson Stats::ToJson() const {
  core::OrderedJson j = core::OrderedJson::object();
  j["runs"] = Runs;
  j["bytes"] = Bytes;
  j["successes"] = Successes;
  j["partials"] = Partials;
  j["failures"] = Failures;
  return j;
}

}  // namespace pelora::store
