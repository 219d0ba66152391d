// Clock: the wall clock and the pauses of the router program. Production code
// uses SystemClock(); tests hand in a ManualClock so waits cost nothing.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "router/internal/platform/context.h"

namespace vexa::router::platform {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual WallTime Now() = 0;
  // Pauses for `d`; returns false when `ctx` ended first (or had already).
  virtual bool Sleep(const Context& ctx, std::chrono::milliseconds d) = 0;
};

Clock& SystemClock();

// A clock that only moves when told to: Sleep advances it by the pause and
// records the pause, and returns at once.
class ManualClock : public Clock {
 public:
  explicit ManualClock(WallTime start = WallTime{}) : now_(start) {}
  WallTime Now() override;
  bool Sleep(const Context& ctx, std::chrono::milliseconds d) override;
  void Advance(std::chrono::milliseconds d);
  std::vector<std::chrono::milliseconds> sleeps() const;

 private:
  mutable std::mutex mu_;
  WallTime now_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace vexa::router::platform
