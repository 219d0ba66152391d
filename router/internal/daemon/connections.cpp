#include "router/internal/daemon/connections.h"

#include "router/internal/platform/asio.h"
// (asio.h first: it must precede every other Boost header)
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "router/internal/daemon/exchange.h"
#include "router/internal/platform/errno_text.h"

namespace vexa::router::daemon {

namespace asio = boost::asio;
using UnixStream = asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;

namespace {

// Operations need little stack: a small one per thread keeps threads cheap to
// start and their stacks in the C library's cache.
constexpr size_t kThreadStack = 2 << 20;
// Connections taken from the listener in one go before others get a turn.
constexpr int kAcceptBatch = 64;
constexpr unsigned kIoThreads = 4;
constexpr int kMaxConnections = 4096;

// Accept errors that pass: the peer gave up, or the process is short of
// descriptors or memory for a moment.
bool Transient(int err) {
  return err == EINTR || err == ECONNABORTED || err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM ||
         err == EPROTO || err == EPERM;
}

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// The peer has gone both ways (closed, or shut down reading and writing) or
// the connection failed: nobody waits for what the request would do. A peer
// that only shut its writing side after a whole request (`nc -N`) still reads
// its reply.
bool PeerGone(int fd) {
  pollfd p{fd, 0, 0};  // POLLHUP and POLLERR are always reported
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

}  // namespace

ConnectionLimits LimitsForDescriptors(rlim_t descriptors) {
  const rlim_t reserve = std::max<rlim_t>(64, descriptors / 4);
  const rlim_t usable = descriptors > reserve + 16 ? descriptors - reserve : 16;
  ConnectionLimits limits;
  limits.connections = static_cast<int>(std::min<rlim_t>(usable, kMaxConnections));
  return limits;
}

struct IoThread;
struct Conn;
using ConnPtr = std::shared_ptr<Conn>;

// One connection. Only its I/O thread touches it, except while its operation
// runs on an operation thread; then nothing on the I/O thread refers to it
// until the reply is handed back. The members under "held" belong to the
// owner's lock.
struct Conn {
  Conn(IoThread& h, asio::io_context& io, Server& server, int f)
      : home(h), socket(io), timer(io), exchange(server), fd(f) {}

  IoThread& home;
  UnixStream::socket socket;  // holds `fd` once it waits for the I/O thread's poll
  asio::steady_timer timer;
  Exchange exchange;
  int fd;
  Clock::time_point accepted = Clock::now();
  bool attached = false;
  bool closed = false;
  std::string out;  // the reply being written
  std::size_t written = 0;
  // Once listed, other threads may close it to make room; until then only
  // its I/O thread knows it (a request served at once never is).
  bool ever_listed = false;

  // held
  std::size_t charged = 0;  // bytes counted against the bound
  bool listed = false;      // in `waiting`: reading its request
  std::list<ConnPtr>::iterator pos;
  bool evicted = false;  // closed to make room; its I/O thread closes it
};

// An I/O thread: it waits for the listener with the others and serves the
// connections it accepts, start to end. Several of them share the kernel's
// work of accepting, reading and closing connections, which is most of a
// quick request's cost.
struct IoThread {
  IoThread(Connections::Impl& o, Server& s) : owner(o), server(s), acceptor(io), accept_retry(io) {}

  void Run() {
    // Every handler guards its connection; what escapes one anyway must not
    // end the daemon.
    for (;;) {
      try {
        io.run();
        return;
      } catch (...) {
      }
    }
  }

  // Runs `step` for `c`; an exception ends that connection, never the thread.
  template <class Step>
  void Guarded(const ConnPtr& c, Step&& step) {
    try {
      step();
    } catch (...) {
      Close(c);
    }
  }

