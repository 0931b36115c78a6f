// The event broker: how runs, settings and records announce themselves to the
// browser's live stream.
//
// A publisher never waits: every subscriber has a queue of 32 events, and an
// event offered to a full queue is dropped for that subscriber alone. A slow
// or stalled reader loses events, never holds up a run or another reader.
// All methods are safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/json.h"

namespace pelora::engine {

// One broker message. The data is encoded once when published and shared by
// every subscriber; null when the event carries no data.
struct Event {
  std::string Type;
  std::shared_ptr<const std::string> Data;  // JSON text, or null
};

// Data of "run.started" and "run.finished".
struct RunEvent {
  std::int64_t RunID = 0;
  std::int64_t JobID = 0;
  std::string Status;  // left out of the JSON when empty

  core::OrderedJson ToJson() const;  // {"runId","jobId","status"?}
};

inline constexpr std::size_t kSubscriberQueue = 32;

class Broker;

// One subscriber's queue. Made by Broker::Subscribe; the queue stays usable
// after Unsubscribe (it simply receives nothing more).
class Subscription {
 public:
  // The next event without waiting, or nullopt when the queue is empty.
  std::optional<Event> TryPop();
  // Waits up to `d` for an event.
  std::optional<Event> PopFor(std::chrono::milliseconds d);
  // Removes the queue from the broker; only the first call does anything.
  // Also done when the last reference to the subscription goes.
  void Unsubscribe();

  ~Subscription();

 private:
  friend class Broker;
  Subscription(Broker* broker, std::function<void()> wake) : broker_(broker), wake_(std::move(wake)) {}
  // Called by the broker under its own lock: never waits.
  void offer(const Event& e);

  Broker* const broker_;
  const std::function<void()> wake_;  // run after an event was queued; may be empty

  std::mutex mu_;  // guards queue_ and unsubscribed_
  std::condition_variable cv_;
  std::deque<Event> queue_;
  bool unsubscribed_ = false;
};

class Broker {
 public:
  Broker() = default;
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // A new queue of 32 events. `wake`, when given, is called (on the
  // publisher's thread, with no lock of the queue held) after an event was
  // queued: an asynchronous reader uses it to schedule a read. It must not
  // block and must not call back into the broker.
  std::shared_ptr<Subscription> Subscribe(std::function<void()> wake = {});

  // Offers the event to every subscriber without waiting.
  void Publish(std::string type);
  void Publish(std::string type, const core::OrderedJson& data);
  void PublishEncoded(std::string type, std::shared_ptr<const std::string> data);

  std::size_t SubscriberCount();

 private:
  friend class Subscription;
  void remove(Subscription* s);

  std::mutex mu_;                 // guards subs_
  std::set<Subscription*> subs_;  // live subscriptions; each removes itself
};

}  // namespace pelora::engine
