// Cancellation and deadlines for blocking work.

#include "core/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace pelora::core {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  bool done = false;
  bool deadline_hit = false;
  std::map<std::uint64_t, Callback> callbacks;
  std::uint64_t next_id = 1;
  std::vector<std::weak_ptr<State>> children;
  // The thread running callbacks, so RemoveCallback from inside a callback
  // does not wait for itself.
  std::thread::id firing_thread;
  bool firing = false;

  std::optional<Clock::time_point> deadline;  // immutable after creation
  std::shared_ptr<State> parent;              // keeps the chain alive; immutable

  void Finish(bool by_deadline);
};

namespace {

// One timer thread serves every deadline in the process; it holds weak
// references so a forgotten context does not linger.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static auto* timer = new DeadlineTimer();  // never destroyed: outlives static contexts
    return *timer;
  }

  void Add(Context::Clock::time_point when, std::weak_ptr<Context::State> s) {
    {
      std::lock_guard lock(mu_);
      entries_.emplace(when, std::move(s));
      if (!started_) {
        started_ = true;
        std::thread([this] { Loop(); }).detach();
      }
    }
    cv_.notify_one();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = entries_.begin();
      if (Context::Clock::now() < it->first) {
        cv_.wait_until(lock, it->first);
        continue;
      }
      auto state = it->second.lock();
      entries_.erase(it);
      if (state) {
        lock.unlock();
        state->Finish(true);
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::State>> entries_;
  bool started_ = false;
};

}  // namespace

void Context::State::Finish(bool by_deadline) {
  std::map<std::uint64_t, Callback> cbs;
  std::vector<std::weak_ptr<State>> kids;
  {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    deadline_hit = by_deadline;
    firing = true;
    firing_thread = std::this_thread::get_id();
    cbs.swap(callbacks);
    kids.swap(children);
  }
  cv.notify_all();
  for (auto& [id, cb] : cbs) cb();
  {
    std::lock_guard lock(mu);
    firing = false;
  }
  cv.notify_all();
  for (auto& weak : kids) {
    if (auto kid = weak.lock()) kid->Finish(by_deadline);
  }
}

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::Child() const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  s->deadline = state_->deadline;
  bool parent_done = false;
  bool parent_deadline = false;
  {
    std::lock_guard lock(state_->mu);
    parent_done = state_->done;
    parent_deadline = state_->deadline_hit;
    if (!parent_done) {
      // Drop children that are gone so a long-lived parent does not grow.
      auto& kids = state_->children;
      if (kids.size() >= 64) std::erase_if(kids, [](const auto& w) { return w.expired(); });
      kids.push_back(s);
    }
  }
  if (parent_done) s->Finish(parent_deadline);
  return Context(s);
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = Child();
  if (!c.state_->deadline || deadline < *c.state_->deadline) {
    c.state_->deadline = deadline;
    if (deadline <= Clock::now()) {
      c.state_->Finish(true);
    } else {
      DeadlineTimer::Get().Add(deadline, c.state_);
    }
  }
  return c;
}

Context Context::WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }

void Context::Cancel() const { state_->Finish(false); }

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(state_->mu);
  if (!state_->done) return std::nullopt;
  return state_->deadline_hit ? ErrDeadlineExceeded : ErrCanceled;
}

Error Context::ErrOrCanceled() const {
  auto e = Err();
  return e ? *e : ErrCanceled;
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

bool Context::WaitFor(Clock::duration d) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return state_->done; });
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

std::uint64_t Context::OnCancel(Callback cb) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->done) {
      auto id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(cb));
      return id;
    }
  }
  cb();
  return 0;
}

void Context::RemoveCallback(std::uint64_t id) const {
  std::unique_lock lock(state_->mu);
  state_->callbacks.erase(id);
  // A callback may be running right now on the cancelling thread: wait for it
  // so the caller can free what the callback touches.
  if (state_->firing && state_->firing_thread != std::this_thread::get_id()) {
    state_->cv.wait(lock, [&] { return !state_->firing; });
  }
}

}  // namespace pelora::core
