#include "router/internal/daemon/connections.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "router/internal/daemon/exchange.h"
#include "router/internal/platform/errno_text.h"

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

namespace {

// Requests need little stack: a small one per thread keeps threads cheap to
// start and their stacks in the C library's cache. Sanitizers need more.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kThreadStack = 2 << 20;
#else
constexpr size_t kThreadStack = 2 << 20;
#endif

// Accept errors that pass: the peer gave up, or the process is short of
// descriptors or memory for a moment.
bool Transient(int err) {
  return err == EINTR || err == ECONNABORTED || err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM ||
         err == EPROTO || err == EPERM;
}

}  // namespace

Connections::Connections(Server& server, HangupWatch& watch, int listener,
                         std::chrono::milliseconds idle_thread_limit)
    : server_(server), watch_(watch), listener_(listener) {
  failed_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // accept waits at most this long, then the thread may end.
  timeval tv{};
  tv.tv_sec = idle_thread_limit.count() / 1000;
  tv.tv_usec = static_cast<suseconds_t>(idle_thread_limit.count() % 1000 * 1000);
  ::setsockopt(listener_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

Connections::~Connections() {
  if (failed_fd_ >= 0) ::close(failed_fd_);
}

platform::Status Connections::Start() {
  if (failed_fd_ < 0) return platform::fail("eventfd: " + platform::ErrnoText(errno), errno);
  {
    std::lock_guard lock(mu_);
    ++threads_;
  }
  if (!StartThread()) return platform::fail("accept thread: " + platform::ErrnoText(EAGAIN), EAGAIN);
  return {};
}

// The caller has counted the thread in threads_; undone when it cannot start.
bool Connections::StartThread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kThreadStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int err = pthread_create(
      &thread, &attr,
      [](void* self) -> void* {
        static_cast<Connections*>(self)->Loop();
        return nullptr;
      },
      this);
  pthread_attr_destroy(&attr);
  if (err == 0) return true;
  std::lock_guard lock(mu_);
  --threads_;
  changed_.notify_all();
  return false;
}

void Connections::Loop() {
  while (AcceptOne()) {
  }
  // Notified under the lock: once it is released this thread touches nothing
  // of ours, so a drained owner may go away.
  std::lock_guard lock(mu_);
  --threads_;
  changed_.notify_all();
}

bool Connections::AcceptOne() {
  {
    std::lock_guard lock(mu_);
    if (draining_) return false;
    ++accepting_;
  }
  int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  int err = errno;
  std::unique_lock lock(mu_);
  --accepting_;
  if (fd < 0) {
    if (draining_) return false;
    if (err == EAGAIN || err == EWOULDBLOCK) return accepting_ == 0;  // idle: one thread stays
    if (Transient(err)) {
      lock.unlock();
      if (err != EINTR && err != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return true;
    }
    lock.unlock();
    Failed(platform::fail(platform::ErrnoText(err), err));
    return false;
  }
  ++open_;
  // Somebody must be waiting for the next connection while this one is served.
  bool start = accepting_ == 0;
  if (start) ++threads_;
  lock.unlock();
  if (start) StartThread();  // failing that, this thread accepts again when done

  {
    SocketStream stream(*this, fd);
    ServeExchange(server_, stream);
  }
  ::close(fd);
  lock.lock();
  --open_;
  changed_.notify_all();
  return true;
}

void Connections::Failed(platform::Error error) {
  {
    std::lock_guard lock(mu_);
    if (failure_) return;
    failure_ = std::move(error);
  }
  std::uint64_t one = 1;
  (void)!::write(failed_fd_, &one, sizeof one);
}

platform::Error Connections::AcceptError() {
  std::lock_guard lock(mu_);
  return failure_ ? *failure_ : platform::fail("accept failed");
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
  // Threads waiting in accept return; the descriptor stays open (and its
  // number taken) until the caller closes it.
  ::shutdown(listener_, SHUT_RDWR);
  // Their reads end at once; each thread then closes its own descriptor, so
  // none is closed twice or reused under it.
  for (int fd : waiting_) ::shutdown(fd, SHUT_RD);
  waiting_.clear();
  return changed_.wait_for(lock, limit, [this] { return open_ == 0 && threads_ == 0; });
}

}  // namespace vexa::router::daemon
