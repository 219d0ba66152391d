// Connections: the daemon's listener, the connections reading their request,
// and the threads that run the operations.
//
// Four I/O threads accept the connections, each serving those it took, and read
// requests off them as their bytes arrive (Asio), so a connection waiting for
// its request costs its bytes and its parser, never a thread, and a burst of
// slow or silent clients cannot keep the daemon from answering others. The
// quick routes (/healthz, the endpoint list) and every refusal are answered
// there at once. A request whose route calls the service runs on one of at most
// kMaxOperationThreads threads, started as requests come and ended after the
// idle limit without one; a request that finds them all busy waits for one.
// Operations that wait for another request of this daemon (a plan selection
// follows the plan apply it started, which comes back here as a request of its
// own) wait with a time limit of their own, so a full set of busy threads can
// slow such a wait but never lock it. Replies go back through the connection's
// I/O thread, which closes the connection once the reply is written (or the
// peer stopped reading it for the idle limit).
//
// At shutdown accepting stops, the connections still reading their request
// are closed (they have nothing in progress), and the requests in progress
// get a bounded time to finish.
#pragma once

#include <chrono>
#include <memory>

#include "router/internal/daemon/hangup_watch.h"
#include "router/internal/daemon/server.h"
#include "router/internal/platform/result.h"

namespace vexa::router::daemon {

inline constexpr int kMaxOperationThreads = 24;

class Connections {
 public:
  // `listener`: a listening socket; it stays the caller's (it is made
  // non-blocking).
  Connections(Server& server, HangupWatch& watch, int listener,
              std::chrono::milliseconds idle_thread_limit = std::chrono::seconds(2));

  ~Connections();  // only once Drain has seen every thread end, or when never started

  // Starts the I/O threads.
  platform::Status Start();

  // Written once (a count of 1) when accepting failed for good; the error is
  // then AcceptError(). Close-on-exec.
  int failed_fd() const;
  platform::Error AcceptError();

  // Stops accepting (the listener is shut down: clients that come now are
  // refused), closes the connections still reading their request, then
  // waits until every connection and thread has ended or `limit` has passed;
  // true when all did.
  bool Drain(std::chrono::milliseconds limit);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexa::router::daemon
