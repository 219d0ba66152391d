// The daemon's connections over real sockets: a request is cancelled when its
// client hangs up and never runs when its client left before its turn (a
// client that only half-closes is not gone), a silent client is dropped after
// the header limit, a stalled body ends the connection unanswered, operations never wait for each other's threads, the
// bounds on connections and held bytes make room by closing the longest
// waiting ones, and the drain closes waiting connections at once while it
// gives running requests a bounded time.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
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
#include "router/internal/platform/files.h"
#include "tests/router/api_stub.h"
#include "tests/router/send_all.h"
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
  explicit ConnectionsHarness(std::chrono::milliseconds limits = 300ms, ConnectionLimits bounds = {},
                              bool start = true)
      : server(api, ServerOptions{dir / "audit.log", &platform::SystemClock(), limits, limits}),
        connections(server, *watch, socket.fd(), bounds, 200ms) {
    if (start) EXPECT_TRUE(connections.Start());
  }
  // No thread may outlive what it uses.
  ~ConnectionsHarness() { EXPECT_TRUE(connections.Drain(20s)) << "a connection's thread never ended"; }

  testing::TestDir dir;
  BlockingService api;
  Server server;
  SocketFile socket = SocketFile::Listen(dir / "d.sock").value();
  HangupWatch* watch = *HangupWatch::Start();
  Connections connections;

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

// Operations that wait (here: for their release, as a status poll waits for
// the status lock) never keep another from starting: each has a thread, and
// the threads end once idle. Waiting clients hold none.
TEST(DaemonConnections, EveryOperationGetsAThreadAndTheThreadsEndWhenIdle) {
  ConnectionsHarness h(60s);
  const int before = Threads();
  // Clients that send nothing, or half a request line, hold no thread.
  std::vector<Client> slow(200);
  for (size_t i = 0; i < slow.size(); ++i) {
    slow[i] = h.Connect();
    if (i % 2) slow[i].Send("GET /hea");
  }
  constexpr int kBusy = 41;
  std::vector<Client> busy(kBusy);
  for (auto& c : busy) {
    c = h.Connect();
    c.Send(kEnsure);
  }
  h.api.WaitEntered(kBusy);  // all at once: none waits behind another
  Client health = h.Connect();
  health.Send(kHealthz);
  EXPECT_TRUE(health.ReadToEnd(5s).starts_with("HTTP/1.1 200 OK\r\n")) << "the daemon stopped answering";
  EXPECT_LE(Threads(), before + kBusy);
  h.api.Release();
  for (auto& c : busy) EXPECT_TRUE(c.ReadToEnd(5s).starts_with("HTTP/1.1 200 OK\r\n"));
  // Threads idle for 200 ms end, all of them.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (Threads() > before && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Threads(), before);
}

