// Housekeeping: stale transfer files, old history, idle connections, live
// progress for the browser and files dropped into the data directory.
//
// Every loop runs on an engine-owned thread and ends with the root context.
// No loop stops on an error: failures are logged and the next tick tries
// again.

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <functional>

#include "core/log.h"
#include "engine/engine.h"

namespace pelora::engine {

namespace {

using namespace std::chrono_literals;

constexpr auto kDroppedFilesPeriod = 3s;
constexpr auto kProgressPeriod = 1s;
constexpr auto kIdleSweepPeriod = 5min;
constexpr auto kIdleLimit = 10min;
constexpr auto kHistoryPeriod = 1h;

// The local date and time `days` calendar days before `now`, as the store's
// Unix seconds. mktime normalises the day of the month across months and
// years and chooses the zone offset that holds on the resulting date.
std::int64_t daysBefore(std::int64_t now, int days) {
  const std::time_t t = now;
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_mday -= days;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

}  // namespace

void Engine::StartMaintenance() {
  cleanupStalePartials();
  pruneHistory();

  // Ticks keep their period from the start; a tick whose work overran the
  // next one is skipped rather than queued (the work of a tick is short).
  auto every = [this](std::chrono::steady_clock::duration period, std::function<void()> tick) {
    spawn([this, period, tick = std::move(tick)] {
      auto next = std::chrono::steady_clock::now() + period;
      while (!ctx_.WaitFor(next - std::chrono::steady_clock::now())) {
        tick();
        const auto now = std::chrono::steady_clock::now();
        do next += period;
        while (next <= now);
      }
    });
  };

  every(kDroppedFilesPeriod, [this] { applyDroppedFiles(); });
  every(kProgressPeriod, [this] {
    if (!hasLive()) return;
    // A run may end between the two calls: an empty list is not news.
    std::string data = live_.SnapshotJSON();
    if (data == "[]") return;
    broker_.PublishEncoded("progress", std::make_shared<const std::string>(std::move(data)));
  });
  every(kIdleSweepPeriod, [this] {
    if (int closed = pool_.CloseIdle(kIdleLimit); closed > 0) core::Logf("已关闭 {} 个空闲的 SSH 连接", closed);
  });
  every(kHistoryPeriod, [this] { pruneHistory(); });
}

void Engine::cleanupStalePartials() {
  if (int removed = backup::CleanupPartial(DestRoot(), std::chrono::nanoseconds(0)); removed > 0) {
    core::Logf("已清理 {} 个未完成的传输文件", removed);
  }
}

void Engine::pruneHistory() {
  forgetGoneListings();
  const int days = Settings().HistoryDays;
  if (days <= 0) return;  // history is kept for ever
  auto pruned = db_->PruneRuns(daysBefore(now(), days));
  if (!pruned) {
    core::Logf("清理运行历史失败: {}", pruned.error());
    return;
  }
  if (*pruned > 0) core::Logf("已清理 {} 条超过 {} 天的运行记录", *pruned, days);
}

void Engine::forgetGoneListings() {
  auto paths = db_->ArchiveListingPaths();
  if (!paths) {
    core::Logf("读取备份包清单失败: {}", paths.error());
    return;
  }
  std::vector<std::string> gone;
  for (auto& p : *paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 && errno == ENOENT) gone.push_back(std::move(p));
  }
  if (auto st = db_->DropArchiveListings(gone); !st) core::Logf("清理备份包清单失败: {}", st.error());
}

void Engine::applyDroppedFiles() {
  if (auto reset = auth_->ConsumeResetFile(dropDir_); !reset) {
    core::Logf("应用中心密码重置失败: {}", reset.error());
  } else if (*reset) {
    core::LogLine("已应用来自应用中心的新访问密码，所有登录会话已失效");
  }
  if (auto applied = ConsumeSettingsOverride(dropDir_); !applied) {
    core::Logf("应用中心设置更新失败: {}", applied.error());
  } else if (*applied) {
    core::LogLine("已应用来自应用中心的备份设置");
  }
}

}  // namespace pelora::engine
