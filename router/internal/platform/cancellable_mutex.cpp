#include "router/internal/platform/cancellable_mutex.h"

namespace vexa::router::platform {

bool CancellableMutex::Lock(const Context& ctx) {
  // The hook runs on the cancelling thread (or at once, here, when the
  // context has already ended), so it is set before mu_ is taken, and goes
  // after mu_ is let go: its end waits for a run in progress, which takes mu_.
  auto hook = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  auto free_or_gone = [&] { return !held_ || ctx.Done(); };
  if (auto deadline = ctx.Deadline()) {
    // A deadline is not pushed: the wait bounds itself by it.
    cv_.wait_until(lock, *deadline, free_or_gone);
  } else {
    cv_.wait(lock, free_or_gone);
  }
  if (held_ || ctx.Done()) return false;
  held_ = true;
  return true;
}

void CancellableMutex::Unlock() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  // Every waiter looks: one that is woken but gone must not swallow the turn.
  cv_.notify_all();
}

}  // namespace vexa::router::platform
