// Env: the clocks and the sleeper of the desktop library. Operations that wait or
// read the time take one, so tests can run them with a fake that records the
// sleeps and returns instantly.
#pragma once

#include <chrono>
#include <cstdint>

#include "src/result.h"

namespace vexa::deploy {

class Env {
 public:
  virtual ~Env() = default;

  // Blocks the calling thread for `duration`.
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;

  // Whole seconds since the Unix epoch; an error text when the clock reads a
  // time before it.
  virtual Result<std::int64_t> unix_seconds() = 0;

  // A clock for measuring how long something has taken: it only moves forward
  // and does not jump when the computer's time is set.
  virtual std::chrono::steady_clock::time_point monotonic_now() = 0;

  // The real clock and sleeper, shared by the whole process.
  static Env& system();
};

}  // namespace vexa::deploy
