// Env: the clocks, the sleeper, the local program runner and the environment
// variables of the desktop library. Operations that wait, read the time or run a program on this computer
// take one, passed in by their caller, so tests can run them with a fake that
// records the sleeps and programs and returns instantly.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/result.h"

namespace vexa::desktop {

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

  // Runs a program of this computer (see local_program.h) and returns its
  // standard output; nothing when it cannot be started. An Env that does not
  // say otherwise (a test's clock) starts nothing.
  virtual std::optional<std::string> program_output(const std::string& program,
                                                    const std::vector<std::string>& args) {
    return std::nullopt;
  }

  // The value of this process's environment variable `name`, when it is set.
  // An Env that does not say otherwise (a test's clock) has none set.
  virtual std::optional<std::string> variable(const char* name) { return std::nullopt; }

  // The real clock and sleeper, shared by the whole process.
  static Env& system();
};

}  // namespace vexa::desktop
