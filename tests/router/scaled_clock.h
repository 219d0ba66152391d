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

}  // namespace vexa::router::testing
