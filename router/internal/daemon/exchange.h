// One request read off a byte stream and its reply written back: the daemon's
// whole work on a connection (keep-alive is off, so a connection carries one
// request).
//
// The header must arrive within the header limit; a peer that stays silent
// that long, or hangs up before its request is whole, gets no reply. A
// malformed request gets 400, an oversized header 431, an unclean path a 301
// to its clean form (query kept). A body is read only for the routes that take
// one, and only when its announced length is within kMaxRequestBody: a larger
// one is never read (nor its length reserved) and the request counts as
// empty. A body that stalls for the idle limit ends the connection unanswered.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "router/internal/daemon/server.h"
#include "router/internal/platform/context.h"

namespace vexa::router::daemon {

// The connection as the exchange uses it.
class Stream {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Stream() = default;
  // Up to `n` bytes; 0 at the end of the stream; nothing when the read failed
  // or `deadline` passed first.
  virtual std::optional<std::size_t> Read(char* buf, std::size_t n, TimePoint deadline) = 0;
  virtual void Write(std::string_view bytes) = 0;
  // The request's header is whole: from here on the request is in progress.
  virtual void HeaderDone() {}
  // The request's context while its operation runs: cancelled when the peer
  // hangs up or the connection fails. Ended by EndRequest.
  virtual platform::Context BeginRequest() = 0;
  virtual void EndRequest() {}
};

void ServeExchange(Server& server, Stream& stream);

// The exchange over an in-memory request: the reply's bytes ("" when the
// request gets none). The peer is taken to stay connected while the operation
// runs.
std::string ServeBytes(Server& server, std::string_view request);

// The reply's bytes: status line, the reply's headers, Content-Length and
// Connection: close, then the body unless `head_only`.
std::string SerializeResponse(const Response& reply, bool head_only);

}  // namespace vexa::router::daemon
