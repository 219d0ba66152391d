// Context: the cancellation and deadline that travel with one operation.
//
// Every operation that waits, runs a program or talks to a peer takes a
// Context. The daemon hands each request its own (cancelled when the client
// hangs up); the command line uses Background(). A Context is a cheap value:
// copies share one state.
//
// Cancellation is pushed to waiters through OnCancel hooks. A deadline is not
// pushed: code that waits bounds its own wait with Deadline() and then asks
// Done()/Err(), which keeps the type free of timer threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "router/internal/platform/result.h"

namespace vexa::router::platform {

struct ContextState;

class Context {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Hook = std::stop_callback<std::function<void()>>;

  // Never cancelled, no deadline.
  static Context Background();

  bool Done() const;
  // "context canceled" (ECANCELED) or "context deadline exceeded" (ETIMEDOUT);
  // nothing while the context is live.
  std::optional<Error> Err() const;
  std::optional<TimePoint> Deadline() const;

  // Runs `fn` once when the context is cancelled, on the cancelling thread, or
  // at once on this thread when it already is. Destroying the hook unregisters
  // it and waits for a run in progress on another thread.
  [[nodiscard]] std::unique_ptr<Hook> OnCancel(std::function<void()> fn) const;

 private:
  friend class CancelSource;
  friend Context WithDeadline(const Context&, TimePoint);
  explicit Context(std::shared_ptr<ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<ContextState> s_;
};

// Owns the right to cancel a child of `parent`; the child also ends when the
// parent is cancelled.
class CancelSource {
 public:
  explicit CancelSource(const Context& parent = Context::Background());
  Context context() const { return Context(s_); }
  void Cancel();

 private:
  std::shared_ptr<ContextState> s_;
};

// A child of `parent` that is done at `deadline` (or at the parent's earlier one).
Context WithDeadline(const Context& parent, Context::TimePoint deadline);
Context WithTimeout(const Context& parent, std::chrono::steady_clock::duration timeout);

}  // namespace vexa::router::platform
