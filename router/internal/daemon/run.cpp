#include "router/internal/daemon/run.h"

#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "router/internal/config/build_values.h"
#include "router/internal/daemon/connections.h"
#include "router/internal/daemon/hangup_watch.h"
#include "router/internal/daemon/server.h"
#include "router/internal/daemon/socket_file.h"
#include "router/internal/platform/errno_text.h"
#include "router/internal/service/api_service.h"
#include "router/internal/transport/client.h"

namespace vexa::router::daemon {

namespace {

constexpr std::chrono::milliseconds kDrainLimit{5000};

// A descriptor closed on every way out of Run.
struct OwnedFd {
  int fd = -1;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// What the daemon owns for its whole life. Requests abandoned at shutdown and
// background jobs may still use it when Run returns, so it is never freed.
struct Daemon {
  explicit Daemon(SocketFile s) : socket(std::move(s)) {}
  SocketFile socket;
  std::unique_ptr<transport::Client> client;
  std::unique_ptr<service::APIService> api;
  std::unique_ptr<Server> server;
  std::unique_ptr<Connections> connections;
};

// The process settings a long-running daemon needs, made before any thread
// exists; the stop signals (SIGINT, SIGTERM) are blocked, to be read from a
// signalfd.
sigset_t PrepareProcess() {
  // Every thread inherits the mask, so the signals reach only the signalfd
  // and never end a thread's system call.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A client gone before its reply must not end the daemon; children get the
  // default back from the runner.
  ::signal(SIGPIPE, SIG_IGN);
#ifdef __GLIBC__
  // One malloc arena per thread (the default, up to eight per core) would
  // leave a partly used heap behind every request thread of a burst; the
  // requests allocate little, so two arenas serve them as well.
  ::mallopt(M_ARENA_MAX, 2);
  // A profile of megabytes passes through several buffers of its size: they
  // are mapped on their own and returned at once when freed, never left in
  // the heap (where a huge-page hint given for them would outlive them).
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
  return stop_signals;
}

// Every connection is a descriptor: the daemon takes all it may have (its
// init script sets no limit, and the soft one is often a quarter of the hard
// one), and sizes its bound on connections by them. The programs it starts
// inherit the same limit.
ConnectionLimits RaiseDescriptorLimit() {
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) != 0) return {};
  if (nofile.rlim_cur < nofile.rlim_max && nofile.rlim_max != RLIM_INFINITY) {
    rlimit raised = nofile;
    raised.rlim_cur = nofile.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) nofile = raised;
  }
  return LimitsForDescriptors(nofile.rlim_cur);
}

// The service behind the socket and the threads that take its connections.
platform::Status StartServing(Daemon& d) {
  auto watch = HangupWatch::Start();
  if (!watch) return watch.err();
  d.client = transport::Client::New(config::kDefaultUserAgent, config::kSubscriptionClientID);
  d.api = service::NewAPIService(d.client.get());
  d.server = std::make_unique<Server>(*d.api);
  d.connections = std::make_unique<Connections>(*d.server, **watch, d.socket.fd(), RaiseDescriptorLimit());
  return d.connections->Start();
}

// Until a stop signal, the context's cancellation or a failed accept; the
// failure, if one ended it.
platform::Status ServeUntilStopped(const platform::Context& ctx, Daemon& d, int signals, int cancelled) {
  auto hook = ctx.OnCancel([cancelled] {
    uint64_t one = 1;
    (void)!::write(cancelled, &one, sizeof one);
  });
  for (;;) {
    pollfd fds[3] = {{signals, POLLIN, 0}, {cancelled, POLLIN, 0}, {d.connections->failed_fd(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return platform::Fail("poll: " + platform::ErrnoText(errno), errno);
    }
    if (fds[2].revents) {
      auto err = d.connections->AcceptError();
      return platform::Fail("accept unix " + d.socket.path() + ": " + err.text, err.sys_errno);
    }
    if (fds[0].revents || fds[1].revents) return {};
  }
}

// A client that comes from now on is refused and runs its lifecycle action
// in-process instead of waiting on a daemon that leaves.
void ShutDown(Daemon& d, bool served) {
  bool drained = d.connections->Drain(served ? kDrainLimit : std::chrono::milliseconds(0));
  // A thread still running may still touch the listener: its descriptor
  // stays open (and its number taken) until the process ends.
  if (drained) d.socket.Close();
  else d.socket.Remove();
}

}  // namespace

platform::Status Run(const platform::Context& ctx, const std::string& socket_path) {
  sigset_t stop_signals = PrepareProcess();
  auto listened = SocketFile::Listen(socket_path.empty() ? config::kDefaultSocketPath : socket_path);
  if (!listened) return listened.err();
  auto* d = new Daemon(std::move(*listened));

  OwnedFd signals{::signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK)};
  OwnedFd cancelled{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  if (signals.fd < 0 || cancelled.fd < 0) {
    d->socket.Close();
    return platform::Fail("signalfd: " + platform::ErrnoText(errno), errno);
  }
  if (auto started = StartServing(*d); !started) {
    d->socket.Close();
    return started;
  }
  platform::Status served = ServeUntilStopped(ctx, *d, signals.fd, cancelled.fd);
  ShutDown(*d, served.ok());
  return served;
}

}  // namespace vexa::router::daemon
