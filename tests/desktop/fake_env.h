// FakeEnv: an Env whose sleeps return at once and are recorded, whose wall clock
// reads a set value, whose monotonic clock moves by the sleeps, and whose local
// programs replay recorded output.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "src/local/env.h"

namespace vexa::desktop::testing {

class FakeEnv : public Env {
 public:
  void sleep_for(std::chrono::milliseconds duration) override {
    sleeps.push_back(duration);
    monotonic += duration;
  }
  Result<std::int64_t> unix_seconds() override {
    if (now < 0) return fail("system time is before the Unix epoch");
    return now;
  }
  // A program without a recording cannot be started.
  std::optional<std::string> program_output(const std::string& program,
                                            const std::vector<std::string>&) override {
    started.push_back(program);
    auto it = outputs.find(program);
    if (it == outputs.end()) return std::nullopt;
    return it->second;
  }

  // Moves with the sleeps, as time does.
  std::chrono::steady_clock::time_point monotonic_now() override { return monotonic; }

  std::vector<std::chrono::milliseconds> sleeps;
  std::int64_t now = 1'700'000'000;
  std::chrono::steady_clock::time_point monotonic{std::chrono::hours(1000)};
  std::map<std::string, std::string> outputs;  // program name -> its standard output
  std::vector<std::string> started;
};

// Sleeps a tenth of the requested time in real time, 20 ms to kMaxRealPause (so
// router jobs make progress), moves its clocks by the whole requested time and
// runs `on_sleep` with the count of sleeps (a test may set the wall clock there
// as a change of the computer's time would).
//
// Every sleep of the program is followed by a fresh login to the router, which
// costs far more processor time than it waits: a pause of a few milliseconds
// would poll a job that runs for seconds once per login's worth of real time.
// A longer pause also gives a loaded machine more real time before a run's
// polls run out.
class FastSleeper : public Env {
 public:
  static constexpr std::chrono::milliseconds kMaxRealPause{200};

  void sleep_for(std::chrono::milliseconds duration) override {
    ++sleeps;
    now += std::chrono::duration_cast<std::chrono::seconds>(duration).count();
    monotonic += duration;
    std::this_thread::sleep_for(std::clamp(duration / 10, std::chrono::milliseconds(20), max_real_pause));
    if (on_sleep) on_sleep(sleeps);
  }
  Result<std::int64_t> unix_seconds() override { return now; }
  std::chrono::steady_clock::time_point monotonic_now() override { return monotonic; }

  int sleeps = 0;
  std::int64_t now = 1'700'000'000;
  std::chrono::steady_clock::time_point monotonic{std::chrono::hours(1000)};
  std::function<void(int)> on_sleep;
  // Lower for a run whose router has nothing to get done while it waits.
  std::chrono::milliseconds max_real_pause = kMaxRealPause;
};

}  // namespace vexa::desktop::testing
