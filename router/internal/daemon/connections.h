// Connections: the daemon's accepting threads and the connections they serve.
//
// Every connection is served on a thread of its own, at once: a plan request
// may hold a service lock for seconds while its own background job calls this
// daemon again, so no connection may wait for a busy thread. Threads accept
// the connections themselves (the kernel hands each new connection to one
// waiting thread); a thread that takes a connection while no other one waits
// in accept starts another first. After its connection a thread goes back to
// accepting; one that has waited the idle limit for nothing ends while another
// still waits, so the threads follow the load and the memory returns after it.
//
// At shutdown accepting stops, the connections still waiting for their
// request are closed (they have nothing in progress), and the requests in
// progress get a bounded time to finish.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_set>

#include "router/internal/daemon/hangup_watch.h"
#include "router/internal/daemon/server.h"
#include "router/internal/platform/result.h"

namespace vexa::router::daemon {

class Connections {
 public:
  // `listener`: a listening socket, blocking; it stays the caller's.
  Connections(Server& server, HangupWatch& watch, int listener,
              std::chrono::milliseconds idle_thread_limit = std::chrono::seconds(2));

  ~Connections();  // only once Drain has seen every thread end

  // Starts the first accepting thread.
  platform::Status Start();

  // Written once (a count of 1) when accepting failed for good; the error is
  // then AcceptError(). Close-on-exec.
  int failed_fd() const { return failed_fd_; }
  platform::Error AcceptError();

  // Stops accepting (the listener is shut down: clients that come now are
  // refused), closes the connections still waiting for their request, then
  // waits until every connection and thread has ended or `limit` has passed;
  // true when all did.
  bool Drain(std::chrono::milliseconds limit);

 private:
  friend class SocketStream;
  bool StartThread();
  void Loop();
  // One accept; false when this thread should end.
  bool AcceptOne();
  void Failed(platform::Error error);
  // A connection that waits for its request's header; false once draining.
  bool BeginWaiting(int fd);
  void EndWaiting(int fd);

  Server& server_;
  HangupWatch& watch_;
  const int listener_;
  int failed_fd_ = -1;

  std::mutex mu_;
  std::condition_variable changed_;
  int threads_ = 0;    // started and not yet ended
  int accepting_ = 0;  // waiting in accept
  int open_ = 0;       // connections accepted and not yet closed
  bool draining_ = false;
  std::unordered_set<int> waiting_;
  std::optional<platform::Error> failure_;
};

}  // namespace vexa::router::daemon
