#include "router/internal/daemon/hangup_watch.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "router/internal/platform/errno_text.h"

namespace vexa::router::daemon {

platform::Result<HangupWatch*> HangupWatch::Start() {
  int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return platform::Fail("epoll_create1: " + platform::ErrnoText(errno), errno);
  auto* watch = new HangupWatch(fd);
  try {
    std::thread([watch] { watch->Loop(); }).detach();
  } catch (const std::system_error& e) {
    ::close(fd);
    delete watch;
    return platform::Fail(std::string("watch thread: ") + e.what());
  }
  return watch;
}

std::uint64_t HangupWatch::Watch(int fd, platform::CancelSource source) {
  std::uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = ++next_id_;
    watched_.emplace(id, source);
  }
  // Only the events epoll always reports: the peer gone both ways (HUP) or
  // the socket failed (ERR). A peer that shut only its writing side (RDHUP)
  // still reads the reply. One-shot, so a closed peer is reported once
  // rather than on every wait.
  epoll_event ev{};
  ev.events = EPOLLONESHOT;
  ev.data.u64 = id;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    // Unwatchable (out of memory): the operation runs as if the client stayed.
    std::lock_guard lock(mu_);
    watched_.erase(id);
  }
  return id;
}

void HangupWatch::Unwatch(int fd, std::uint64_t id) {
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  std::lock_guard lock(mu_);
  watched_.erase(id);
}

void HangupWatch::Loop() {
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(epoll_fd_, events, 64, -1);
    if (n < 0 && errno != EINTR) return;
    for (int i = 0; i < n; ++i) {
      // epoll_event is packed on x86_64, so its u64 lies at offset 4: read by
      // value, never bound to the map's const key_type&, which assumes 8-byte
      // alignment.
      const std::uint64_t id = events[i].data.u64;
      std::optional<platform::CancelSource> hung_up;
      {
        std::lock_guard lock(mu_);
        auto it = watched_.find(id);
        if (it == watched_.end()) continue;
        hung_up = it->second;
        watched_.erase(it);
      }
      hung_up->Cancel();  // outside the lock: cancel hooks may take a while
    }
  }
}

}  // namespace vexa::router::daemon
