#include "router/internal/daemon/connections.h"

#include "router/internal/platform/asio.h"
// (asio.h first: it must precede every other Boost header)
#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "router/internal/daemon/exchange.h"
#include "router/internal/platform/errno_text.h"

namespace vexa::router::daemon {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;

namespace {

// Operations need little stack: a small one per thread keeps threads cheap to
// start and their stacks in the C library's cache.
constexpr size_t kThreadStack = 2 << 20;
// Connections taken from the listener in one go before others get a turn.
constexpr int kAcceptBatch = 64;
constexpr unsigned kIoThreads = 4;

// Accept errors that pass: the peer gave up, or the process is short of
// descriptors or memory for a moment.
bool Transient(int err) {
  return err == EINTR || err == ECONNABORTED || err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM ||
         err == EPROTO || err == EPERM;
}

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

}  // namespace

struct IoThread;

// One connection. Only its I/O thread touches it, except while its operation
// runs on an operation thread; then nothing on the I/O thread refers to it
// until the reply is handed back.
struct Conn {
  Conn(IoThread& h, asio::io_context& io, Server& server, int f)
      : home(h), socket(io), timer(io), exchange(server), fd(f), accepted(Clock::now()) {}

  IoThread& home;
  local::socket socket;  // holds `fd` once it waits for the I/O thread's poll
  asio::steady_timer timer;
  Exchange exchange;
  int fd;
  Clock::time_point accepted;
  bool attached = false;
  bool closed = false;
  std::string out;  // the reply being written
  std::size_t written = 0;
};

using ConnPtr = std::shared_ptr<Conn>;

// An I/O thread: it waits for the listener with the others and serves the
// connections it accepts, start to end. Several of them share the kernel's
// work of accepting, reading and closing connections, which is most of a
// quick request's cost.
struct IoThread {
  IoThread(Connections::Impl& o, Server& s) : owner(o), server(s), acceptor(io), accept_retry(io) {}

  void Accept() {
    acceptor.async_wait(local::acceptor::wait_read, [this](const boost::system::error_code& ec) {
      if (Draining()) return;
      if (ec) {
        if (ec != asio::error::operation_aborted) Failed(platform::fail(ec.message(), ec.value()));
        return;
      }
      AcceptReady();
    });
  }

