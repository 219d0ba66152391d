// A blocking TCP connection with a time limit per address tried: used by the SSH
// session and by the gateway's SSH-port probe.
#pragma once

#include "src/text/host_port.h"
#include "src/result.h"
#include "src/local/unique_fd.h"

namespace vexa::desktop {

// Resolves the host (brackets around an IPv6 address are dropped) and tries each
// address in turn, each for at most `timeout_ms`. The socket comes back in
// blocking mode. Errors: "resolve_failed: ...", "connect_failed: ...".
Result<UniqueFd> connect_tcp(const HostPort& target, int timeout_ms);

}  // namespace vexa::desktop
