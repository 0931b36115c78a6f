// The bounded pool of threads for handlers that may block.

#include "web/worker_pool.h"

#include <algorithm>
#include <utility>

namespace pelora::web {

WorkerPool::WorkerPool(int max) : max_(static_cast<std::size_t>(std::max(1, max))) {}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Submit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (stopped_) return;
  queue_.push_back(std::move(task));
  if (idle_ < queue_.size() && threads_.size() < max_) {
    threads_.emplace_back([this] { loop(); });
  } else {
    cv_.notify_one();
  }
}

void WorkerPool::Stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    dropped.swap(queue_);
  }
  cv_.notify_all();
  // Outside the lock: a dropped task may own a session whose destructor
  // takes locks of its own.
  dropped.clear();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

void WorkerPool::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (queue_.empty() && !stopped_) {
      ++idle_;
      cv_.wait(lock);
      --idle_;
    }
    if (stopped_) return;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // released before the lock is taken again
    lock.lock();
  }
}

}  // namespace pelora::web