// The client sent its request and left before the daemon took it (closed,
// or shut down both ways): nothing runs for it, not even the audit line.
// The next request runs as usual.
TEST(DaemonConnections, ARequestWhoseClientLeftBeforeItsTurnNeverRuns) {
  ConnectionsHarness h(60s, {}, /*start=*/false);
  {
    Client gone = h.Connect();  // waits in the listener's queue
    gone.Send(kEnsure);
  }
  // Gone both ways without closing: shut down reading and writing.
  Client shut = h.Connect();
  shut.Send(kEnsure);
  ASSERT_EQ(::shutdown(shut.fd, SHUT_RDWR), 0);
  ASSERT_TRUE(h.connections.Start());
  Client stays = h.Connect();
  stays.Send(kEnsure);
  h.api.WaitEntered();
  h.api.Release();
  EXPECT_TRUE(stays.ReadToEnd(5s).starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(h.api.Entered(), 1);
  auto audit = platform::ReadFile(h.dir / "audit.log");
  ASSERT_TRUE(audit);
  EXPECT_EQ(std::count(audit->begin(), audit->end(), '\n'), 1) << *audit;
}

// A client that shuts down its writing side after a whole request (`nc -N`)
// still reads: its request runs, is not cancelled, and is answered, whether
// it half-closed before the daemon took the request or while it ran.
TEST(DaemonConnections, AClientThatHalfClosesAfterItsRequestGetsItsReply) {
  ConnectionsHarness h(60s, {}, /*start=*/false);
  Client early = h.Connect();  // waits in the listener's queue
  early.Send(kEnsure);
  ASSERT_EQ(::shutdown(early.fd, SHUT_WR), 0);
  ASSERT_TRUE(h.connections.Start());
  Client late = h.Connect();
  late.Send(kEnsure);
  h.api.WaitEntered(2);
  ASSERT_EQ(::shutdown(late.fd, SHUT_WR), 0);
  h.api.Release();
  for (Client* c : {&early, &late}) {
    std::string reply = c->ReadToEnd(5s);
    EXPECT_TRUE(reply.ends_with("\"message\": \"released\"\n}")) << reply;
  }
  EXPECT_EQ(h.api.Entered(), 2);
}

// Whether the daemon has closed a client's connection, looking for at most
// `limit`.
bool ClosedByDaemon(Client& c, std::chrono::milliseconds limit) { return c.ReadToEnd(limit).rfind("<open>", 0) != 0; }

// At the bound on connections, the one that has waited longest for its
// request makes room for a new one; when every connection runs an operation,
// a new one is closed at once and the running ones go on.
TEST(DaemonConnections, AtTheConnectionBoundTheWaitingMakeRoomAndBusyOnesStay) {
  ConnectionsHarness h(60s, ConnectionLimits{8, 8 << 20});
  std::vector<Client> silent(11);
  for (auto& c : silent) c = h.Connect();
  Client health = h.Connect();
  health.Send(kHealthz);
  EXPECT_TRUE(health.ReadToEnd(5s).starts_with("HTTP/1.1 200 OK\r\n"));
  // Eleven silent ones and a request, eight places: three or four of the
  // silent ones were closed (four when the request came before the last of
  // them was counted in).
  auto count_closed = [&](std::chrono::milliseconds limit) {
    int closed = 0;
    for (auto& c : silent) closed += ClosedByDaemon(c, limit) ? 1 : 0;
    return closed;
  };
  auto deadline = std::chrono::steady_clock::now() + 10s;
  int closed = count_closed(0ms);
  while (closed < 3 && std::chrono::steady_clock::now() < deadline) closed = count_closed(10ms);
  EXPECT_GE(closed, 3) << "silent connections closed to make room";
  EXPECT_LE(closed, 4);
  silent.clear();

  std::vector<Client> busy(8);
  for (auto& c : busy) {
    c = h.Connect();
    c.Send(kEnsure);
  }
  h.api.WaitEntered(8);
  Client refused = h.Connect();
  (void)::send(refused.fd, kHealthz.data(), kHealthz.size(), MSG_NOSIGNAL);  // may find it closed already
  EXPECT_EQ(refused.ReadToEnd(5s), "");                                       // closed unanswered
  h.api.Release();
  for (auto& c : busy) EXPECT_TRUE(c.ReadToEnd(5s).starts_with("HTTP/1.1 200 OK\r\n"));
  Client again = h.Connect();
  again.Send(kHealthz);
  EXPECT_TRUE(again.ReadToEnd(5s).starts_with("HTTP/1.1 200 OK\r\n"));
}

// Bodies of a megabyte each, held unfinished: no more than the bound on
// held bytes stays in memory. The older holders are closed to make room for
// newer ones, and a small request still gets through.
TEST(DaemonConnections, BodiesHeldUnfinishedStayWithinTheBoundOnHeldBytes) {
  ConnectionsHarness h(60s, ConnectionLimits{64, 2500000});
  constexpr int kHolders = 6;
  const std::string head = "POST /status HTTP/1.1\r\nHost: unix\r\nContent-Length: 1000000\r\n\r\n";
  std::vector<Client> holders(kHolders);
  std::vector<std::thread> senders;
  for (auto& c : holders) {
    c = h.Connect();
    senders.emplace_back([fd = c.fd, &head] { testing::SendAll(fd, head + std::string(600000, ' ')); });
  }
  for (auto& t : senders) t.join();
  // Two reserved bodies fit in 2.5 MB, three do not.
  auto count_closed = [&] {
    int closed = 0;
    for (auto& c : holders) closed += ClosedByDaemon(c, 10ms) ? 1 : 0;
    return closed;
  };
  auto deadline = std::chrono::steady_clock::now() + 10s;
  int closed = count_closed();
  while (closed < kHolders - 2 && std::chrono::steady_clock::now() < deadline) closed = count_closed();
  EXPECT_EQ(closed, kHolders - 2) << "holders closed to stay within the bound";

  Client small = h.Connect();
  small.Send("POST /status HTTP/1.1\r\nHost: unix\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_TRUE(small.ReadToEnd(5s).starts_with("HTTP/1.1 200 OK\r\n"));
}

// Requests whose bytes once threw out of the HTTP library on an I/O thread
// and ended the daemon: each is answered, and the daemon goes on.
TEST(DaemonConnections, ARequestThatOnceEndedTheDaemonIsAnswered) {
  ConnectionsHarness h;
  const std::string k70(70000, 'a');
  struct Case {
    std::string request;
    const char* status_line;
  } cases[] = {
      {"GET //" + k70 + " HTTP/1.1\r\nHost: unix\r\n\r\n", "HTTP/1.1 414 "},
      {"GET /a/..?" + k70 + " HTTP/1.1\r\nHost: unix\r\n\r\n", "HTTP/1.1 414 "},
      {"GET /healthz HTTP/1.1\r\nHost: unix\r\nX-VEXA-Source: " + k70 + "\r\n\r\n", "HTTP/1.1 431 "},
  };
  for (const auto& c : cases) {
    Client client = h.Connect();
    client.Send(c.request);
    std::string reply = client.ReadToEnd(5s);
    EXPECT_TRUE(reply.starts_with(c.status_line)) << reply.substr(0, 80);
    Client health = h.Connect();
    health.Send(kHealthz);
    EXPECT_TRUE(health.ReadToEnd(5s).starts_with("HTTP/1.1 200 OK\r\n")) << "the daemon stopped answering";
  }
}

}  // namespace
}  // namespace vexa::router::daemon
