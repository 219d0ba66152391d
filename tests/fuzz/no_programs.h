// A runner for router targets whose code has no business starting programs:
// every run fails at once, and nothing on the machine is touched.
#pragma once

#include <string>
#include <vector>

#include "router/internal/platform/runner.h"

namespace vexa::fuzz {

class NoPrograms : public router::platform::Runner {
 public:
  router::platform::CommandResult Exec(const router::platform::Context&, const std::string& program,
                                       const std::vector<std::string>&, router::platform::Capture,
                                       std::string_view) override {
    return {"", router::platform::Fail("not run: " + program)};
  }
};

}  // namespace vexa::fuzz
