// History queries on a large database: builds a database with many runs and
// log lines, then times the queries the history pages and live log polling
// make. Prints the query plans, median and p95 per query, and a last line
// "store_history_max_ms=X" (the largest p95).
//
//   bench_store [--dir DIR] [--runs N] [--jobs N] [--lines N] [--reps N]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "store/runs_query.h"
#include "store/sqlite.h"
#include "store/store.h"

using namespace pelora;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  std::string dir = "build/bench/store-history";
  int runs = 100'000;
  int jobs = 50;
  int lines = 1'000'000;
  int reps = 300;
};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_store: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T Must(core::Result<T> r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().Text());
  return std::move(*r);
}

void Must(const core::Status& st, const char* what) {
  if (!st) Die(std::string(what) + ": " + st.error().Text());
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--dir")
      o.dir = v;
    else if (k == "--runs")
      o.runs = std::atoi(v.c_str());
    else if (k == "--jobs")
      o.jobs = std::atoi(v.c_str());
    else if (k == "--lines")
      o.lines = std::atoi(v.c_str());
    else if (k == "--reps")
      o.reps = std::atoi(v.c_str());
    else
      Die("unknown option " + k);
  }
  if (o.runs < 10 || o.jobs < 1 || o.lines < o.runs || o.reps < 1) Die("bad sizes");
  return o;
}

struct Built {
  std::int64_t busy_run = 0;  // the run with many log lines
  std::int64_t busy_lines = 0;
  std::int64_t some_job = 0;
};

