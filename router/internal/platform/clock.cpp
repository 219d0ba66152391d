/*
 * Provides the real clock and the manual one. The real Sleep waits on a condition variable that a
 * cancel hook wakes; the manual one only moves its own time.
 */
#include "router/internal/platform/clock.h"

#include <condition_variable>

namespace vexa::router::platform {

namespace {

class RealClock : public Clock {
 public:
  WallTime Now() override { return std::chrono::system_clock::now(); }

  bool Sleep(const Context& ctx, std::chrono::milliseconds d) override {
    if (ctx.Done()) return false;
    auto until = std::chrono::steady_clock::now() + d;
    // No hook fires for a deadline, so the wait is cut short: a 500 ms pause with 200 ms left ends
    // after 200 and returns false.
    if (auto deadline = ctx.Deadline(); deadline && *deadline < until) until = *deadline;
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
    // Registered before `mu` is locked, because on an already cancelled context it runs right here
    // and locks `mu` itself.
    auto hook = ctx.OnCancel([&] {
      std::lock_guard lock(mu);
      woken = true;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait_until(lock, until, [&] { return woken; });
    // Resetting the hook waits for a running callback, which needs `mu`.
    lock.unlock();
    hook.reset();
    return !ctx.Done();
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

Clock::WallTime ManualClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

bool ManualClock::Sleep(const Context& ctx, std::chrono::milliseconds d) {
  if (ctx.Done()) return false;
  std::lock_guard lock(mu_);
  sleeps_.push_back(d);
  now_ += d;
  return true;
}

void ManualClock::Advance(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  now_ += d;
}

std::vector<std::chrono::milliseconds> ManualClock::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

}  // namespace vexa::router::platform
