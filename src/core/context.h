// Cancellation and deadlines for blocking work.
//
// A Context is a cheap shared handle. Cancelling it (or reaching its deadline)
// cancels every child made from it, wakes every waiter and runs the callbacks
// registered with OnCancel exactly once. Cancelling a child never touches its
// parent. All methods are safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.h"

namespace pelora::core {

inline const Error ErrCanceled = Error::Sentinel("context canceled");
inline const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using Callback = std::function<void()>;

  // A fresh root context: never ends unless cancelled.
  static Context Background();

  // Children: end when the parent ends, or on their own cancel or deadline.
  Context Child() const;
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const;

  // Ends this context (and its children) with ErrCanceled. Idempotent.
  void Cancel() const;

  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; nullopt before.
  std::optional<Error> Err() const;
  // Err(), or ErrCanceled when called before the end (for "return the
  // context's error" paths that raced the end).
  Error ErrOrCanceled() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until done or until `d` passed; returns Done().
  bool WaitFor(Clock::duration d) const;
  void Wait() const;

  // Runs `cb` once when the context ends (at once, on this thread, if it has
  // already ended). The callback runs on the cancelling thread without any
  // lock of the context held; keep it short. Returns a handle for Remove.
  std::uint64_t OnCancel(Callback cb) const;
  // Unregisters a callback; after it returns the callback is not running and
  // will not run.
  void RemoveCallback(std::uint64_t id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Registers a callback for the lifetime of a scope.
class CancelGuard {
 public:
  CancelGuard(const Context& ctx, Context::Callback cb) : ctx_(ctx), id_(ctx.OnCancel(std::move(cb))) {}
  ~CancelGuard() { ctx_.RemoveCallback(id_); }
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;

 private:
  Context ctx_;
  std::uint64_t id_;
};

}  // namespace pelora::core