// Fills the database through one raw connection in one transaction. Runs
// start a minute apart (with jitter) over the jobs in turn; statuses are
// 90% "success", 4% "partial", 5.5% "failed" and 0.5% "canceled" (few enough
// to be read through the status index). Every run
// gets a few log lines and one run (the newest of the first job) gets the
// rest, so one log is very long.
Built Fill(const std::string& path, const Options& o) {
  auto c = Must(pelora::store::sqlite::Connection::Open(path), "open raw");
  Must(c.Exec("PRAGMA synchronous = OFF; BEGIN"), "begin");
  std::mt19937_64 rng(42);
  const std::int64_t t0 = 1'600'000'000;
  for (int s = 1; s <= std::max(1, o.jobs / 10); ++s) {
    Must(c.Run("INSERT INTO servers(name, host, created_at, updated_at) VALUES(?, '10.0.0.1', ?, ?)",
               fmt::format("server-{}", s), t0, t0),
         "insert server");
  }
  const int servers = std::max(1, o.jobs / 10);
  for (int j = 1; j <= o.jobs; ++j) {
    Must(c.Run("INSERT INTO jobs(server_id, name, created_at) VALUES(?, ?, ?)", (j - 1) % servers + 1,
               fmt::format("job-{}", j), t0),
         "insert job");
  }
  const int per_run = std::max(1, (o.lines / 10) * 9 / o.runs);  // 90% of the lines spread evenly
  Built b;
  b.some_job = 1;
  std::int64_t lines_left = o.lines;
  for (int i = 1; i <= o.runs; ++i) {
    const std::int64_t job = (i - 1) % o.jobs + 1;
    const std::int64_t started = t0 + std::int64_t{i} * 60 + static_cast<std::int64_t>(rng() % 30);
    const auto roll = rng() % 1000;
    const char* status = roll < 900 ? "success" : roll < 940 ? "partial" : roll < 995 ? "failed" : "canceled";
    Must(c.Run("INSERT INTO runs(job_id, status, message, bytes, item_count, ok_count, fail_count, \"trigger\", "
               "started_at, finished_at) VALUES(?, ?, '', ?, 3, 3, 0, 'schedule', ?, ?)",
               job, status, static_cast<std::int64_t>(rng() % 1'000'000'000), started, started + 45),
         "insert run");
    const std::int64_t run = c.LastInsertRowID();
    if (job == b.some_job) b.busy_run = run;
    for (int k = 1; k <= per_run && lines_left > 0; ++k, --lines_left) {
      Must(c.Run("INSERT INTO run_logs(run_id, seq, level, message, at) VALUES(?, ?, 'info', ?, ?)", run, k,
                 "正在备份站点 example.com：已传输 12.5 MB", started + k),
           "insert log");
    }
    if (i % 3 == 0) {
      Must(c.Run("INSERT INTO run_items(run_id, kind, name, status, bytes, file, position) "
                 "VALUES(?, 'site', 'example.com', 'ok', 1024, '/backups/x.tar.gz', 0)",
                 run),
           "insert item");
    }
  }
  // The rest of the lines go to the busy run, after its own few.
  auto seq = per_run;
  for (; lines_left > 0; --lines_left) {
    ++seq;
    Must(c.Run("INSERT INTO run_logs(run_id, seq, level, message, at) VALUES(?, ?, 'info', ?, ?)", b.busy_run, seq,
               "正在备份站点 example.com：已传输 12.5 MB", t0),
         "insert log");
  }
  b.busy_lines = seq;
  Must(c.Exec("COMMIT"), "commit");
  return b;
}

struct Figures {
  double median, p95, cpu_p95;
};

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Wall-clock median and p95, and the p95 of the thread's CPU time, which
// separates the query's own cost from waiting for a core on a busy machine.
Figures Time(int reps, const std::function<void()>& fn) {
  for (int i = 0; i < 20; ++i) fn();  // warm the page cache and the statement cache
  std::vector<double> wall, cpu;
  for (int i = 0; i < reps; ++i) {
    // Requests come one at a time, not back to back: pausing between them
    // keeps the scheduler from charging a long CPU-bound streak to one query.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto start = Clock::now();
    double cpu_start = ThreadCpuMs();
    fn();
    cpu.push_back(ThreadCpuMs() - cpu_start);
    wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  auto at = [](std::vector<double>& v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
  };
  return {at(wall, 0.5), at(wall, 0.95), at(cpu, 0.95)};
}

void PrintPlan(pelora::store::sqlite::Connection& c, const std::string& label, const std::string& sql) {
  auto stmt = Must(c.Prepare("EXPLAIN QUERY PLAN " + sql), "explain");
  std::printf("plan %s:\n", label.c_str());
  while (Must(stmt.Step(), "explain step")) {
    std::int64_t id = 0, parent = 0, unused = 0;
    std::string detail;
    Must(stmt.Scan(id, parent, unused, detail), "explain scan");
    std::printf("  %s\n", detail.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseArgs(argc, argv);
  std::error_code ec;
  std::filesystem::create_directories(o.dir);
  const std::string path = o.dir + "/pelora.db";
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix, ec);

  auto build_start = Clock::now();
  Must(Must(store::Store::Open(path), "open store")->Close(), "close store");  // schema
  const Built b = Fill(path, o);
  std::printf("built %d runs, %d jobs, %d log lines (busy run %lld with %lld lines) in %.1f s\n", o.runs, o.jobs,
              o.lines, static_cast<long long>(b.busy_run), static_cast<long long>(b.busy_lines),
              std::chrono::duration<double>(Clock::now() - build_start).count());

  auto st = Must(store::Store::Open(path), "open store");
  {
    auto raw = Must(pelora::store::sqlite::Connection::Open(path), "open raw");
    using store::RunsPlan;
    PrintPlan(raw, "all runs", store::RunsQuery(0, {}, RunsPlan::kInStartOrder));
    PrintPlan(raw, "common status", store::RunsQuery(0, {"success"}, RunsPlan::kInStartOrder));
    PrintPlan(raw, "rare status", store::RunsQuery(0, {"canceled"}, RunsPlan::kByStatus));
    PrintPlan(raw, "status probe", store::StatusProbeQuery(1));
    PrintPlan(raw, "one job", store::RunsQuery(b.some_job, {}, RunsPlan::kInStartOrder));
    PrintPlan(raw, "one job, common status", store::RunsQuery(b.some_job, {"success"}, RunsPlan::kInStartOrder));
    PrintPlan(raw, "one job, rare status", store::RunsQuery(b.some_job, {"canceled"}, RunsPlan::kByStatus));
    PrintPlan(raw, "logs", "SELECT seq, level, message, at FROM run_logs WHERE run_id = ? AND seq > ? ORDER BY seq");
  }

  struct Query {
    std::string name;
    std::function<void()> fn;
  };
  auto runs = [&](std::int64_t job, std::vector<std::string> statuses, bool full = true) {
    return [&st, job, statuses, full] {
      auto r = st->ListRunsFiltered(job, statuses, 50);
      if (!r) Die("ListRunsFiltered: " + r.error().Text());
      if (full && r->size() != 50) Die("ListRunsFiltered returned " + std::to_string(r->size()) + " runs");
    };
  };
  const std::vector<Query> queries = {
      {"runs, no filter", runs(0, {})},
      {"runs, status success", runs(0, {"success"})},
      {"runs, status failed", runs(0, {"failed"})},
      {"runs, status partial+canceled", runs(0, {"partial", "canceled"})},
      {"runs, status canceled (rare)", runs(0, {"canceled"})},
      {"runs, one job", runs(b.some_job, {})},
      {"runs, one job, status failed", runs(b.some_job, {"failed"})},
      {"runs, one job, status canceled", runs(b.some_job, {"canceled"}, false)},
      {"logs after recent seq",
       [&] {
         auto r = st->ListLogs(b.busy_run, b.busy_lines - 50);
         if (!r || r->size() != 50) Die("ListLogs");
       }},
  };
  double worst = 0;
  for (const auto& q : queries) {
    auto f = Time(o.reps, q.fn);
    worst = std::max(worst, f.p95);
    std::printf("%-34s median %7.3f ms   p95 %7.3f ms   (cpu p95 %7.3f ms)\n", q.name.c_str(), f.median, f.p95,
                f.cpu_p95);
  }
  std::printf("store_history_max_ms=%.3f\n", worst);
  return 0;
}
