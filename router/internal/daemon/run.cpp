#include "router/internal/daemon/run.h"

namespace vexa::router::daemon {

// The server itself is not part of this build yet: say so rather than pretend to serve.
platform::Status Run(const platform::Context&, const std::string&) {
  return platform::fail("daemon_not_implemented");
}

}  // namespace vexa::router::daemon
