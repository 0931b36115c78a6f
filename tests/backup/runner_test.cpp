// The run pipeline with stand-in sources: layout, callbacks, concurrency,
// cancellation and every failure path leaving nothing behind.
#include "backup/runner.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include "backup/names.h"
#include "backup/retention.h"
#include "backup/verify.h"
#include "helpers.h"
#include "testutil.h"

namespace pelora::backup {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

// Adapts a callable to the Source interface, so each test can state its data source as a lambda.
// One instance serves every worker of a run: with Parallel above 1 the callable runs on several
// threads at once and has to guard any captured state itself.
class FuncSource : public Source {
 public:
  using Fn = std::function<SourceResult(const core::Context&, const Item&, core::Writer&)>;
  explicit FuncSource(Fn f) : f_(std::move(f)) {}
  SourceResult BackupItem(const core::Context& ctx, const Item& item, core::Writer& w) override {
    return f_(ctx, item, w);
  }

 private:
  Fn f_;
};

// Keeps every log line behind a level prefix such as "info ", so tests can match level and text
// together. The three level methods all go through add, which is the one place a subclass has to
// override to see or disturb all logging.
class RecordingLogger : public Logger {
 public:
  void Error(const std::string& line) override { add("error " + line); }
  void Info(const std::string& line) override { add("info " + line); }
  void Warn(const std::string& line) override { add("warn " + line); }
  // Returns a copy made under the lock, so the caller can walk it while workers go on logging.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Matches a whole line, prefix included; a substring does not count. It takes no lock of its own
  // because lines() does, and locking a std::mutex twice on one thread is undefined.
  bool has(const std::string& line) {
    auto l = lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }

 protected:
  virtual void add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Archive contents made once by the real tools.
const std::string& siteArchive() {
  // A function-local static is initialised once even when several threads arrive together, which
  // matters because sources call this from worker threads. The returned reference stays valid for
  // the rest of the test program.
  static const std::string data = [] {
    TempDir dir;
    fs::create_directories(dir / "site");
    WriteFile(dir / "site/index.html", "<h1>hi</h1>\n");
    std::string out = (dir / "a.tar.gz").string();
    // With -C the member names stay relative ("site/index.html") rather than carrying the
    // temporary path. This is EXPECT and not ASSERT because ASSERT can only be used in functions
    // returning void.
    EXPECT_EQ(std::system(("tar -C " + dir.str() + " -czf " + out + " site").c_str()), 0);
    return ReadFile(out);
  }();
  return data;
}

// Writes `data` in chunks of `chunk` bytes.
SourceResult writeChunks(core::Writer& w, const std::string& data, std::size_t chunk, std::string name = "") {
  SourceResult r;
  // An empty name leaves the choice of file name to the runner.
  r.Name = std::move(name);
  // The last piece may be shorter, as substr clamps at the end: 20 bytes in chunks of 7 give 7, 7
  // and 6. Empty data makes no write and returns success with Bytes 0. A chunk of 0 would never
  // advance.
  for (std::size_t i = 0; i < data.size(); i += chunk) {
    auto piece = std::string_view(data).substr(i, chunk);
    // A refused write ends the transfer at once and passes its status on; Bytes then counts only
    // the pieces accepted before it.
    if (auto st = w.Write(piece); !st) {
      r.status = st;
      return r;
    }
    r.Bytes += static_cast<std::int64_t>(piece.size());
  }
  return r;
}

// Lists everything below dir that is not a directory, hidden temporary files included, as relative
// paths. A missing dir gives the same empty list as an empty one, so tests that care about the
// difference check is_directory too.
std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_directory()) out.push_back(fs::relative(e.path(), dir).string());
  }
  // Directory iteration has no defined order; sorting lets tests compare against a fixed vector.
  std::sort(out.begin(), out.end());
  return out;
}

Options baseOptions(const TempDir& dest, std::vector<Item> items) {
  Options o;
  o.DestRoot = dest.str();
  o.ServerSlug = "srv";
  o.JobSlug = "job";
  o.Items = std::move(items);
  // The smallest explicit requirement, so results do not depend on the free space of the test
  // machine. Zero would not switch the check off: it selects the default of 512 MiB, as
  // RefusedBeforeAnyObject shows.
  o.MinFreeBytes = 1;
  return o;
}

