// Load for the daemon's benchmark: N clients, each sending one request per
// connection over the unix socket (the daemon closes every connection after
// its reply) for a few seconds. Prints requests per second and the p50/p99
// latency of a whole exchange (connect, request, reply, close).
//
//   router_daemon_load SOCKET [CLIENTS [SECONDS [PATH]]]
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct ClientStats {
  std::vector<double> latencies_ms;
  long failures = 0;
};

// One exchange; true when a 200 reply came whole.
bool Exchange(const sockaddr_un& addr, const std::string& request) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    std::string reply;
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
    ok = n == 0 && reply.rfind("HTTP/1.1 200 ", 0) == 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SOCKET [CLIENTS [SECONDS [PATH]]]\n", argv[0]);
    return 2;
  }
  const std::string socket_path = argv[1];
  const int clients = argc > 2 ? std::atoi(argv[2]) : 64;
  const double seconds = argc > 3 ? std::atof(argv[3]) : 3.0;
  const std::string path = argc > 4 ? argv[4] : "/healthz";
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: unix\r\n\r\n";

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);

  std::vector<ClientStats> stats(static_cast<size_t>(clients));
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  Clock::time_point end;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      auto& s = stats[static_cast<size_t>(i)];
      s.latencies_ms.reserve(1 << 16);
      for (;;) {
        auto t0 = Clock::now();
        if (t0 >= end) break;
        bool ok = Exchange(addr, request);
        auto t1 = Clock::now();
        if (ok) s.latencies_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        else ++s.failures;
      }
    });
  }
  auto start = Clock::now();
  end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  go = true;
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<double> all;
  long failures = 0;
  for (auto& s : stats) {
    all.insert(all.end(), s.latencies_ms.begin(), s.latencies_ms.end());
    failures += s.failures;
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))]; };
  std::printf("requests/s=%.0f p50_ms=%.2f p99_ms=%.2f requests=%zu failures=%ld clients=%d seconds=%.1f\n",
              static_cast<double>(all.size()) / elapsed, pct(0.50), pct(0.99), all.size(), failures, clients, elapsed);
  return failures == 0 ? 0 : 1;
}
