// Budget and WaitFd: every network wait of the outbound client is bounded by
// its own limit and ends early when the caller's context is cancelled.
#pragma once

#include <chrono>
#include <string>

#include "router/internal/platform/context.h"
#include "router/internal/platform/errno_text.h"
#include "router/internal/platform/result.h"

namespace vexa::router::transport {

using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;

using Clock = std::chrono::steady_clock;

struct Budget {
  const Context* ctx;
  Clock::time_point until;
  std::string timeout_text;  // the error when `until` passes

  // The nearer of this budget and `limit` from now, keeping the text of whichever ends first.
  Budget Capped(std::chrono::milliseconds limit, std::string text) const;
};

// Nothing while the budget lasts; otherwise the caller's cancellation, or
// the budget's own error once `until` has passed. Every read and write looks
// at it, not only those that wait: a peer that always has the next bytes
// ready (a reply that keeps coming faster than a busy reader takes it) would
// otherwise never meet the limit.
Result<void> BudgetLeft(const Budget& budget);

// Waits until `fd` is ready for `events` (POLLIN/POLLOUT). Polls in short
// slices so that a cancellation is seen within a fraction of a second.
Result<void> WaitFd(int fd, short events, const Budget& budget);

}  // namespace vexa::router::transport
