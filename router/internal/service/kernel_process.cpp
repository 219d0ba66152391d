#include "router/internal/service/kernel_process.h"

#include <string>

#include "router/internal/platform/processes.h"

namespace vexa::router::service {

bool KernelRunning() { return platform::ProcessRuns("mihomo"); }

platform::Status StopMihomoRuntime(const platform::Context& ctx, platform::Runner& runner) {
  for (const char* instance : {"runtime", "instance2"}) {
    std::string arg = std::string("{\"name\":\"mihomo\",\"instance\":\"") + instance + "\"}";
    if (runner.Run(ctx, "ubus", {"call", "service", "delete", arg})) return {};
  }
  if (runner.Run(ctx, "killall", {"mihomo"})) return {};
  return platform::Fail("stop_runtime_failed");
}

}  // namespace vexa::router::service
