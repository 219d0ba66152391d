// HangupWatch: cancels a request's context when its client hangs up while the
// operation runs (the command line gives up after its own limit, a browser
// tab closes), so the operation's child programs are killed and its outbound
// requests aborted. One thread watches every connection that has an
// operation in progress; nothing is read from them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "router/internal/platform/context.h"
#include "router/internal/platform/result.h"

namespace vexa::router::daemon {

class HangupWatch {
 public:
  // Starts the watching thread. The watch lives as long as the process: the
  // thread is never joined.
  static platform::Result<HangupWatch*> Start();

  // Until Unwatch(id), cancels `source` once the peer of `fd` has gone both
  // ways (closed, or shut down reading and writing) or the connection fails
  // (at once when that has already happened). A peer that shut down only its
  // writing side waits for the reply: it is not gone.
  std::uint64_t Watch(int fd, platform::CancelSource source);
  // Stops watching; call it before `fd` is closed.
  void Unwatch(int fd, std::uint64_t id);

 private:
  explicit HangupWatch(int epoll_fd) : epoll_fd_(epoll_fd) {}
  void Loop();

  int epoll_fd_;
  std::mutex mu_;
  std::uint64_t next_id_ = 0;
  // Ids, not descriptors, name the watches: a descriptor number is reused as
  // soon as its connection closes, while an event for it may still be on its way.
  std::unordered_map<std::uint64_t, platform::CancelSource> watched_;
};

}  // namespace vexa::router::daemon
