// The daemon's connections over real sockets: a request is cancelled when its
// client hangs up, a silent client is dropped after the header limit, a stalled
// body ends the connection unanswered, and the drain closes waiting
// connections at once while it gives running requests a bounded time.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "router/internal/daemon/connections.h"
#include "router/internal/daemon/hangup_watch.h"
#include "router/internal/daemon/socket_file.h"
#include "tests/router/api_stub.h"
#include "tests/router/test_dir.h"

namespace vexa::router::daemon {
namespace {

using namespace std::chrono_literals;
using platform::Context;

// Ensure runs until its context ends or it is released; each step is signalled.
class BlockingService : public testing::APIStub {
 public:
  service::LifecycleResult Ensure(const Context& ctx) override {
    std::unique_lock lock(mu_);
    ++entered_;
    changed_.notify_all();
    auto hook = ctx.OnCancel([this] {
      std::lock_guard l(mu_);
      changed_.notify_all();
    });
    bool ended = changed_.wait_for(lock, 20s, [&] { return released_ || ctx.Done(); });
    outcome_ = !ended ? "never ended" : ctx.Done() ? "cancelled" : "released";
    changed_.notify_all();
    return {true, outcome_};
  }
  void WaitEntered(int requests = 1) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(changed_.wait_for(lock, 20s, [&] { return entered_ >= requests; }))
        << entered_ << " of " << requests << " requests reached Ensure";
  }
  // The outcome once Ensure has ended, waiting at most `limit`; "" when it has not.
  std::string Outcome(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, limit, [&] { return !outcome_.empty(); });
    return outcome_;
  }
  int Entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool released_ = false;
  std::string outcome_;
};

struct Client {
  int fd = -1;
  Client() = default;
  explicit Client(int f) : fd(f) {}
  Client(Client&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Client& operator=(Client&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Client() {
    if (fd >= 0) ::close(fd);
  }
  void Send(const std::string& bytes) { ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), (ssize_t)bytes.size()); }
  // Everything until the server closes, within `limit`; "<open>" when it did not close.
  std::string ReadToEnd(std::chrono::milliseconds limit) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "<open>" + out;
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }
};

struct ConnectionsHarness {
  explicit ConnectionsHarness(std::chrono::milliseconds limits = 300ms)
      : server(api, ServerOptions{dir / "audit.log", &platform::SystemClock(), limits, limits}) {
    EXPECT_TRUE(connections.Start());
  }
  // No thread may outlive what it uses.
  ~ConnectionsHarness() { EXPECT_TRUE(connections.Drain(20s)) << "a connection's thread never ended"; }

  testing::TestDir dir;
  BlockingService api;
  Server server;
  SocketFile socket = SocketFile::Listen(dir / "d.sock").value();
  HangupWatch* watch = *HangupWatch::Start();
  Connections connections{server, *watch, socket.fd(), 200ms};

  Client Connect() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.path().c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    return Client{fd};
  }
};

const std::string kEnsure = "POST /lifecycle/ensure HTTP/1.1\r\nHost: unix\r\n\r\n";
const std::string kHealthz = "GET /healthz HTTP/1.1\r\nHost: unix\r\n\r\n";

TEST(DaemonConnections, AClientThatHangsUpCancelsItsRequest) {
  ConnectionsHarness h;
  Client c = h.Connect();
  c.Send(kEnsure);
  h.api.WaitEntered();
  ::close(c.fd);
  c.fd = -1;
  EXPECT_EQ(h.api.Outcome(5s), "cancelled");
  EXPECT_TRUE(h.connections.Drain(5s)) << "the connection's thread never ended";
}

TEST(DaemonConnections, ARequestWhoseClientStaysIsAnswered) {
  ConnectionsHarness h;
  Client c = h.Connect();
  c.Send(kEnsure);
  h.api.WaitEntered();
  // Bytes after the request (a pipelined second one) neither cancel nor stall it.
  c.Send(kHealthz);
  h.api.Release();
  std::string reply = c.ReadToEnd(5s);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("\"message\": \"released\"\n}")) << reply;
}

TEST(DaemonConnections, SilentAndStalledClientsAreDroppedWhileOthersAreServed) {
  ConnectionsHarness h;
  Client silent = h.Connect();
  Client stalled = h.Connect();
  stalled.Send("POST /status HTTP/1.1\r\nHost: unix\r\nContent-Length: 10\r\n\r\n{\"a\"");
  Client partial = h.Connect();
  partial.Send("GET /healthz HTTP/1.1\r\nHost:");
  Client healthy = h.Connect();
  healthy.Send(kHealthz);
  EXPECT_TRUE(healthy.ReadToEnd(5s).starts_with("HTTP/1.1 200 OK\r\n"));
  // Closed without a reply once the limits (300 ms here) have passed.
  EXPECT_EQ(silent.ReadToEnd(5s), "");
  EXPECT_EQ(stalled.ReadToEnd(5s), "");
  EXPECT_EQ(partial.ReadToEnd(5s), "");
  EXPECT_TRUE(h.connections.Drain(5s));
}

TEST(DaemonConnections, DrainClosesWaitingConnectionsAndBoundsRunningOnes) {
  ConnectionsHarness h(60s);
  Client waiting = h.Connect();
  Client running = h.Connect();
  running.Send(kEnsure);
  h.api.WaitEntered();

  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(h.connections.Drain(300ms));  // the running request holds on
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(waiting.ReadToEnd(5s), "");  // closed at once, not after its 60 s
  // Accepting has stopped: a new client is refused (the command line then
  // runs its action in-process).
  int late = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, h.socket.path().c_str(), sizeof addr.sun_path - 1);
  EXPECT_NE(::connect(late, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  ::close(late);

  h.api.Release();
  EXPECT_TRUE(h.connections.Drain(5s));
  EXPECT_TRUE(running.ReadToEnd(5s).ends_with("\"message\": \"released\"\n}"));
}

int Threads() {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                        std::filesystem::directory_iterator()));
}

TEST(DaemonConnections, OperationsRunOnABoundedSetOfThreadsThatEndWhenIdle) {
  ConnectionsHarness h(60s);
  const int before = Threads();
  // Clients that send nothing, or half a request line, hold no thread.
  std::vector<Client> slow(200);
  for (size_t i = 0; i < slow.size(); ++i) {
    slow[i] = h.Connect();
    if (i % 2) slow[i].Send("GET /hea");
  }
  std::vector<Client> busy(kMaxOperationThreads + 1);
  for (auto& c : busy) {
    c = h.Connect();
    c.Send(kEnsure);
  }
  h.api.WaitEntered(kMaxOperationThreads);  // as many at once as there are threads
  Client health = h.Connect();
  health.Send(kHealthz);
  EXPECT_TRUE(health.ReadToEnd(5s).starts_with("HTTP/1.1 200 OK\r\n")) << "the daemon stopped answering";
  // The one request more waits for a thread: none ends before the release.
  EXPECT_EQ(h.api.Entered(), kMaxOperationThreads);
  EXPECT_LE(Threads(), before + kMaxOperationThreads);
  h.api.Release();
  for (auto& c : busy) EXPECT_TRUE(c.ReadToEnd(5s).starts_with("HTTP/1.1 200 OK\r\n"));
  // Threads idle for 200 ms end, all of them.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (Threads() > before && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Threads(), before);
}

}  // namespace
}  // namespace vexa::router::daemon