Item site(std::string name) { return Item{"site", std::move(name), "", "", 0}; }

TEST(Run, WritesArchivesIntoTheirFolders) {
  TempDir dest;
  Options o = baseOptions(dest, {site("example.com"), Item{"database", "shop", "", "mysql", 0}});
  o.Verify = true;
  // Two workers are required here: the site's source waits for the database to finish, which with
  // one worker could only end by timeout.
  o.Parallel = 2;
  // Guards progress, started and done, since the callbacks may come from both workers.
  std::mutex mu;
  std::map<std::string, std::vector<std::int64_t>> progress;
  std::vector<std::string> started, done;
  o.OnItemStart = [&](const Item& it) {
    std::lock_guard l(mu);
    started.push_back(it.Key());
  };
  o.OnProgress = [&](const Item& it, std::int64_t n) {
    std::lock_guard l(mu);
    progress[it.Key()].push_back(n);
  };
  // The database finishes first although it was handed out second.
  std::atomic<bool> dbDone{false};
  o.OnItemDone = [&](const Item& it, const ItemResult& r) {
    std::lock_guard l(mu);
    // Position is the index in Items, not the order of finishing, so the database reports 1
    // although it is done first.
    done.push_back(it.Key() + " " + r.Status + " " + std::to_string(r.Position));
    // Lets the site's source go on. The flag is atomic because that source reads it without
    // holding mu.
    if (it.Kind == "database") dbDone = true;
  };
  FuncSource src([&](const core::Context&, const Item& item, core::Writer& w) {
    if (item.Kind == "site") {
      // Waits at most 500 times 10 ms, about 5 seconds. If the database never finishes, the test
      // fails on the order in done instead of hanging.
      for (int i = 0; i < 500 && !dbDone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return writeChunks(w, siteArchive(), 7);
    }
    // A name from the source that tries to leave the folder. The file is expected as "_evil
    // name.sql.gz" inside the object's own folder.
    return writeChunks(w, siteArchive(), 100, "../evil name.sql.gz");
  });
  RecordingLogger log;
  Result res = backup::Run(core::Context::Background(), src, log, o);
  ASSERT_TRUE(res.status) << res.status.error().Text();
  EXPECT_EQ(res.Succeeded, 2);
  EXPECT_EQ(res.Failed + res.Skipped, 0);
  EXPECT_EQ(res.Bytes, 2 * static_cast<std::int64_t>(siteArchive().size()));

  const fs::path dbFile = dest / "srv/job/database/shop/_evil name.sql.gz";
  ASSERT_EQ(res.Files.size(), 2u);
  EXPECT_EQ(res.Files[0], dbFile.string());
  // The folder keeps the object's name with its dot, while the generated file name turns the dot
  // into a dash and adds a timestamp of 8 and 6 digits.
  EXPECT_TRUE(std::regex_match(res.Files[1], std::regex(dest.str() + "/srv/job/site/example.com/"
                                                                     "example-com_\\d{8}_\\d{6}\\.tar\\.gz")))
      << res.Files[1];
  EXPECT_EQ(ReadFile(res.Files[1]), siteArchive());
  EXPECT_EQ(filesIn(dest.path()).size(), 2u);  // nothing else, no temporary file

  struct stat st;
  ASSERT_EQ(stat(dbFile.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds. Archives are readable by the owner
  // alone; the folders, checked at the top and bottom of the created path, also let the group read
  // and enter.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dest / "srv/job/database/shop").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(stat((dest / "srv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  // Progress: the size of each write, summing to the archive's size.
  std::int64_t sum = 0;
  // Reading without mu relies on no callback running after Run has returned.
  for (auto n : progress["site/example.com"]) {
    EXPECT_LE(n, 7);
    sum += n;
  }
  EXPECT_EQ(sum, static_cast<std::int64_t>(siteArchive().size()));
  EXPECT_EQ(started.size(), 2u);
  EXPECT_EQ(done, (std::vector<std::string>{"database/shop ok 1", "site/example.com ok 0"}));

  std::string name = fs::path(res.Files[1]).filename().string();
  EXPECT_TRUE(log.has("info 开始备份 site example.com"));
  EXPECT_TRUE(log.has("info site example.com 校验通过"));
  // The archive is far smaller than 0.05 MB, so its size is printed as 0.0.
  EXPECT_TRUE(log.has("info site example.com 完成: " + name + " (0.0 MB)"));
}

TEST(Run, EachFailureStaysWithItsObject) {
  TempDir dest;
  // One object succeeds and each of the others fails in its own way, spread over three workers so
  // that a failure could disturb its neighbours if it were not contained.
  Options o = baseOptions(dest, {site("good"), site("error"), site("empty"), site("throws"), site("corrupt")});
  // Needed for "corrupt": without verification any non-empty data is stored, as TransferSlots does
  // with a single "x".
  o.Verify = true;
  o.Parallel = 3;
  FuncSource src([](const core::Context&, const Item& item, core::Writer& w) -> SourceResult {
    if (item.Name == "good") return writeChunks(w, siteArchive(), 64);
    if (item.Name == "error") {
      // The whole archive is written before the error is reported, so this shows that a failed
      // status discards even complete data.
      auto r = writeChunks(w, siteArchive(), 64);
      r.status = core::Fail(core::Error("远程命令失败: exit status 2 (tar: x: Cannot open)"));
      return r;
    }
    // Reports success without having written a byte; the runner has to turn that into a failure
    // itself.
    if (item.Name == "empty") return SourceResult{};
    if (item.Name == "throws") {
      (void)w.Write("partial");
      // Thrown after some bytes were written: the exception has to be caught per object, and the
      // started temporary file removed.
      throw std::runtime_error("bad index");
    }
    return writeChunks(w, "plain text, not gzip", 4);
  });
  RecordingLogger log;
  Result res = backup::Run(core::Context::Background(), src, log, o);
  ASSERT_TRUE(res.status) << "some failures alone do not fail the run";
  EXPECT_EQ(res.Succeeded, 1);
  EXPECT_EQ(res.Failed, 4);
  // The exact comparison requires Failures to follow the order of Items, although three workers
  // may finish in another order.
  EXPECT_EQ(res.Failures, (std::vector<std::string>{
                              "site error: 远程命令失败: exit status 2 (tar: x: Cannot open)",
                              "site empty: 服务端返回了空数据包",
                              "site throws: 内部错误: bad index",
                              "site corrupt: 备份包校验失败: gzip 头无效: incorrect header check",
                          }));
  for (const char* name : {"error", "empty", "throws", "corrupt"}) {
    // The folder is created before the transfer and stays after a failure. This check also gives
    // the next one meaning, since filesIn returns an empty list for a missing folder.
    EXPECT_TRUE(fs::is_directory(dest / "srv/job/site" / name)) << name;
    EXPECT_TRUE(filesIn(dest / "srv/job/site" / name).empty()) << name;
  }
  // A reported error is logged with "备份失败: " before its text, a caught exception with "内部错误: "
  // instead.
  EXPECT_TRUE(log.has("error site error 备份失败: 远程命令失败: exit status 2 (tar: x: Cannot open)"));
  EXPECT_TRUE(log.has("error site throws 内部错误: bad index"));

  // Every object failing fails the run.
  Options allBad = baseOptions(dest, {site("empty"), site("error")});
  // Verify is not set here and not needed: these two objects fail by their byte count and by their
  // status.
  Result bad = backup::Run(core::Context::Background(), src, log, allBad);
  ASSERT_FALSE(bad.status);
  EXPECT_EQ(bad.status.error().Text(), "全部 2 个对象备份失败");
}

TEST(Run, RefusedBeforeAnyObject) {
  TempDir dest;
  // The return type is spelled out because "return {}" gives the compiler nothing to deduce it
  // from.
  FuncSource src([](const core::Context&, const Item&, core::Writer&) -> SourceResult {
    ADD_FAILURE() << "no object may start";
    return {};
  });
  RecordingLogger log;
  Options noDest = baseOptions(dest, {site("a")});
  noDest.DestRoot.clear();
  Options noItems = baseOptions(dest, {});
  struct Case {
    Options opts;
    std::string want;
  };
  std::vector<Case> cases = {{noDest, "未配置备份目录"}, {noItems, "任务没有选择任何备份对象"}};

  // 400 MiB free, 512 MiB required.
  testing::Tmpfs vol("400m");
  // Without the mount this case is left out and the other two still run.
  if (vol.ok()) {
    Options low = baseOptions(dest, {site("a")});
    // The path does not exist yet, so the free space has to be found without it, and a refused run
    // must not create it either; the last line of the test checks that.
    low.DestRoot = vol.mnt() + "/backups/not-yet";
    // Zero selects the default minimum. In the message 400 / 1024 = 0.39 is shown as 0.4 GB and
    // 512 / 1024 as 0.5 GB.
    low.MinFreeBytes = 0;
    cases.push_back({low, "备份盘剩余空间不足：可用 0.4 GB，至少需要 0.5 GB"});
  }
  for (auto& c : cases) {
    bool called = false;
    c.opts.OnItemStart = [&](const Item&) { called = true; };
    Result res = backup::Run(core::Context::Background(), src, log, c.opts);
    ASSERT_FALSE(res.status) << c.want;
    EXPECT_EQ(res.status.error().Text(), c.want);
    // A refused run does not count its objects as skipped; all the counters stay at zero.
    EXPECT_EQ(res.Succeeded + res.Failed + res.Skipped, 0);
    EXPECT_FALSE(called);
  }
  // GTEST_SKIP returns from the test, so it has to come after the loop or the cases that need no
  // mount would not run.
  if (!vol.ok()) GTEST_SKIP() << "free-space case needs root to mount a tmpfs";
  EXPECT_FALSE(fs::exists(vol.mnt() + "/backups"));
}

TEST(Run, ParallelismAndOrder) {
  // 0 has to behave as one worker; 5 is more than the three objects can use.
  for (int parallel : {0, 5}) {
    TempDir dest;
    Options o = baseOptions(dest, {site("a"), site("b"), site("c")});
    o.Parallel = parallel;
    std::mutex mu;
    std::condition_variable cv;
    int running = 0, maxRunning = 0;
    std::vector<std::string> order;
    FuncSource src([&](const core::Context&, const Item& item, core::Writer& w) {
      // Held while the counters change; the wait below releases it, which is how the other sources
      // get in.
      std::unique_lock l(mu);
      order.push_back(item.Name);
      maxRunning = std::max(maxRunning, ++running);
      // Wakes the waiting sources to check again. They test maxRunning and not running, because
      // running drops as soon as the first one leaves, while maxRunning stays at 3 for the others.
      // If three never run at once, the wait ends after 20 seconds and the check on maxRunning
      // fails.
      cv.notify_all();
      // With room for all three, each waits until all three run at once.
      if (parallel >= 3) cv.wait_for(l, std::chrono::seconds(20), [&] { return maxRunning == 3; });
      --running;
      l.unlock();
      return writeChunks(w, siteArchive(), 1024);
    });
    RecordingLogger log;
    Result res = backup::Run(core::Context::Background(), src, log, o);
    ASSERT_TRUE(res.status);
    EXPECT_EQ(res.Succeeded, 3);
    if (parallel == 0) {
      EXPECT_EQ(maxRunning, 1);
      // Only one worker guarantees the order of Items; with five the order of starting is left
      // open and not checked.
      EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
    } else {
      EXPECT_EQ(maxRunning, 3);
    }
  }
}

// Objects move on threads of lower priority than the rest of the service.
TEST(Run, ObjectsMoveAtALowerPriority) {
  TempDir dest;
  // On Linux the nice value belongs to a thread, so the thread id is passed to ask about this
  // thread alone.
  const int ours = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  // Outside the nice range of -20 to 19, so a source that never ran cannot match by chance.
  std::atomic<int> seen = -100;
  FuncSource src([&](const core::Context&, const Item&, core::Writer& w) {
    seen = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    return writeChunks(w, siteArchive(), 1024);
  });
  RecordingLogger log;
  ASSERT_TRUE(backup::Run(core::Context::Background(), src, log, baseOptions(dest, {site("a")})).status);
  // Nice values stop at 19: from 0 the worker goes to 10, from 15 it goes to 19 and not 25.
  EXPECT_EQ(seen, std::min(19, ours + 10));
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), ours) << "the caller keeps its priority";
}

TEST(Run, CancellationSkipsWhatIsLeft) {
  // The first of three objects is cancelled mid-stream with one worker; in
  // the second run an object failed before the cancellation.
  for (bool firstFails : {false, true}) {
    TempDir dest;
    Options o = baseOptions(dest, firstFails ? std::vector<Item>{site("fails"), site("a"), site("b")}
                                             : std::vector<Item>{site("a"), site("b"), site("c")});
    std::vector<std::string> done;
    // No mutex here, unlike in the first test: this relies on the single worker.
    o.OnItemDone = [&](const Item& it, const ItemResult& r) { done.push_back(it.Name + " " + r.Status); };
    // A child context, so that cancelling it ends this run without touching the background
    // context.
    auto ctx = core::Context::Background().Child();
    FuncSource src([&](const core::Context& c, const Item& item, core::Writer& w) {
      if (item.Name == "fails") return SourceResult{0, "", core::Fail(core::Error("boom"))};
      (void)w.Write("some bytes");
      // Cancels the caller's context from inside the transfer. The source then reports the error
      // of c, the context the runner handed it, which has to reflect the cancellation.
      ctx.Cancel();
      return SourceResult{10, "", core::Fail(c.ErrOrCanceled())};
    });
    RecordingLogger log;
    Result res = backup::Run(ctx, src, log, o);
    ASSERT_FALSE(res.status);
    // Cancellation decides the run's error even when another object failed before it.
    EXPECT_TRUE(res.status.error().Is(core::ErrCanceled)) << res.status.error().Text();
    if (firstFails) {
      // OnItemDone comes only for objects that were handed out. "b" never was, so it gets no
      // callback but still counts: Skipped is 2 for "a" and "b".
      EXPECT_EQ(done, (std::vector<std::string>{"fails failed", "a skipped"}));
      EXPECT_EQ(res.Failed, 1);
      EXPECT_EQ(res.Skipped, 2);
    } else {
      EXPECT_EQ(done, (std::vector<std::string>{"a skipped"}));
      // "a" was cut off midway and "b" and "c" never started; all three count as skipped and none
      // as failed.
      EXPECT_EQ(res.Skipped, 3);
    }
    EXPECT_TRUE(filesIn(dest.path()).empty());
  }
}

TEST(Run, TransferSlots) {
  TempDir dest;
  Options o = baseOptions(dest, {site("a"), site("b"), site("c")});
  int acquired = 0, released = 0;
  // Calls 1 and 3 return true and call 2 false, so "b" gets no slot. It is skipped, and the run
  // goes on to "c" and still succeeds.
  o.Acquire = [&](const core::Context&) { return ++acquired != 2; };  // no slot for the second
  o.Release = [&] { ++released; };
  int started = 0;
  o.OnItemStart = [&](const Item&) { ++started; };
  FuncSource src([](const core::Context&, const Item&, core::Writer& w) { return writeChunks(w, "x", 1); });
  RecordingLogger log;
  Result res = backup::Run(core::Context::Background(), src, log, o);
  ASSERT_TRUE(res.status);
  EXPECT_EQ(res.Succeeded, 2);
  EXPECT_EQ(res.Skipped, 1);
  // OnItemStart comes only after a slot was granted.
  EXPECT_EQ(started, 2);
  // Release pairs with granted slots only; releasing for "b" as well would give back a slot that
  // was never taken.
  EXPECT_EQ(released, 2);
}

TEST(Run, RetentionAfterEachArchive) {
  TempDir dest;
  Options o = baseOptions(dest, {site("a")});
  o.KeepCount = 2;
  RecordingLogger log;
  for (int i = 1; i <= 3; ++i) {
    FuncSource src([i](const core::Context&, const Item&, core::Writer& w) {
      // The names are set by hand because generated ones carry a timestamp in whole seconds, and
      // three quick runs could share one.
      return writeChunks(w, "data", 4, "a_" + std::to_string(i) + ".tar.gz");
    });
    ASSERT_TRUE(backup::Run(core::Context::Background(), src, log, o).status);
  }
  // The third run brings the folder to three archives, one above KeepCount, and a_1 goes.
  EXPECT_EQ(filesIn(dest / "srv/job/site/a"), (std::vector<std::string>{"a_2.tar.gz", "a_3.tar.gz"}));
  EXPECT_TRUE(log.has("info 已清理 1 份过期备份"));
}

TEST(Run, ObjectFolderStaysInsideDestRoot) {
  TempDir dest;
  // Folder names from Slug and sanitize never climb out, whatever the names.
  const std::vector<std::string> nasty = {"-..", "*..", "/..", "-.", "..", "../..", " .. ", "\\..", "a/../.."};
  // Nine names in each of three places give 729 combinations. Only the folder is computed for
  // them; nothing is run.
  for (const auto& server : nasty) {
    for (const auto& job : nasty) {
      Options o = baseOptions(dest, {});
      o.ServerSlug = Slug(server);
      o.JobSlug = Slug(job);
      for (const auto& name : nasty) {
        auto folder = objectFolder(o, site(name));
        ASSERT_TRUE(folder) << server << " " << job << " " << name << ": " << folder.error().Text();
        // The slash after the root matters: without it a sibling folder whose name merely begins
        // like the root would pass.
        EXPECT_TRUE(folder->starts_with(dest.str() + "/")) << *folder;
        // The prefix alone is not enough, since root + "/../x" also begins with root + "/".
        EXPECT_EQ(folder->find("/.."), std::string::npos) << *folder;
      }
    }
  }

  // Should a folder name that climbs out reach Run anyway, the object fails
  // before anything is written or pruned in the foreign folder.
  const fs::path foreign = dest / "x/site/a";
  fs::create_directories(foreign);
  WriteFile(foreign / "precious.txt", "keep me");
  Options o = baseOptions(dest, {site("a")});
  o.DestRoot = (dest / "backups").string();
  // Set directly, without Slug. The object folder backups/../x/site/a then resolves to x/site/a,
  // the foreign folder created above.
  o.ServerSlug = "..";
  o.JobSlug = "x";
  // Turns retention on, so that pruning would have a chance to reach the foreign folder.
  o.KeepCount = 1;
  FuncSource src(
      [](const core::Context&, const Item&, core::Writer& w) { return writeChunks(w, "data", 4, "a.tar.gz"); });
  RecordingLogger log;
  Result res = backup::Run(core::Context::Background(), src, log, o);
  ASSERT_FALSE(res.status);
  // The message names the folder in resolved form, without the "..".
  EXPECT_EQ(res.Failures, std::vector<std::string>{"site a: 备份目录不合法：对象目录 " + foreign.string() +
                                                   " 不在备份目录 " + o.DestRoot + " 之内"});
  EXPECT_EQ(filesIn(dest.path()), std::vector<std::string>{"x/site/a/precious.txt"});
}

// Long object names: the archive name is shortened in its name part, so
// every run keeps its own archive and retention counts them.
TEST(Run, LongNamesKeepDistinctArchives) {
  const std::string ascii(120, 'a');
  std::string chinese;
  // The character takes 3 bytes in UTF-8, so the name has 80 characters but 240 bytes.
  for (int i = 0; i < 80; ++i) chinese += "站";
  struct Case {
    std::string object;
    std::function<std::string(std::int64_t)> sourceName;
    std::string folder;  // sanitize of the object's name
    std::string kept;    // the name part that survives
  };
  // Archive names are cut to 100 characters, not bytes: 77 for the name, 1 for "_", 15 for the
  // timestamp and 7 for ".tar.gz". In Chinese the 77 characters take 231 bytes, 254 with the rest,
  // just within the 255 a file name may have. The folder has no suffix, so 120 letters become 100
  // and the 80 Chinese characters stay whole.
  std::vector<Case> cases = {
      // The default naming: safeName keeps ASCII names as they are.
      {ascii, [&](std::int64_t t) { return archiveName(ascii, "site", "", t); }, std::string(100, 'a'),
       std::string(77, 'a')},
      // A panel's own archive name (the panel keeps the object's name).
      {chinese, [&](std::int64_t t) { return chinese + "_" + archiveTimestamp(t) + ".tar.gz"; }, chinese,
       chinese.substr(0, 77 * 3)},
  };
  const std::int64_t t0 = 1706716799;
  for (const auto& c : cases) {
    TempDir dest;
    Options o = baseOptions(dest, {site(c.object)});
    o.Verify = true;
    o.KeepCount = 2;
    RecordingLogger log;
    // Three runs one second apart, whose source names differ only in the timestamp near the end.
    // Cutting the end off would give all three the same name, and each run would replace the
    // archive before it.
    for (std::int64_t t = t0; t < t0 + 3; ++t) {
      FuncSource src([&](const core::Context&, const Item&, core::Writer& w) {
        return writeChunks(w, siteArchive(), 512, c.sourceName(t));
      });
      Result res = backup::Run(core::Context::Background(), src, log, o);
      // The list is checked first because indexing an empty Failures would be undefined.
      ASSERT_EQ(res.Succeeded, 1) << (res.Failures.empty() ? "" : res.Failures[0]);
    }
    const fs::path folder = dest / "srv/job/site" / c.folder;
    std::vector<std::string> want;
    // With KeepCount 2 the archive of t0 is pruned and the two later ones remain.
    for (std::int64_t t : {t0 + 1, t0 + 2}) want.push_back(c.kept + "_" + archiveTimestamp(t) + ".tar.gz");
    EXPECT_EQ(filesIn(folder), want) << c.folder;
    for (const auto& name : want) {
      EXPECT_LE(name.size(), 255u);
      // Shows that the shortened name still ends in a suffix verification can work with.
      EXPECT_TRUE(verifyArchive((folder / name).string(), "site")) << name;
    }
    EXPECT_TRUE(log.has("info 已清理 1 份过期备份")) << c.folder;
  }
}

TEST(Run, FileSystemFaults) {
  TempDir dest;
  WriteFile(dest / "file", "x");
  fs::create_directories(dest / "srv/job/site/b/b.tar.gz");  // the final name is taken by a folder
  Options o = baseOptions(dest, {site("a"), site("b")});
  o.ServerSlug = "file";  // a file where the server folder should be
  FuncSource src([](const core::Context&, const Item& item, core::Writer& w) {
    return writeChunks(w, "data", 4, item.Name + ".tar.gz");
  });
  RecordingLogger log;
  Result res = backup::Run(core::Context::Background(), src, log, o);
  ASSERT_EQ(res.Failures.size(), 2u);
  // Both objects need a folder below "file", so both fail, each with its own message.
  EXPECT_EQ(res.Failures[0], "site a: 创建目录失败: mkdir " + dest.str() + "/file: not a directory");

  o.ServerSlug = "srv";
  res = backup::Run(core::Context::Background(), src, log, o);
  // Only "b" fails now: its data is written, but a file cannot be renamed over a directory. "a" is
  // stored normally.
  ASSERT_EQ(res.Failures.size(), 1u);
  const std::string folder = dest.str() + "/srv/job/site/b";
  EXPECT_TRUE(std::regex_match(
      res.Failures[0], std::regex("site b: 保存备份失败: rename " + folder + "/\\.partial-\\d+\\.tmp " + folder +
                                  "/b\\.tar\\.gz: is a directory")))
      << res.Failures[0];
  // filesIn leaves out directories, so the b.tar.gz folder does not show and an empty list means
  // the temporary file was removed.
  EXPECT_EQ(filesIn(folder), std::vector<std::string>{});

  // A full volume: the big object fails and frees its space, the small one
  // after it is stored.
  testing::Tmpfs vol("2m");
  if (!vol.ok()) GTEST_SKIP() << "needs root to mount a tmpfs";
  Options full = baseOptions(dest, {site("big"), site("small")});
  // This works only because baseOptions asks for a single free byte; the default minimum would
  // refuse a 2 MiB volume before any object started.
  full.DestRoot = vol.mnt();
  FuncSource filler([](const core::Context&, const Item& item, core::Writer& w) {
    // "big" is 3 MiB in pieces of 64 KiB, so a write fails partway on the 2 MiB volume. "small" is
    // 1000 bytes and fits once that space is free again.
    return writeChunks(w, std::string(item.Name == "big" ? 3 << 20 : 1000, 'z'), 64 << 10);
  });
  res = backup::Run(core::Context::Background(), filler, log, full);
  EXPECT_EQ(res.Succeeded, 1);
  ASSERT_EQ(res.Failures.size(), 1u);
  EXPECT_TRUE(res.Failures[0].starts_with("site big: write " + vol.mnt() + "/srv/job/site/big/.partial-"));
  EXPECT_TRUE(res.Failures[0].ends_with(".tmp: no space left on device")) << res.Failures[0];
  EXPECT_TRUE(filesIn(fs::path(vol.mnt()) / "srv/job/site/big").empty());
  EXPECT_EQ(filesIn(fs::path(vol.mnt()) / "srv/job/site/small").size(), 1u);
}

// A fault at each step of a transfer (the log is called at every step):
// before the rename nothing is left; after it the archive stays complete.
TEST(Run, FaultAtEveryStepCleansUp) {
  // Throws on the n-th log line and on no other, so the runner can still log the failure itself
  // afterwards. The line that throws is not recorded.
  class FailingLogger : public RecordingLogger {
   public:
    explicit FailingLogger(int n) : n_(n) {}

   protected:
    void add(std::string line) override {
      if (++calls_ == n_) throw std::runtime_error("log " + std::to_string(n_));
      RecordingLogger::add(std::move(line));
    }

   private:
    const int n_;
    int calls_ = 0;
  };
  // Each round moves the fault one log line further, in a fresh folder, until n is past the last
  // line and the transfer succeeds.
  for (int n = 1;; ++n) {
    TempDir dest;
    Options o = baseOptions(dest, {site("a")});
    o.Verify = true;
    o.KeepCount = 1;
    fs::create_directories(dest / "srv/job/site/a");
    WriteFile(dest / "srv/job/site/a/old.tar.gz", "old");  // so that retention logs too
    std::vector<ItemResult> results;
    o.OnItemDone = [&](const Item&, const ItemResult& r) { results.push_back(r); };
    FuncSource src(
        [](const core::Context&, const Item&, core::Writer& w) { return writeChunks(w, siteArchive(), 99); });
    FailingLogger log(n);
    Result res = backup::Run(core::Context::Background(), src, log, o);
    // The callback has to come exactly once, even when the fault strikes before the transfer
    // begins.
    ASSERT_EQ(results.size(), 1u);
    auto files = filesIn(dest / "srv/job/site/a");
    for (const auto& f : files) EXPECT_FALSE(f.starts_with(".partial-")) << n;
    if (results[0].Status == "ok") {
      // On success retention has removed old.tar.gz, which leaves the new archive alone.
      EXPECT_EQ(files.size(), 1u);
      break;
    }
    EXPECT_EQ(results[0].Err, "内部错误: log " + std::to_string(n));
    // Faults up to "开始备份", "校验通过" leave only the old archive; the one
    // in the "完成" line comes after the rename: the new archive is kept.
    if (files.size() == 2u || (files.size() == 1u && files[0] != "old.tar.gz")) {
      // Two files mean the fault came before retention removed the old archive, one new file that
      // it came after. In both cases the new archive has to be complete.
      for (const auto& f : files) {
        if (f != "old.tar.gz") {
          EXPECT_EQ(ReadFile(dest / "srv/job/site/a" / f), siteArchive()) << n;
        }
      }
    } else {
      EXPECT_EQ(files, std::vector<std::string>{"old.tar.gz"}) << n;
    }
    // The loop has no other upper bound; this stops it if the transfer never succeeds.
    ASSERT_LT(n, 10) << "the transfer logs only a few lines";
  }
}

}  // namespace
}  // namespace pelora::backup
