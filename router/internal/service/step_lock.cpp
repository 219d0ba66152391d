#include "router/internal/service/step_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "router/internal/platform/errno_text.h"
#include "router/internal/platform/files.h"

namespace vexa::router::service {

namespace {

constexpr std::chrono::milliseconds kRetry{50};

}  // namespace

StepLock& StepLock::operator=(StepLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

StepLock::~StepLock() {
  // Closing the last descriptor releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

platform::Result<StepLock> StepLock::Take(const platform::Context& ctx, platform::Clock& clock,
                                          const std::string& path, std::chrono::milliseconds wait) {
  // Close-on-exec: a program started while the lock is held (the kernel, a
  // daemon an init script leaves behind) must not keep it.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 && errno == ENOENT && platform::MakeDirs(platform::DirOf(path), 0755))
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return platform::PathError("open", path, errno);
  StepLock lock(fd);
  const auto deadline = clock.Now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno != EWOULDBLOCK && errno != EINTR) return platform::PathError("lock", path, errno);
    if (clock.Now() >= deadline || !clock.Sleep(ctx, kRetry)) return platform::Fail("step_lock_busy");
  }
}

}  // namespace vexa::router::service