  void Accept() {
    acceptor.async_wait(UnixStream::acceptor::wait_read, [this](const boost::system::error_code& ec) {
      if (Draining()) return;
      if (ec) {
        if (ec != asio::error::operation_aborted) Failed(platform::Fail(ec.message(), ec.value()));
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
      Failed(platform::Fail(platform::ErrnoText(err), err));
      return;
    }
    Accept();
  }

  void Serve(int fd) {
    if (!Opened()) {
      ::close(fd);  // at the bound, with every connection busy
      return;
    }
    ConnPtr c;
    try {
      c = std::make_shared<Conn>(*this, io, server, fd);
    } catch (...) {
      ::close(fd);
      Closed(nullptr);
      return;
    }
    Guarded(c, [&] {
      // The request has usually arrived with the connection: read at once,
      // and wait for the poll only when it has not.
      ssize_t n = ::recv(fd, read_buffer, sizeof read_buffer, MSG_DONTWAIT);
      if (n > 0) return Act(c, c->exchange.Received(std::string_view(read_buffer, static_cast<size_t>(n))));
      if (n < 0 && WouldBlock(errno)) return Act(c, Exchange::Next::kRead);
      Close(c);  // gone before its request
    });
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
        if (!Stop(c)) return Close(c);
        c->out = std::move(c->exchange.Reply());
        return Send(c);
      case Exchange::Next::kRun:
        if (!Stop(c)) return Close(c);
        switch (Admit(c, c->exchange.Held(), /*running=*/true)) {
          case Admission::kAdmitted:
            return Post(c);
          case Admission::kEvicted:
            return Close(c);
          case Admission::kNoRoom:
            return Refuse(c);
        }
        return;
      case Exchange::Next::kClose:
        return Close(c);
    }
  }

  // The connection waits for more of its request: the header within its
  // limit from the connection's start, a body byte within the idle limit.
  void ReadOn(const ConnPtr& c) {
    switch (Admit(c, c->exchange.Held(), /*running=*/false)) {
      case Admission::kAdmitted:
        break;
      case Admission::kEvicted:
        return Close(c);
      case Admission::kNoRoom:
        return Refuse(c);
    }
    if (!c->attached && !Attach(c)) return;
    if (c->exchange.InBody()) Arm(c, server.options().idle_limit);
    else Arm(c, server.options().header_limit - (Clock::now() - c->accepted));
    c->socket.async_wait(UnixStream::socket::wait_read, [this, c](const boost::system::error_code& ec) {
      if (c->closed) return;
      Guarded(c, [&] {
        if (ec) return Act(c, c->exchange.Received({}));
        ssize_t n = ::recv(c->fd, read_buffer, sizeof read_buffer, MSG_DONTWAIT);
        if (n < 0 && WouldBlock(errno)) return ReadOn(c);
        // The end of the stream and a failed read both end what was sent.
        Act(c, c->exchange.Received(n > 0 ? std::string_view(read_buffer, static_cast<size_t>(n))
                                          : std::string_view()));
      });
    });
  }

  // No room for the request's bytes: it is answered, not read on.
  void Refuse(const ConnPtr& c) {
    (void)Stop(c);
    Release(c);
    c->out = SerializeResponse(Server::PlainText(503, "Service Unavailable"), false);
    Send(c);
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
        c->socket.async_wait(UnixStream::socket::wait_write, [this, c](const boost::system::error_code& ec) {
          if (c->closed) return;
          if (ec) return Close(c);
          Guarded(c, [&] { Send(c); });
        });
        return;
      }
      break;  // the client is gone; nobody reads the rest
    }
    Close(c);
  }

