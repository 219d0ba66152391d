// One request read off a connection and its reply: the daemon's whole work on
// a connection (keep-alive is off, so a connection carries one request).
//
// Exchange holds no thread and does no I/O of its own: whoever owns the
// connection hands it the bytes as they arrive and learns what to do next,
// so connections waiting for their request cost a few hundred bytes, not a
// thread. The header must arrive within the header limit; a peer that stays
// silent that long, or hangs up before its request is whole, gets no reply. A
// malformed request gets 400, an oversized header (or header field) 431, an
// unclean path a 301 to its clean form (query kept), or 414 when that form
// would take more than kMaxLocation bytes: no reply header grows with what a
// request holds. A body is read only for the routes that take one, and only
// when its announced length is within kMaxRequestBody: a larger one is never
// read (nor its length reserved) and the request counts as empty, as does a
// body the peer ends early. A body that stalls for the
// idle limit ends the connection unanswered. Whatever a request holds, the
// exchange throws nothing: what cannot be read ends that connection alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "router/internal/daemon/server.h"
#include "router/internal/platform/context.h"

namespace vexa::router::daemon {

// What one read from a connection takes at most.
inline constexpr std::size_t kReadChunk = 16384;
// The longest Location a redirect carries.
inline constexpr std::size_t kMaxLocation = 8192;

class Exchange {
 public:
  explicit Exchange(Server& server);
  ~Exchange();

  enum class Next {
    kRead,   // more bytes are wanted: the header (within the header limit) or the body (idle limit)
    kReply,  // Reply() is the whole answer: write it, then close
    kRun,    // the request is whole and calls the service: Run() it where it may block
    kClose,  // close without a reply
  };

  // The connection delivered `bytes`; empty means its end (or a failed read).
  Next Received(std::string_view bytes);
  // True once the header is whole and the body is being read.
  bool InBody() const;
  // About the bytes of memory the exchange holds for its request and reply
  // (what has been read, the header's fields, the body, the reply), for the
  // daemon's bound across its connections.
  std::size_t Held() const;
  // Bytes to send at once before reading on ("100 Continue"); empty when none.
  std::string TakeInterim();
  // The reply's bytes, for kReply and after Run.
  std::string& Reply();
  // Whether the route runs under the request's own context (cancelled when
  // the peer hangs up); the others run under none.
  bool Audited() const;
  // For kRun: the operation, its reply in Reply().
  void Run(const platform::Context& ctx);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The exchange over a blocking byte stream, start to end.
class Stream {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Stream() = default;
  // Up to `n` bytes; 0 at the end of the stream; nothing when the read failed
  // or `deadline` passed first.
  virtual std::optional<std::size_t> Read(char* buf, std::size_t n, TimePoint deadline) = 0;
  virtual void Write(std::string_view bytes) = 0;
  // The request's context while its operation runs. Ended by EndRequest.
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
