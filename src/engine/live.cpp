// Live progress of the runs under way.

#include "engine/live.h"

#include <algorithm>
#include <cstdio>

#include "core/timefmt.h"

namespace pelora::engine {

// Keeps the progress of each live run in a map under one lock and hands it out as copies or as
// JSON. Add enters a run with its objects queued, the Item methods look an object up by key and
// update it together with the run's totals, and Remove drops the run. JSON is made in two places,
// the ToJson methods and SnapshotJSON, so a change to a field, its order or the condition for
// leaving it out has to be made in both.
core::OrderedJson LiveItem::ToJson() const {
  core::OrderedJson j;
  j["kind"] = Kind;
  j["name"] = Name;
  j["status"] = Status;
  j["bytes"] = Bytes;
  if (!Error.empty()) j["error"] = Error;
  if (StartedAt) j["startedAt"] = core::FormatRFC3339Nano(*StartedAt);
  return j;
}

core::OrderedJson LiveRun::ToJson() const {
  core::OrderedJson j;
  j["runId"] = RunID;
  j["kind"] = Kind;
  j["jobId"] = JobID;
  j["jobName"] = JobName;
  if (!Subject.empty()) j["subject"] = Subject;
  j["startedAt"] = core::FormatRFC3339Nano(StartedAt);
  j["bytes"] = Bytes;
  if (TotalBytes > 0) j["totalBytes"] = TotalBytes;
  if (!Phase.empty()) j["phase"] = Phase;
  j["total"] = Total;
  j["done"] = Done;
  j["failed"] = Failed;
  // Made an array explicitly, so a run without objects gives [] and not null.
  core::OrderedJson items = core::OrderedJson::array();
  for (const LiveItem& it : Items) items.push_back(it.ToJson());
  j["items"] = std::move(items);
  return j;
}

void LiveTable::Add(std::int64_t runID, std::int64_t jobID, const std::string& jobName,
                    const std::vector<backup::Item>& items) {
  // The whole state is built before the lock is taken, so copying names and formatting the time
  // does not hold up the progress callbacks of other runs.
  State st;
  st.run.RunID = runID;
  st.run.JobID = jobID;
  st.run.JobName = jobName;
  st.run.StartedAt = std::chrono::system_clock::now();
  st.startedText = core::FormatRFC3339Nano(st.run.StartedAt);
  // Sized in step with run.Items, because ItemStarted and SnapshotJSON use the same index for
  // both.
  st.itemStartedText.resize(items.size());
  st.run.Total = static_cast<int>(items.size());
  st.run.Items.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    st.run.Items.push_back(LiveItem{items[i].Kind, items[i].Name, "queued", 0, "", std::nullopt});
    // With the keys x, y, x the map ends as x -> 2 and y -> 1: updates for x reach entry 2, entry
    // 0 stays "queued", and Total is still 3.
    st.pos[items[i].Key()] = i;
  }
  std::lock_guard lock(mu_);
  // Replaces the state of a run already entered under this id, its counters included.
  runs_[runID] = std::move(st);
}

void LiveTable::Remove(std::int64_t runID) {
  std::lock_guard lock(mu_);
  runs_.erase(runID);
}

void LiveTable::SetKind(std::int64_t runID, const std::string& kind, const std::string& subject) {
  std::lock_guard lock(mu_);
  if (auto it = runs_.find(runID); it != runs_.end()) {
    it->second.run.Kind = kind;
    it->second.run.Subject = subject;
  }
}

void LiveTable::SetPhase(std::int64_t runID, const std::string& phase, std::int64_t totalBytes) {
  std::lock_guard lock(mu_);
  if (auto it = runs_.find(runID); it != runs_.end()) {
    it->second.run.Phase = phase;
    // Set on each call along with the phase, so passing 0 takes "totalBytes" out of the JSON
    // again.
    it->second.run.TotalBytes = totalBytes;
  }
}

// The pointer leads into the run's Items vector and holds only while mu_ stays locked, since
// Remove, or Add with the same id, destroys that vector.
LiveItem* LiveTable::find(std::int64_t runID, const backup::Item& item) {
  auto it = runs_.find(runID);
  if (it == runs_.end()) return nullptr;
  auto p = it->second.pos.find(item.Key());
  if (p == it->second.pos.end()) return nullptr;
  return &it->second.run.Items[p->second];
}

void LiveTable::ItemStarted(std::int64_t runID, const backup::Item& item) {
  const auto now = std::chrono::system_clock::now();
  std::string text = core::FormatRFC3339Nano(now);
  std::lock_guard lock(mu_);
  if (LiveItem* li = find(runID, item)) {
    li->Status = "running";
    li->StartedAt = now;
    // find has just succeeded under the same lock, so operator[] cannot create an empty run here.
    State& st = runs_[runID];
    // The distance from the start of Items is the object's index: a pointer to the third entry
    // gives 2.
    st.itemStartedText[static_cast<std::size_t>(li - st.run.Items.data())] = std::move(text);
  }
}

void LiveTable::ItemProgress(std::int64_t runID, const backup::Item& item, std::int64_t n) {
  std::lock_guard lock(mu_);
  if (LiveItem* li = find(runID, item)) {
    // n is the number of bytes added since the last call, not a running total: calls with 100 and
    // 50 leave 150 on the object and add 150 to the run.
    li->Bytes += n;
    runs_[runID].run.Bytes += n;
  }
}