  void AcceptReady() {
    for (int i = 0; i < kAcceptBatch; ++i) {
      int fd = ::accept4(Listener(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        Serve(fd);
        continue;
      }
      int err = errno;
      if (Draining()) return;
      if (err == EAGAIN || err == EWOULDBLOCK) break;  // another I/O thread may have taken it
      if (err == EINTR || err == ECONNABORTED) continue;
      if (Transient(err)) {
        accept_retry.expires_after(std::chrono::milliseconds(50));
        accept_retry.async_wait([this](const boost::system::error_code& ec) {
          if (!ec) Accept();
        });
        return;
      }
      Failed(platform::fail(platform::ErrnoText(err), err));
      return;
    }
    Accept();
  }

  void Serve(int fd) {
    Opened();
    auto c = std::make_shared<Conn>(*this, io, server, fd);
    // The request has usually arrived with the connection: read at once, and
    // wait for the poll only when it has not.
    ssize_t n = ::recv(fd, read_buffer, sizeof read_buffer, MSG_DONTWAIT);
    if (n > 0) return Act(c, c->exchange.Received(std::string_view(read_buffer, static_cast<size_t>(n))));
    if (n < 0 && WouldBlock(errno)) return Act(c, Exchange::Next::kRead);
    Close(c);  // gone before its request
  }

  void Act(const ConnPtr& c, Exchange::Next next) {
    // "100 Continue" goes out as the body is about to be read, even when
    // the body came with the header.
    if (auto interim = c->exchange.TakeInterim(); !interim.empty())
      (void)!::send(c->fd, interim.data(), interim.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    switch (next) {
      case Exchange::Next::kRead:
        return ReadOn(c);
      case Exchange::Next::kReply:
        Stop(c);
        c->out = std::move(c->exchange.Reply());
        return Send(c);
      case Exchange::Next::kRun:
        Stop(c);
        return Post(c);
      case Exchange::Next::kClose:
        return Close(c);
    }
  }

  // The connection waits for more of its request: the header within its
  // limit from the connection's start, a body byte within the idle limit.
  void ReadOn(const ConnPtr& c) {
    if (!c->attached) {
      if (!Attach(c)) return;
      reading.insert(c);
    }
    if (c->exchange.InBody()) Arm(c, server.options().idle_limit);
    else Arm(c, server.options().header_limit - (Clock::now() - c->accepted));
    c->socket.async_wait(local::socket::wait_read, [this, c](const boost::system::error_code& ec) {
      if (c->closed) return;
      if (ec) return Act(c, c->exchange.Received({}));
      ssize_t n = ::recv(c->fd, read_buffer, sizeof read_buffer, MSG_DONTWAIT);
      if (n < 0 && WouldBlock(errno)) return ReadOn(c);
      // The end of the stream and a failed read both end what was sent.
      Act(c, c->exchange.Received(n > 0 ? std::string_view(read_buffer, static_cast<size_t>(n)) : std::string_view()));
    });
  }

  // Writes the reply; a peer that takes none of it for the idle limit is left.
  void Send(const ConnPtr& c) {
    while (c->written < c->out.size()) {
      ssize_t n = ::send(c->fd, c->out.data() + c->written, c->out.size() - c->written, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        c->written += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && WouldBlock(errno)) {
        if (!c->attached && !Attach(c)) return;
        Arm(c, server.options().idle_limit);
        c->socket.async_wait(local::socket::wait_write, [this, c](const boost::system::error_code& ec) {
          if (c->closed) return;
          if (ec) return Close(c);
          Send(c);
        });
        return;
      }
      break;  // the client is gone; nobody reads the rest
    }
    Close(c);
  }

  bool Attach(const ConnPtr& c) {
    boost::system::error_code ec;
    c->socket.assign(local(), c->fd, ec);
    if (ec) {
      Close(c);
      return false;
    }
    c->attached = true;
    return true;
  }

  void Arm(const ConnPtr& c, Clock::duration limit) {
    c->timer.expires_after(limit);
    c->timer.async_wait([this, c](const boost::system::error_code& ec) {
      if (!ec && !c->closed) Close(c);
    });
  }

  // The request is whole: no more reading, no limit on its operation.
  void Stop(const ConnPtr& c) {
    reading.erase(c);
    c->timer.cancel();
  }

  void Close(const ConnPtr& c) {
    if (c->closed) return;
    c->closed = true;
    reading.erase(c);
    c->timer.cancel();
    if (c->attached) {
      boost::system::error_code ignored;
      c->socket.close(ignored);
    } else {
      ::close(c->fd);
    }
    Closed();
  }

  void StopAccepting() {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    accept_retry.cancel();
    // Nothing is in progress on these: they end at once.
    auto waiting = reading;
    for (const auto& c : waiting) Close(c);
  }

  // The operation's reply, back from its thread.
  void Reply(const ConnPtr& c) {
    asio::post(io, [this, c] {
      c->out = std::move(c->exchange.Reply());
      Send(c);
    });
  }

  // What the threads share (defined with Impl below).
  int Listener() const;
  bool Draining() const;
  void Opened();
  void Closed();
  void Post(ConnPtr c);
  void Failed(platform::Error error);

  Connections::Impl& owner;
  Server& server;
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  local::acceptor acceptor;  // a descriptor of its own for the listener, to wait on
  asio::steady_timer accept_retry;
  std::thread thread;
  std::unordered_set<ConnPtr> reading;  // connections reading their request
  char read_buffer[kReadChunk];
};

struct Connections::Impl {
  Impl(Server& s, HangupWatch& w, int l, std::chrono::milliseconds idle)
      : server(s), watch(w), listener(l), idle_thread_limit(idle) {
    for (unsigned i = 0; i < kIoThreads; ++i) io_threads.push_back(std::make_unique<IoThread>(*this, s));
  }

  void Failed(platform::Error error) {
    {
      std::lock_guard lock(mu);
      if (failure) return;
      failure = std::move(error);
    }
    std::uint64_t one = 1;
    (void)!::write(failed_fd, &one, sizeof one);
  }

  // --- operation threads ---

  void Post(ConnPtr c) {
    std::unique_lock lock(mu);
    queue.push_back(std::move(c));
    bool start = queue.size() > static_cast<size_t>(idle) && threads < kMaxOperationThreads;
    if (start) ++threads;
    work_ready.notify_one();
    lock.unlock();
    if (start && !StartThread()) {
      // Without a thread to run it, the operation runs here rather than never.
      lock.lock();
      ConnPtr inline_conn;
      if (threads == 0 && !queue.empty()) {
        inline_conn = std::move(queue.front());
        queue.pop_front();
      }
      lock.unlock();
      if (inline_conn) RunOne(inline_conn);
    }
  }

  bool StartThread() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kThreadStack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int err = pthread_create(
        &thread, &attr,
        [](void* self) -> void* {
          static_cast<Impl*>(self)->OperationLoop();
          return nullptr;
        },
        this);
    pthread_attr_destroy(&attr);
    if (err == 0) return true;
    std::lock_guard lock(mu);
    --threads;
    changed.notify_all();
    return false;
  }

  void OperationLoop() {
    std::unique_lock lock(mu);
    for (;;) {
      if (queue.empty()) {
        if (draining) break;
        ++idle;
        bool got = work_ready.wait_for(lock, idle_thread_limit, [this] { return !queue.empty() || draining; });
        --idle;
        if (!got || queue.empty()) break;  // idle for the limit, or draining
      }
      ConnPtr c = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      RunOne(c);
      c.reset();
      lock.lock();
    }
    // Notified under the lock: once it is released this thread touches
    // nothing of ours, so a drained owner may go away.
    --threads;
    changed.notify_all();
  }

  void RunOne(const ConnPtr& c) {
    const bool audited = c->exchange.Audited();
    platform::CancelSource cancel;
    std::uint64_t watch_id = 0;
    if (audited) watch_id = watch.Watch(c->fd, cancel);
    c->exchange.Run(audited ? cancel.context() : platform::Context::Background());
    if (audited) watch.Unwatch(c->fd, watch_id);
    c->home.Reply(c);
  }

  void StopIo() {
    for (auto& t : io_threads) {
      if (!t->thread.joinable()) continue;
      t->work.reset();
      t->io.stop();
      t->thread.join();
    }
  }

  Server& server;
  HangupWatch& watch;
  const int listener;
  const std::chrono::milliseconds idle_thread_limit;
  int failed_fd = -1;
  std::vector<std::unique_ptr<IoThread>> io_threads;

  std::mutex mu;
  std::condition_variable changed;     // open, threads
  std::condition_variable work_ready;  // queue, draining
  std::atomic<bool> draining{false};
  int open = 0;  // connections accepted and not yet closed
  int threads = 0;
  int idle = 0;
  std::deque<ConnPtr> queue;
  std::optional<platform::Error> failure;
};

int IoThread::Listener() const { return owner.listener; }
bool IoThread::Draining() const { return owner.draining; }
void IoThread::Opened() {
  std::lock_guard lock(owner.mu);
  ++owner.open;
}
void IoThread::Closed() {
  std::lock_guard lock(owner.mu);
  --owner.open;
  owner.changed.notify_all();
}
void IoThread::Post(ConnPtr c) { owner.Post(std::move(c)); }
void IoThread::Failed(platform::Error error) { owner.Failed(std::move(error)); }

Connections::Connections(Server& server, HangupWatch& watch, int listener,
                         std::chrono::milliseconds idle_thread_limit)
    : impl_(std::make_unique<Impl>(server, watch, listener, idle_thread_limit)) {
  impl_->failed_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Connections::~Connections() {
  impl_->StopIo();
  if (impl_->failed_fd >= 0) ::close(impl_->failed_fd);
}

int Connections::failed_fd() const { return impl_->failed_fd; }

platform::Status Connections::Start() {
  Impl& d = *impl_;
  if (d.failed_fd < 0) return platform::fail("eventfd: " + platform::ErrnoText(errno), errno);
  int flags = ::fcntl(d.listener, F_GETFL);
  if (flags < 0 || ::fcntl(d.listener, F_SETFL, flags | O_NONBLOCK) != 0)
    return platform::fail("listener: " + platform::ErrnoText(errno), errno);
  for (auto& t : d.io_threads) {
    // Asio waits on a descriptor of its own for the listener; accepting is
    // done on ours, close-on-exec and non-blocking from the start.
    int polled = ::fcntl(d.listener, F_DUPFD_CLOEXEC, 0);
    if (polled < 0) return platform::fail("listener: " + platform::ErrnoText(errno), errno);
    boost::system::error_code ec;
    t->acceptor.assign(local(), polled, ec);
    if (ec) {
      ::close(polled);
      return platform::fail("listener: " + ec.message(), ec.value());
    }
  }
  for (auto& t : d.io_threads) {
    t->work.emplace(asio::make_work_guard(t->io));
    try {
      IoThread* io = t.get();
      t->thread = std::thread([io] { io->io.run(); });
    } catch (const std::system_error& e) {
      d.StopIo();
      return platform::fail(std::string("I/O thread: ") + e.what(), EAGAIN);
    }
    asio::post(t->io, [io = t.get()] { io->Accept(); });
  }
  return {};
}

platform::Error Connections::AcceptError() {
  std::lock_guard lock(impl_->mu);
  return impl_->failure ? *impl_->failure : platform::fail("accept failed");
}

bool Connections::Drain(std::chrono::milliseconds limit) {
  Impl& d = *impl_;
  {
    std::lock_guard lock(d.mu);
    d.draining = true;
    d.work_ready.notify_all();
  }
  // The listener's own descriptor stays open (and its number taken) until
  // the caller closes it; shut down, it refuses every new client.
  ::shutdown(d.listener, SHUT_RDWR);
  for (auto& t : d.io_threads)
    if (t->thread.joinable()) asio::post(t->io, [io = t.get()] { io->StopAccepting(); });
  std::unique_lock lock(d.mu);
  bool ended = d.changed.wait_for(lock, limit, [&d] { return d.open == 0 && d.threads == 0; });
  lock.unlock();
  if (ended) d.StopIo();
  return ended;
}

}  // namespace vexa::router::daemon