  bool Attach(const ConnPtr& c) {
    boost::system::error_code ec;
    c->socket.assign(UnixStream(), c->fd, ec);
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

  void Close(const ConnPtr& c) {
    if (c->closed) return;
    c->closed = true;
    c->timer.cancel();
    if (c->attached) {
      boost::system::error_code ignored;
      c->socket.close(ignored);
    } else {
      ::close(c->fd);
    }
    Closed(c.get());
  }

  // The operation's reply, back from its thread; or nothing, when its
  // client had gone before it could start.
  void Reply(const ConnPtr& c, bool ran) {
    asio::post(io, [this, c, ran] {
      if (!ran) return Close(c);
      Guarded(c, [&] {
        Release(c);
        c->out = std::move(c->exchange.Reply());
        Send(c);
      });
    });
  }

  // Closed to make room (from another thread, through the owner).
  void Evicted(const ConnPtr& c) {
    asio::post(io, [this, c] { Close(c); });
  }

  // What the threads share (defined with Impl below).
  enum class Admission { kAdmitted, kEvicted, kNoRoom };
  int Listener() const;
  bool Draining() const;
  bool Opened();
  void Closed(Conn* c);
  Admission Admit(const ConnPtr& c, std::size_t held, bool running);
  bool Stop(const ConnPtr& c);
  void Release(const ConnPtr& c);
  void StopAccepting();
  void Post(ConnPtr c);
  void Failed(platform::Error error);

  Connections::Impl& owner;
  Server& server;
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  UnixStream::acceptor acceptor;  // a descriptor of its own for the listener, to wait on
  asio::steady_timer accept_retry;
  std::thread thread;
  char read_buffer[kReadChunk];
};

struct Connections::Impl {
  Impl(Server& s, HangupWatch& w, int l, ConnectionLimits lim, std::chrono::milliseconds idle)
      : server(s), watch(w), listener(l), limits(lim), idle_thread_limit(idle) {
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

  // --- the bounds, under mu ---

  // Closes the connection that has waited longest for its peer, other than
  // `keep`; false when there is none.
  bool EvictOldest(const Conn* keep) {
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      if (it->get() == keep) continue;
      ConnPtr victim = *it;
      Unlist(*victim);
      held -= victim->charged;
      victim->charged = 0;
      victim->evicted = true;
      ++evicting;
      victim->home.Evicted(victim);
      return true;
    }
    return false;
  }

  void Unlist(Conn& c) {
    if (!c.listed) return;
    waiting.erase(c.pos);
    c.listed = false;
  }

  // Counted in, or not: at the bound the oldest waiting connection makes room.
  bool Open() {
    std::lock_guard lock(mu);
    while (open - evicting >= limits.connections)
      if (!EvictOldest(nullptr)) return false;
    ++open;
    return true;
  }

  void Close(Conn* c) {
    std::lock_guard lock(mu);
    if (c) {
      Unlist(*c);
      held -= c->charged;
      c->charged = 0;
      if (c->evicted) --evicting;
    }
    --open;
    changed.notify_all();
  }

  IoThread::Admission Admit(const ConnPtr& c, std::size_t bytes, bool running) {
    std::lock_guard lock(mu);
    if (c->evicted) return IoThread::Admission::kEvicted;
    held += bytes;
    held -= c->charged;
    c->charged = bytes;
    if (running) {
      Unlist(*c);
    } else if (!c->listed) {
      c->ever_listed = true;
      waiting.push_back(c);
      c->pos = std::prev(waiting.end());
      c->listed = true;
    }
    while (held > limits.held_bytes)
      if (!EvictOldest(c.get())) return IoThread::Admission::kNoRoom;
    return IoThread::Admission::kAdmitted;
  }

  // The request is whole: it is no longer read, nor closed to make room.
  // False when it has just been closed to make room.
  bool Stop(const ConnPtr& c) {
    std::lock_guard lock(mu);
    if (c->evicted) return false;
    Unlist(*c);
    return true;
  }

  // The operation has ended: its request no longer counts.
  void Release(const ConnPtr& c) {
    std::lock_guard lock(mu);
    held -= c->charged;
    c->charged = 0;
  }

  // --- operation threads ---

