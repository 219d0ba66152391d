// CancellableMutex: a lock whose waiters give up when their caller goes away.
//
// A waiter holds its thread but nothing else; when its context is cancelled
// (the daemon's client hung up) or passes its deadline, the wait ends at once
// and the lock is not taken. Within one process only: the locks between
// processes are files (service/step_lock.h, the status lock).
#pragma once

#include <condition_variable>
#include <mutex>

#include "router/internal/platform/context.h"

namespace vexa::router::platform {

class CancellableMutex {
 public:
  // True once held; false when `ctx` ended first (or had already): a caller
  // that is gone never takes the lock.
  bool Lock(const Context& ctx);
  void Unlock();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

// Holds a CancellableMutex for a scope; `held()` says whether the wait ended
// with the lock.
class CancellableLock {
 public:
  CancellableLock(CancellableMutex& mu, const Context& ctx) : mu_(mu), held_(mu.Lock(ctx)) {}
  ~CancellableLock() {
    if (held_) mu_.Unlock();
  }
  CancellableLock(const CancellableLock&) = delete;
  CancellableLock& operator=(const CancellableLock&) = delete;
  bool held() const { return held_; }

 private:
  CancellableMutex& mu_;
  bool held_;
};

}  // namespace vexa::router::platform
