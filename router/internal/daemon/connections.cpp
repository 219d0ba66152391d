#include "router/internal/daemon/connections.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "router/internal/daemon/exchange.h"

namespace vexa::router::daemon {

// A connection's socket as the exchange reads and writes it.
class SocketStream : public Stream {
 public:
  SocketStream(Connections& owner, int fd) : owner_(owner), fd_(fd) { waiting_ = owner_.BeginWaiting(fd_); }
  ~SocketStream() override {
    if (waiting_) owner_.EndWaiting(fd_);
  }

  std::optional<std::size_t> Read(char* buf, std::size_t n, TimePoint deadline) override {
    for (;;) {
      ssize_t got = ::recv(fd_, buf, n, MSG_DONTWAIT);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      // Rounded up, so the wait never ends just before the deadline.
      int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
      if (r < 0 && errno != EINTR) return std::nullopt;
    }
  }

  void Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the client is gone; nobody reads the rest
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void HeaderDone() override {
    if (waiting_) owner_.EndWaiting(fd_);
    waiting_ = false;
  }

  platform::Context BeginRequest() override {
    watch_id_ = owner_.watch_.Watch(fd_, cancel_);
    return cancel_.context();
  }
  void EndRequest() override { owner_.watch_.Unwatch(fd_, watch_id_); }

 private:
  Connections& owner_;
  int fd_;
  bool waiting_ = false;
  platform::CancelSource cancel_;
  std::uint64_t watch_id_ = 0;
};

bool Connections::Serve(int fd) {
  {
    std::lock_guard lock(mu_);
    ++open_;
  }
  try {
    std::thread([this, fd] { Run(fd); }).detach();
    return true;
  } catch (const std::system_error&) {
    ::close(fd);
    std::lock_guard lock(mu_);
    --open_;
    idle_.notify_all();
    return false;
  }
}

void Connections::Run(int fd) {
  {
    SocketStream stream(*this, fd);
    ServeExchange(server_, stream);
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  if (--open_ == 0) idle_.notify_all();
}

bool Connections::BeginWaiting(int fd) {
  std::lock_guard lock(mu_);
  if (draining_) {
    ::shutdown(fd, SHUT_RD);
    return false;
  }
  waiting_.insert(fd);
  return true;
}

void Connections::EndWaiting(int fd) {
  std::lock_guard lock(mu_);
  waiting_.erase(fd);
}

bool Connections::Drain(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  draining_ = true;
  // Their reads end at once; each thread then closes its own descriptor, so
  // none is closed twice or reused under it.
  for (int fd : waiting_) ::shutdown(fd, SHUT_RD);
  waiting_.clear();
  return idle_.wait_for(lock, limit, [this] { return open_ == 0; });
}

}  // namespace vexa::router::daemon