  // A thread for every operation in flight: a free one, or a new one.
  void Post(ConnPtr c) {
    std::unique_lock lock(mu);
    queue.push_back(std::move(c));
    bool start = queue.size() > static_cast<size_t>(idle);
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
    // A client that has gone (the command line gave up, a page was closed)
    // is not acted for.
    if (PeerGone(c->fd)) return c->home.Reply(c, /*ran=*/false);
    const bool audited = c->exchange.Audited();
    platform::CancelSource cancel;
    std::uint64_t watch_id = 0;
    if (audited) watch_id = watch.Watch(c->fd, cancel);
    c->exchange.Run(audited ? cancel.context() : platform::Context::Background());
    if (audited) watch.Unwatch(c->fd, watch_id);
    c->home.Reply(c, /*ran=*/true);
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
  const ConnectionLimits limits;
  const std::chrono::milliseconds idle_thread_limit;
  int failed_fd = -1;
  std::vector<std::unique_ptr<IoThread>> io_threads;

  std::mutex mu;
  std::condition_variable changed;     // open, threads
  std::condition_variable work_ready;  // queue, draining
  std::atomic<bool> draining{false};
  int open = 0;      // connections accepted and not yet closed
  int evicting = 0;  // of them, closed to make room but not closed yet
  std::size_t held = 0;
  std::list<ConnPtr> waiting;  // reading their request, the longest waiting first
  int threads = 0;
  int idle = 0;
  std::deque<ConnPtr> queue;
  std::optional<platform::Error> failure;
};

int IoThread::Listener() const { return owner.listener; }
bool IoThread::Draining() const { return owner.draining; }
bool IoThread::Opened() { return owner.Open(); }
void IoThread::Closed(Conn* c) { owner.Close(c); }
IoThread::Admission IoThread::Admit(const ConnPtr& c, std::size_t held, bool running) {
  return owner.Admit(c, held, running);
}
bool IoThread::Stop(const ConnPtr& c) {
  c->timer.cancel();
  return !c->ever_listed || owner.Stop(c);
}
void IoThread::Release(const ConnPtr& c) { owner.Release(c); }
void IoThread::Post(ConnPtr c) { owner.Post(std::move(c)); }
void IoThread::Failed(platform::Error error) { owner.Failed(std::move(error)); }

void IoThread::StopAccepting() {
  boost::system::error_code ignored;
  acceptor.close(ignored);
  accept_retry.cancel();
  // Nothing is in progress on the connections reading their request: they
  // end at once.
  std::vector<ConnPtr> reading;
  {
    std::lock_guard lock(owner.mu);
    for (const auto& c : owner.waiting)
      if (&c->home == this) reading.push_back(c);
  }
  for (const auto& c : reading) Close(c);
}

Connections::Connections(Server& server, HangupWatch& watch, int listener, ConnectionLimits limits,
                         std::chrono::milliseconds idle_thread_limit)
    : impl_(std::make_unique<Impl>(server, watch, listener, limits, idle_thread_limit)) {
  impl_->failed_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Connections::~Connections() {
  impl_->StopIo();
  if (impl_->failed_fd >= 0) ::close(impl_->failed_fd);
}

int Connections::failed_fd() const { return impl_->failed_fd; }

platform::Status Connections::Start() {
  Impl& d = *impl_;
  if (d.failed_fd < 0) return platform::Fail("eventfd: " + platform::ErrnoText(errno), errno);
  int flags = ::fcntl(d.listener, F_GETFL);
  if (flags < 0 || ::fcntl(d.listener, F_SETFL, flags | O_NONBLOCK) != 0)
    return platform::Fail("listener: " + platform::ErrnoText(errno), errno);
  for (auto& t : d.io_threads) {
    // Asio waits on a descriptor of its own for the listener; accepting is
    // done on ours, close-on-exec and non-blocking from the start.
    int polled = ::fcntl(d.listener, F_DUPFD_CLOEXEC, 0);
    if (polled < 0) return platform::Fail("listener: " + platform::ErrnoText(errno), errno);
    boost::system::error_code ec;
    t->acceptor.assign(UnixStream(), polled, ec);
    if (ec) {
      ::close(polled);
      return platform::Fail("listener: " + ec.message(), ec.value());
    }
  }
  for (auto& t : d.io_threads) {
    t->work.emplace(asio::make_work_guard(t->io));
    try {
      IoThread* io = t.get();
      t->thread = std::thread([io] { io->Run(); });
    } catch (const std::system_error& e) {
      d.StopIo();
      return platform::Fail(std::string("I/O thread: ") + e.what(), EAGAIN);
    }
    asio::post(t->io, [io = t.get()] { io->Accept(); });
  }
  return {};
}

platform::Error Connections::AcceptError() {
  std::lock_guard lock(impl_->mu);
  return impl_->failure ? *impl_->failure : platform::Fail("accept failed");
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
