// The kernel's process: whether it runs, and stopping it. The init script
// starts it; the service only looks and stops.
#pragma once

#include "router/internal/platform/context.h"
#include "router/internal/platform/result.h"
#include "router/internal/platform/runner.h"

namespace vexa::router::service {

// Whether a live process named mihomo runs, matched as pidof matches it.
bool KernelRunning();

// The kernel's runtime instance deleted through ubus, or else the kernel killed.
platform::Status StopMihomoRuntime(const platform::Context& ctx, platform::Runner& runner);

}  // namespace vexa::router::service