void LiveTable::ItemDone(std::int64_t runID, const backup::Item& item, const std::string& status,
                         const std::string& error) {
  std::lock_guard lock(mu_);
  if (LiveItem* li = find(runID, item)) {
    li->Status = status;
    li->Error = error;
    LiveRun& run = runs_[runID].run;
    // Done counts every outcome and Failed only a part of it: one ok, one skipped and one failed
    // object give Done 3 and Failed 1. A repeated call for the same object counts again.
    run.Done++;
    if (status == "failed") run.Failed++;
  }
}

std::vector<LiveRun> LiveTable::Snapshot() {
  std::vector<LiveRun> out;
  {
    std::lock_guard lock(mu_);
    out.reserve(runs_.size());
    for (const auto& [_, st] : runs_) out.push_back(st.run);
  }
  // Sorts the copies after the lock is released. The map yields them by run id, and the stable
  // sort keeps that order for equal start times.
  std::stable_sort(out.begin(), out.end(),
                   [](const LiveRun& a, const LiveRun& b) { return a.StartedAt < b.StartedAt; });
  return out;
}

std::optional<LiveRun> LiveTable::Get(std::int64_t runID) {
  std::lock_guard lock(mu_);
  auto it = runs_.find(runID);
  if (it == runs_.end()) return std::nullopt;
  return it->second.run;
}

bool LiveTable::Any() {
  std::lock_guard lock(mu_);
  return !runs_.empty();
}

namespace {

// A JSON string as DumpJson writes it (<, > and & escaped). Names are
// almost always plain; anything beyond ASCII goes through the full encoder,
// which also mends invalid UTF-8.
void appendString(std::string& out, std::string_view s) {
  // The scan runs before anything is written, so the fallback never follows half a string. The
  // unsigned type matters: as a signed char, a byte from 0x80 up would be negative and fail the
  // test.
  for (unsigned char c : s) {
    if (c >= 0x80) {
      // DumpJson supplies the quotes itself.
      out += core::DumpJson(core::Json(std::string(s)));
      return;
    }
  }
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace

// Written by hand under the lock, without copies: the "progress" event is
// built every second from every object of every live run.
std::string LiveTable::SnapshotJSON() {
  std::string out;
  std::lock_guard lock(mu_);
  // Pointers into runs_, so the lock has to stay held until the text is finished.
  std::vector<const State*> order;
  order.reserve(runs_.size());
  std::size_t items = 0;
  for (const auto& [_, st] : runs_) {
    order.push_back(&st);
    items += st.run.Items.size();
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const State* a, const State* b) { return a->run.StartedAt < b->run.StartedAt; });
  // An estimate that saves regrowth, not a limit: 2 runs with 20 objects in all reserve 512 + 3200
  // = 3712 bytes.
  out.reserve(256 * order.size() + 160 * items);
  out += '[';
  for (std::size_t r = 0; r < order.size(); ++r) {
    const State& st = *order[r];
    const LiveRun& run = st.run;
    if (r > 0) out += ',';
    out += "{\"runId\":" + std::to_string(run.RunID) + ",\"kind\":";
    appendString(out, run.Kind);
    out += ",\"jobId\":" + std::to_string(run.JobID) + ",\"jobName\":";
    appendString(out, run.JobName);
    if (!run.Subject.empty()) {
      out += ",\"subject\":";
      appendString(out, run.Subject);
    }
    // The formatted time holds only digits and plain punctuation or letters, so it is quoted
    // without going through appendString.
    out += ",\"startedAt\":\"" + st.startedText + "\",\"bytes\":" + std::to_string(run.Bytes);
    if (run.TotalBytes > 0) out += ",\"totalBytes\":" + std::to_string(run.TotalBytes);
    if (!run.Phase.empty()) {
      out += ",\"phase\":";
      appendString(out, run.Phase);
    }
    out += ",\"total\":" + std::to_string(run.Total) + ",\"done\":" + std::to_string(run.Done) +
           ",\"failed\":" + std::to_string(run.Failed) + ",\"items\":[";
    for (std::size_t i = 0; i < run.Items.size(); ++i) {
      const LiveItem& it = run.Items[i];
      if (i > 0) out += ',';
      out += "{\"kind\":";
      appendString(out, it.Kind);
      out += ",\"name\":";
      appendString(out, it.Name);
      out += ",\"status\":";
      appendString(out, it.Status);
      out += ",\"bytes\":" + std::to_string(it.Bytes);
      if (!it.Error.empty()) {
        out += ",\"error\":";
        appendString(out, it.Error);
      }
      // ItemStarted sets StartedAt and this text under one lock, so the text is present whenever
      // the time is.
      if (it.StartedAt) out += ",\"startedAt\":\"" + st.itemStartedText[i] + "\"";
      out += '}';
    }
    out += "]}";
  }
  // With no live runs the result is exactly "[]", which the progress tick in StartMaintenance
  // compares against to skip publishing.
  out += ']';
  return out;
}

}  // namespace pelora::engine
