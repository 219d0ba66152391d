#include "router/internal/transport/wait.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace vexa::router::transport {

namespace {
constexpr std::chrono::milliseconds kSlice{50};
}

Budget Budget::Capped(std::chrono::milliseconds limit, std::string text) const {
  auto at = Clock::now() + limit;
  if (at < until) return Budget{ctx, at, std::move(text)};
  return *this;
}

Result<void> BudgetLeft(const Budget& budget) {
  if (auto err = budget.ctx->Err()) return *err;
  if (Clock::now() >= budget.until) return Fail(budget.timeout_text, ETIMEDOUT);
  return {};
}

Result<void> WaitFd(int fd, short events, const Budget& budget) {
  for (;;) {
    if (auto alive = BudgetLeft(budget); !alive) return alive;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(budget.until - Clock::now());
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min(left, kSlice).count()) + 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(platform::ErrnoText(errno), errno);
    }
    if (n > 0) return {};
  }
}

}  // namespace vexa::router::transport
