// Run: the local API daemon on a unix socket; serves until SIGINT or SIGTERM.
#pragma once

#include <string>

#include "router/internal/platform/context.h"
#include "router/internal/platform/result.h"

namespace vexa::router::daemon {

// An empty path means the default socket path.
platform::Status Run(const platform::Context& ctx, const std::string& socket_path);

}  // namespace vexa::router::daemon
