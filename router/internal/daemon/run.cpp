#include "router/internal/daemon/run.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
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

// Accept errors that pass: the peer gave up, or the process is short of
// descriptors or memory for a moment.
bool Transient(int err) {
  return err == EINTR || err == ECONNABORTED || err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM ||
         err == EPROTO || err == EPERM;
}

// What the daemon owns for its whole life. Requests abandoned at shutdown and
// background jobs may still use it when Run returns, so it is never freed.
struct Daemon {
  std::unique_ptr<transport::Client> client;
  std::unique_ptr<service::APIService> api;
  std::unique_ptr<Server> server;
  std::unique_ptr<Connections> connections;
};

}  // namespace

platform::Status Run(const platform::Context& ctx, const std::string& socket_path) {
  // Before any thread exists: every thread inherits the mask, so the signals
  // reach only the signalfd below and never end a thread's system call.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A client gone before its reply must not end the daemon; children get the
  // default back from the runner.
  ::signal(SIGPIPE, SIG_IGN);

  auto socket = SocketFile::Listen(socket_path.empty() ? config::kDefaultSocketPath : socket_path);
  if (!socket) return socket.err();

  OwnedFd signals{::signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK)};
  OwnedFd cancelled{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  if (signals.fd < 0 || cancelled.fd < 0) return platform::fail("signalfd: " + platform::ErrnoText(errno), errno);
  auto watch = HangupWatch::Start();
  if (!watch) return watch.err();

  auto* d = new Daemon;
  d->client = transport::Client::New(config::kDefaultUserAgent, config::kSubscriptionClientID);
  d->api = service::NewAPIService(d->client.get());
  d->server = std::make_unique<Server>(*d->api);
  d->connections = std::make_unique<Connections>(*d->server, **watch);

  int wake = cancelled.fd;
  auto hook = ctx.OnCancel([wake] {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });

  platform::Status served;
  bool busy = false;  // short of descriptors: pause accepting for a moment
  for (bool stop = false; !stop;) {
    pollfd fds[3] = {{signals.fd, POLLIN, 0}, {cancelled.fd, POLLIN, 0}, {socket->fd(), POLLIN, 0}};
    int n = ::poll(fds, busy ? 2 : 3, busy ? 50 : -1);
    busy = false;
    if (n < 0) {
      if (errno == EINTR) continue;
      served = platform::fail("poll: " + platform::ErrnoText(errno), errno);
      break;
    }
    if (fds[0].revents || fds[1].revents) break;
    // Every connection already queued, then back to waiting.
    for (;;) {
      int c = ::accept4(socket->fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        d->connections->Serve(c);
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (Transient(errno)) {
        busy = errno != EINTR && errno != ECONNABORTED;
        if (busy) break;
        continue;
      }
      served = platform::fail("accept unix " + socket->path() + ": " + platform::ErrnoText(errno), errno);
      stop = true;
      break;
    }
  }
  hook.reset();

  // Stop accepting first: a client that comes now is refused and runs its
  // lifecycle action in-process instead of waiting on a daemon that leaves.
  socket->StopListening();
  if (served) d->connections->Drain(kDrainLimit);
  socket->Close();
  return served;
}

}  // namespace vexa::router::daemon
