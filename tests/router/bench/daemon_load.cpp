// Load for the daemon's benchmark: N clients, each sending one request per
// connection over the unix socket (the daemon closes every connection after
// its reply) for a few seconds. Prints requests per second and the p50/p99
// latency of a whole exchange (connect, request, reply, close).
//
//   router_daemon_load SOCKET [CLIENTS [SECONDS [PATH]]]
//
// Slow clients: HELD connections that each send half a request line and wait,
// while one client asks PATH again and again, from before the first of them
// connects until SECONDS after the last; prints the latency of those fresh
// requests while the slow ones ramp up and while they are held, and, with
// --pid, the daemon's threads and RSS while all are held.
//
//   router_daemon_load SOCKET --hold HELD [--pid PID] [SECONDS [PATH]]
//
// Held bodies: CLIENTS connections that each send a POST /status announcing
// SIZE + 1 bytes of body and send SIZE of them, then hold; prints how many
// the daemon closed to make room and its peak and current memory (VmHWM,
// VmRSS of PID) while they are held.
//
//   router_daemon_load SOCKET --bodies CLIENTS SIZE --pid PID
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/router/send_all.h"

namespace {

using Clock = std::chrono::steady_clock;

struct ClientStats {
  std::vector<double> latencies_ms;
  long failures = 0;
};

// One exchange; true when a 200 reply came whole (within `limit_s` seconds of
// silence, when given).
bool Exchange(const sockaddr_un& addr, const std::string& request, int limit_s = 0) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (limit_s > 0) {
    timeval tv{limit_s, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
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

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

// A field of /proc/PID/status in KiB ("VmHWM:", "VmRSS:"); -1 when unread.
long StatusKb(int pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
  return -1;
}

// "Threads:" and "VmRSS:" of a process.
std::string ThreadsAndRss(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line, threads = "?", rss = "?";
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) threads = line.substr(line.find_first_not_of(" \t", 8));
    if (line.rfind("VmRSS:", 0) == 0) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.2f", std::atof(line.c_str() + 6) / 1024);
      rss = buf;
    }
  }
  return "threads=" + threads + " rss_mib=" + rss;
}

int HoldSlowClients(const sockaddr_un& addr, int held, int pid, double seconds, const std::string& request) {
  // Every slow client is a descriptor of ours.
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &nofile);

  std::mutex mu;
  std::vector<double> ramp, hold;
  long failures = 0;
  std::atomic<int> phase{0};  // 0 ramping up, 1 held, 2 done
  std::thread probe([&] {
    while (phase.load() < 2) {
      auto t0 = Clock::now();
      bool ok = Exchange(addr, request, 5);
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      std::lock_guard lock(mu);
      if (!ok) ++failures;
      else (phase.load() == 0 ? ramp : hold).push_back(ms);
    }
  });
  std::vector<int> slow;
  for (int i = 0; i < held; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      break;
    }
    (void)::send(fd, "GET /hea", 8, MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  phase = 1;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  std::string daemon = pid > 0 ? " " + ThreadsAndRss(pid) : "";
  phase = 2;
  probe.join();
  for (int fd : slow) ::close(fd);
  std::lock_guard lock(mu);
  std::printf("held=%zu ramp: p50_ms=%.2f p99_ms=%.2f max_ms=%.2f (%zu) held: p50_ms=%.2f p99_ms=%.2f max_ms=%.2f (%zu) "
              "failures=%ld%s\n",
              slow.size(), Percentile(ramp, 0.5), Percentile(ramp, 0.99), Percentile(ramp, 1), ramp.size(),
              Percentile(hold, 0.5), Percentile(hold, 0.99), Percentile(hold, 1), hold.size(), failures,
              daemon.c_str());
  return failures == 0 && static_cast<int>(slow.size()) == held ? 0 : 1;
}

int HoldBodies(const sockaddr_un& addr, int clients, size_t size, int pid) {
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &nofile);
  const std::string head =
      "POST /status HTTP/1.1\r\nHost: unix\r\nContent-Length: " + std::to_string(size + 1) + "\r\n\r\n";
  const std::string body(size, ' ');
  std::vector<int> fds;
  std::vector<std::thread> senders;
  for (int i = 0; i < clients; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      if (fd >= 0) ::close(fd);
      break;
    }
    fds.push_back(fd);
    senders.emplace_back([fd, &head, &body] {
      if (vexa::router::testing::SendAll(fd, head)) vexa::router::testing::SendAll(fd, body);
    });
  }
  for (auto& t : senders) t.join();
  int closed = 0;
  for (int fd : fds) {
    char c;
    closed += ::recv(fd, &c, 1, MSG_DONTWAIT) == 0 ? 1 : 0;
  }
  std::printf("clients=%zu closed_to_make_room=%d peak_kib=%ld rss_kib=%ld\n", fds.size(), closed,
              StatusKb(pid, "VmHWM:"), StatusKb(pid, "VmRSS:"));
  for (int fd : fds) ::close(fd);
  return static_cast<int>(fds.size()) == clients ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s SOCKET [CLIENTS [SECONDS [PATH]]] | SOCKET --hold HELD [--pid PID] [SECONDS [PATH]] | "
                 "SOCKET --bodies CLIENTS SIZE --pid PID\n",
                 argv[0]);
    return 2;
  }
  if (argc > 6 && std::string(argv[2]) == "--bodies" && std::string(argv[5]) == "--pid") {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
    return HoldBodies(addr, std::atoi(argv[3]), std::strtoull(argv[4], nullptr, 10), std::atoi(argv[6]));
  }
  if (argc > 3 && std::string(argv[2]) == "--hold") {
    const int held = std::atoi(argv[3]);
    int pid = 0, at = 4;
    if (argc > at + 1 && std::string(argv[at]) == "--pid") {
      pid = std::atoi(argv[at + 1]);
      at += 2;
    }
    const double seconds = argc > at ? std::atof(argv[at]) : 3.0;
    const std::string path = argc > at + 1 ? argv[at + 1] : "/healthz";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
    return HoldSlowClients(addr, held, pid, seconds, "GET " + path + " HTTP/1.1\r\nHost: unix\r\n\r\n");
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
