// Connections: the daemon's accepted connections, one thread each. A plan
// request may hold a service lock for seconds while its own background job
// calls this daemon again, so a connection never waits for a free worker.
//
// At shutdown the daemon stops accepting, closes the connections that are
// still waiting for their request (they have nothing in progress), and waits
// a bounded time for the requests in progress to finish.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_set>

#include "router/internal/daemon/hangup_watch.h"
#include "router/internal/daemon/server.h"

namespace vexa::router::daemon {

class Connections {
 public:
  Connections(Server& server, HangupWatch& watch) : server_(server), watch_(watch) {}

  // Serves the accepted socket `fd` on a thread of its own, which closes it.
  // False (and `fd` closed) when no thread could be started.
  bool Serve(int fd);

  // Closes the connections still waiting for their request, then waits until
  // no connection is left or `limit` has passed; true when none is left.
  bool Drain(std::chrono::milliseconds limit);

 private:
  friend class SocketStream;
  void Run(int fd);
  // A connection that waits for its request's header; false once draining.
  bool BeginWaiting(int fd);
  void EndWaiting(int fd);

  Server& server_;
  HangupWatch& watch_;
  std::mutex mu_;
  std::condition_variable idle_;
  int open_ = 0;
  bool draining_ = false;
  std::unordered_set<int> waiting_;
};

}  // namespace vexa::router::daemon
