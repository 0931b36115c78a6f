// Times one live-progress broadcast: a snapshot of 8 live runs of 100
// objects each (all transferring), encoded once and offered to a few
// subscribers, while progress callbacks keep arriving from other threads.
// Prints the median and p99 in microseconds and last the line
// progress_broadcast_ms=X (the p99). Target: X < 1.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "engine/events.h"
#include "engine/live.h"

using namespace pelora;

int main() {
  engine::LiveTable live;
  engine::Broker broker;
  std::vector<std::shared_ptr<engine::Subscription>> subs;
  for (int i = 0; i < 4; ++i) subs.push_back(broker.Subscribe());

  std::vector<std::vector<backup::Item>> runs(8);
  for (int r = 0; r < 8; ++r) {
    for (int i = 0; i < 100; ++i) {
      backup::Item it;
      it.Kind = i % 3 == 0 ? "database" : "site";
      it.Name = "object-" + std::to_string(r) + "-" + std::to_string(i);
      it.Index = i;
      runs[r].push_back(it);
    }
    live.Add(r + 1, r + 1, "job " + std::to_string(r), runs[r]);
    for (const auto& it : runs[r]) live.ItemStarted(r + 1, it);
  }

  // Writers: the callbacks of transfers in flight, about 20,000 a second in
  // all (one per 32 KiB write at some 600 MB/s).
  std::atomic<bool> stop{false};
  std::vector<std::jthread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      std::size_t i = 0;
      while (!stop) {
        const auto& items = runs[(i + w) % 8];
        live.ItemProgress(static_cast<std::int64_t>((i + w) % 8 + 1), items[i % 100], 32768);
        ++i;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
  }

  std::vector<double> us;
  for (int rep = 0; rep < 2000; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    auto data = std::make_shared<const std::string>(live.SnapshotJSON());
    broker.PublishEncoded("progress", std::move(data));
    const auto t1 = std::chrono::steady_clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    for (auto& s : subs) {
      while (s->TryPop()) {
      }
    }
  }
  stop = true;
  writers.clear();
  std::sort(us.begin(), us.end());
  const double median = us[us.size() / 2], p99 = us[us.size() * 99 / 100];
  std::printf("snapshot+encode+publish of 8 runs x 100 objects: median %.1f us, p99 %.1f us\n", median, p99);
  std::printf("progress_broadcast_ms=%.3f\n", p99 / 1000.0);
  return 0;
}
