// Connections: the daemon's listener, the connections reading their request,
// and the threads that run the operations.
//
// Four I/O threads accept the connections, each serving those it took, and read
// requests off them as their bytes arrive (Asio), so a connection waiting for
// its request costs its bytes and its parser, never a thread, and a burst of
// slow or silent clients cannot keep the daemon from answering others. The
// quick routes (/healthz, the endpoint list) and every refusal are answered
// there at once. A request whose route calls the service runs on a thread of
// its own: a free one, or one started for it, which ends after the idle limit
// without work. An operation may wait a minute for a lock another one holds
// (the status lock while the kernel starts), so operations never queue behind
// each other's waits: their threads grow with the operations in flight, which
// the connection limit bounds. A request whose client has gone by the time its
// thread takes it is never run; a client that only shut down its writing side
// after its request (`nc -N`) has not gone, and gets its reply. Replies go
// back through the connection's I/O thread, which closes the connection once
// the reply is written (or the peer stopped reading it for the idle limit).
//
// What the connections hold is bounded twice: their number (below the
// descriptor limit) and the bytes of the requests they are reading or
// running. At either bound the connection that waits longest for its peer
// (silent, or sending slowly) is closed to make room; when every connection is
// running an operation, a new one is closed at once, and a request whose
// bytes find no room gets 503.
//
// At shutdown accepting stops, the connections still reading their request
// are closed (they have nothing in progress), and the requests in progress
// get a bounded time to finish.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <memory>

#include "router/internal/daemon/hangup_watch.h"
#include "router/internal/daemon/server.h"
#include "router/internal/platform/result.h"

namespace vexa::router::daemon {

struct ConnectionLimits {
  // Connections open at once, running or not.
  int connections = 768;
  // Bytes held by the requests being read or run, across all connections.
  std::size_t held_bytes = 8 << 20;
};

// The limits for a process that may open `descriptors` files: a quarter (and
// at least 64) is left to the operations (their programs' pipes, sockets,
// lock and state files), and no more than 4,096 connections are taken.
ConnectionLimits LimitsForDescriptors(rlim_t descriptors);

class Connections {
 public:
  // `listener`: a listening socket; it stays the caller's (it is made
  // non-blocking).
  Connections(Server& server, HangupWatch& watch, int listener, ConnectionLimits limits = {},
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
