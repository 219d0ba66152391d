// Call: the command line's client of the daemon. One HTTP/1.1 request over
// the unix socket at `socket_path`, on a fresh connection with keep-alive off;
// the URL is "http://unix" + path, so the Host header reads "unix", and every
// request says who sent it (X-VEXA-Source: binary-client). The whole exchange,
// reply body included, is limited to `limit` (15 s), and ends early when `ctx`
// is cancelled; closing the connection is what tells the daemon to cancel the
// operation it runs for us.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "router/internal/platform/context.h"
#include "router/internal/platform/result.h"

namespace vexa::router::daemon {

struct Reply {
  int status = 0;
  std::string body;
};

inline constexpr std::chrono::milliseconds kCallLimit{15000};

// The largest body read on either side of the daemon's socket: a request the
// daemon or the `api` command line takes, a reply the command line takes.
inline constexpr size_t kBodyLimit = 8u << 20;

// `json_body`, when given, is sent as is with Content-Type application/json.
// A failed dial carries the errno of connect(2) (ENOENT: no socket file,
// ECONNREFUSED: nobody listening); a failure after the connection was made
// carries an errno only when the system reported one, never a library code.
platform::Result<Reply> Call(const platform::Context& ctx, const std::string& socket_path, const std::string& method,
                             const std::string& path, const std::optional<std::string>& json_body = std::nullopt,
                             std::chrono::milliseconds limit = kCallLimit);

}  // namespace vexa::router::daemon
