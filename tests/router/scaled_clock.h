// A clock whose pauses really wait, but a fraction of the time asked for:
// for tests against real processes that need a moment (a kernel starting up)
// while the code under test counts its tries in whole seconds. Records every
// pause it was asked for.
#pragma once

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "router/internal/platform/clock.h"

namespace vexa::router::testing {

class ScaledClock : public platform::Clock {
 public:
  explicit ScaledClock(int divisor) : divisor_(divisor) {}
  WallTime Now() override { return std::chrono::system_clock::now(); }
  bool Sleep(const platform::Context& ctx, std::chrono::milliseconds d) override {
    {
      std::lock_guard lock(mu_);
      sleeps_.push_back(d);
    }
    std::this_thread::sleep_for(d / divisor_);
    return !ctx.Done();
  }
  std::vector<std::chrono::milliseconds> sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  const int divisor_;
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

// A clock whose time runs `divisor` times slower than the wall clock from its
// creation on, while its pauses really wait as long as asked: a bounded wait of
// the code under test gets `divisor` times as long for a real process (a job
// the code started) to finish under load.
class SlowedClock : public platform::Clock {
 public:
  explicit SlowedClock(int divisor) : divisor_(divisor) {}
  WallTime Now() override { return start_ + (std::chrono::system_clock::now() - start_) / divisor_; }
  bool Sleep(const platform::Context& ctx, std::chrono::milliseconds d) override {
    std::this_thread::sleep_for(d);
    return !ctx.Done();
  }

 private:
  const int divisor_;
  const WallTime start_ = std::chrono::system_clock::now();
};

}  // namespace vexa::router::testing
