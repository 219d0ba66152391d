// Run: the local API daemon on a unix socket; serves until SIGINT or SIGTERM
// (or until `ctx` is cancelled), then stops accepting, gives the requests in
// progress up to 5 s, removes its socket and returns.
//
// Requests still running after that, and background work the operations
// started, go on using the daemon's service object: it is never destroyed,
// and the program must end without running static destructors (main does).
#pragma once

#include <string>

#include "router/internal/platform/context.h"
#include "router/internal/platform/result.h"

namespace vexa::router::daemon {

// An empty path means the default socket path. Call it before the process
// starts any thread: it blocks SIGINT and SIGTERM, which every thread it
// starts inherits, and it sets the umask for the socket's bind.
platform::Status Run(const platform::Context& ctx, const std::string& socket_path);

}  // namespace vexa::router::daemon
