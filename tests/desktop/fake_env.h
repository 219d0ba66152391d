// FakeEnv: an Env whose sleeps return at once and are recorded, and whose clock
// reads a set value.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "src/env.h"

namespace vexa::deploy::testing {

class FakeEnv : public Env {
 public:
  void sleep_for(std::chrono::milliseconds duration) override { sleeps.push_back(duration); }
  Result<std::int64_t> unix_seconds() override {
    if (now < 0) return fail("system time is before the Unix epoch");
    return now;
  }

  std::vector<std::chrono::milliseconds> sleeps;
  std::int64_t now = 1'700'000'000;
};

}  // namespace vexa::deploy::testing
