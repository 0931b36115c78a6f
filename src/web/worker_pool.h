// The bounded set of threads that run the handlers which may block (SQLite
// writes, a connection test, a verify, a directory walk), so the I/O threads
// never wait. Threads start on demand, up to `max`, and stay until Stop; a
// task beyond that waits its turn in a queue.
//
// Submit and Stop are safe from any thread, but Stop must not be called from
// a task of the pool itself (it joins the threads).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace pelora::web {

class WorkerPool {
 public:
  explicit WorkerPool(int max);
  ~WorkerPool();  // Stop
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the task; dropped (destroyed without running) after Stop.
  void Submit(std::function<void()> task);

  // Drops the tasks that have not started, lets the running ones finish and
  // joins every thread. Only the first call does anything.
  void Stop();

 private:
  void loop();

  const std::size_t max_;  // immutable

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopped_ = false;
};

}  // namespace pelora::web
