// The event broker: bounded, non-blocking queues, one per subscriber.

#include "engine/events.h"

namespace pelora::engine {

// Fans each published event out to the subscribers' own bounded queues. Publish encodes the data
// once and PublishEncoded offers the same shared text to each queue under the broker's lock, while
// readers drain a queue with TryPop or PopFor under that queue's lock. The broker holds raw
// pointers, so a subscription takes itself out before it dies, and the broker must outlive its
// subscriptions.
core::OrderedJson RunEvent::ToJson() const {
  core::OrderedJson j;
  j["runId"] = RunID;
  j["jobId"] = JobID;
  if (!Status.empty()) j["status"] = Status;
  return j;
}

Subscription::~Subscription() { Unsubscribe(); }

void Subscription::Unsubscribe() {
  {
    std::lock_guard lock(mu_);
    if (unsubscribed_) return;
    unsubscribed_ = true;
  }
  // Called after mu_ is released: Publish takes the broker's lock and then mu_, so nesting them
  // the other way round here could deadlock.
  broker_->remove(this);
}

void Subscription::offer(const Event& e) {
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= kSubscriberQueue) return;  // full: this reader misses the event
    queue_.push_back(e);
  }
  cv_.notify_one();
  if (wake_) wake_();
}

std::optional<Event> Subscription::TryPop() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  Event e = std::move(queue_.front());
  queue_.pop_front();
  return e;
}

std::optional<Event> Subscription::PopFor(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // The predicate absorbs spurious wakeups and ends the wait at once when an event is already
  // queued.
  if (!cv_.wait_for(lock, d, [&] { return !queue_.empty(); })) return std::nullopt;
  Event e = std::move(queue_.front());
  queue_.pop_front();
  return e;
}

Broker::~Broker() = default;

std::shared_ptr<Subscription> Broker::Subscribe(std::function<void()> wake) {
  std::shared_ptr<Subscription> s(new Subscription(this, std::move(wake)));
  // Declared after s, so if the insert throws, the lock is released before s's destructor takes it
  // again in remove.
  std::lock_guard lock(mu_);
  subs_.insert(s.get());
  return s;
}

void Broker::remove(Subscription* s) {
  std::lock_guard lock(mu_);
  subs_.erase(s);
}

std::size_t Broker::SubscriberCount() {
  std::lock_guard lock(mu_);
  return subs_.size();
}

void Broker::Publish(std::string type) { PublishEncoded(std::move(type), nullptr); }

void Broker::Publish(std::string type, const core::OrderedJson& data) {
  PublishEncoded(std::move(type), std::make_shared<const std::string>(core::DumpJson(data)));
}

void Broker::PublishEncoded(std::string type, std::shared_ptr<const std::string> data) {
  const Event e{std::move(type), std::move(data)};
  // Offers under the lock so a subscriber that is being removed is never
  // touched after Unsubscribe returned; an offer never waits.
  std::lock_guard lock(mu_);
  for (Subscription* s : subs_) s->offer(e);
}

}  // namespace pelora::engine
