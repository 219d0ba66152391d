// vexa-core as the router runs it, at its real paths on a router namespace of
// its own: what anyone can plant in /tmp before it writes a log there, and
// hostile peers at the daemon's socket and the kernel's controller. Every run
// is bounded: a hang is killed and fails the test.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "router/internal/transport/http_client.h"
#include "tests/lab/net/http_peers.h"
#include "tests/lab/router-ns/router_ns.h"
#include "tests/router/child_process.h"
#include "tests/router/core_process.h"
#include "tests/router/unix_http_server.h"

namespace vexa::router {
namespace {

using namespace std::chrono_literals;
using testing::RunProgram;

using testing::kCore;
constexpr const char* kAuditLog = "/tmp/mihomo-api-audit.log";
using testing::kSocket;
// Above what the program needs for itself (measured by `version` in the same
// test), a peer may cost it no more than this.
constexpr long kMemorySlackKb = 16 * 1024;

// The cap on a reply's body, whatever its framing, in KiB: the memory
// bounds of the hostile peers below are derived from it.
constexpr long kBodyCapKb = static_cast<long>(transport::kDefaultMaxBody >> 10);

// Whether the vexa-core under test is this build's, sanitized, rather than
// the shipped one that scripts/test names in VEXA_CORE_BINARY.
bool SanitizedCore() {
#if defined(__SANITIZE_ADDRESS__)
  constexpr bool kSanitized = true;
#elif defined(__has_feature)
  constexpr bool kSanitized = __has_feature(address_sanitizer);
#else
  constexpr bool kSanitized = false;
#endif
  return kSanitized && std::getenv("VEXA_CORE_BINARY") == nullptr;
}

// What a vexa-core may cost above its own memory (`version` in the same test)
// when a bound allows it `kb`. The bounds are the shipped program's:
// scripts/test checks them once more against it, static and without
// sanitizers. This build's sanitized vexa-core keeps a byte of shadow memory
// for every eight it touches, and its allocator keeps regions per size class
// and caches per thread that the shipped one does not: the same steps cost it
// far more (the health check reading a 10 MiB profile as it streams: 1.3 MiB
// above `version` as it ships, 11.1 MiB sanitized, against a bound of 10). It
// is allowed a quarter more than the bound: enough for that, and less than
// holding one more copy of the input would cost.
long AllowedKb(long kb) { return SanitizedCore() ? kb + kb / 4 : kb; }

// The MiB of a reply near the body cap, as the program under test can read it
// within the 15 s that one outbound request may take, its reading included.
// The shipped vexa-core takes about 2 s of processor time for 30 MiB; a
// sanitized one 0.2 to 0.5 s for each MiB, which near the cap takes most of
// the limit on an idle machine, and the limit ends the read on a loaded one
// (6 MiB of small groups did not get through with 24 busy loops on 8
// processors). Against it the replies are 3 MiB (some 1.5 s, which a
// tenth of a processor gets within the limit); the bounds stay the cap's,
// and scripts/test reads near the cap against the shipped program.
std::string NearCapMb() { return SanitizedCore() ? "3" : "30"; }

class CoreLabTest : public lab::RouterNsTest {
 protected:
  // scripts/bench's peer (tests/router/bench/bench_peer.cpp) with `args`, once it listens.
  std::unique_ptr<testing::Child> Peer(std::vector<std::string> args) {
    args.insert(args.begin(), std::string(VEXA_BINARY_DIR) + "/bin/router_bench_peer");
    std::filesystem::remove("/tmp/peer.out");
    auto peer = std::make_unique<testing::Child>(args, "/tmp/peer.out");
    auto until = std::chrono::steady_clock::now() + 20s;
    while (ReadFile("/tmp/peer.out").find("ready") == std::string::npos && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    EXPECT_NE(ReadFile("/tmp/peer.out").find("ready"), std::string::npos) << "the peer never listened";
    return peer;
  }

  // A POST of `route` to a daemon of its own, as cron's command line sends
  // it but without the command line's 15 s limit (a sanitized build takes
  // longer): the reply and the daemon's peak memory in KiB.
  std::pair<testing::CoreRun, long> ThroughTheDaemon(const std::string& route) {
    const std::string peak_file = "/tmp/daemon.peak";
    std::filesystem::remove(peak_file);
    testing::Child launcher({std::string(VEXA_BINARY_DIR) + "/bin/router_peak_rss", peak_file, "--", kCore, "daemon"},
                            "/tmp/daemon.out");
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!std::filesystem::exists(kSocket) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(std::filesystem::exists(kSocket)) << "the daemon never listened";
    auto r = RunProgram("/usr/bin/curl", {"-sS", "--max-time", "110", "--unix-socket", kSocket, "-X", "POST",
                                          "http://unix" + route},
                        "/dev/null", 120s);
    // The daemon is the launcher's child; the launcher writes its peak once it ends.
    const std::string task =
        "/proc/" + std::to_string(launcher.pid()) + "/task/" + std::to_string(launcher.pid()) + "/children";
    const pid_t daemon = static_cast<pid_t>(std::atol(ReadFile(task).c_str()));
    EXPECT_GT(daemon, 0) << "no daemon under the launcher";
    if (daemon > 0) ::kill(daemon, SIGTERM);
    EXPECT_GE(launcher.Wait(20s), 0) << "the daemon did not end";
    std::filesystem::remove(kSocket);
    return {r, std::atol(ReadFile(peak_file).c_str())};
  }
};

// A sanitized build keeps what it frees aside for a while, which would count
// every buffer freed on the way; as it ships, freed memory is reused at once.
testing::ScopedEnv NoQuarantine() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return testing::ScopedEnv("ASAN_OPTIONS", std::string(asan ? asan : "") +
                                                ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
}

TEST_F(CoreLabTest, ThingsPlantedAtTheAuditLogNeitherHoldTheCommandUpNorTakeTheLine) {
  const std::string config = ReadFile(lab::kRouterConfigPath);
  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"a FIFO", [] { ASSERT_EQ(::mkfifo(kAuditLog, 0666), 0); }},
      {"a directory", [] { ASSERT_EQ(::mkdir(kAuditLog, 0777), 0); }},
      {"a symbolic link to the router's settings",
       [] { std::filesystem::create_symlink(lab::kRouterConfigPath, kAuditLog); }},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(kAuditLog);
    c.plant();
    auto r = RunProgram(kCore, {"api", "foo"}, "/dev/null", 20s);
    EXPECT_FALSE(r.timed_out) << c.name << ": the command hung";
    EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
    EXPECT_NE(r.out.find("\"not_implemented\""), std::string::npos) << c.name;
    EXPECT_EQ(ReadFile(lab::kRouterConfigPath), config) << c.name;
  }
}

// A daemon that sends its headers and half the body. The command fails and
// the action does not run a second time in-process: such a run would print
// its own reply, and would read the settings through uci, which a uci placed
// first on the search path marks.
TEST_F(CoreLabTest, ACutDaemonReplyFailsWithoutRunningTheActionInProcess) {
  WriteFile("/tmp/marker-bin/uci", "#!/bin/sh\ntouch /tmp/in-process-run\nexec /usr/sbin/uci \"$@\"\n", 0755);
  testing::ScopedEnv path("PATH", std::string("/tmp/marker-bin:") + std::getenv("PATH"));
  {
    testing::UnixHttpServer daemon(
        kSocket, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n{\"ok\":");
    auto r = RunProgram(kCore, {"lifecycle", "ensure"}, "/dev/null", 30s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Post \"http://unix/lifecycle/ensure\": unexpected EOF\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(std::filesystem::exists("/tmp/in-process-run"));
    EXPECT_EQ(daemon.requests().size(), 1u);
  }
  // Without a daemon the same command runs in-process, and shows it (the
  // teardown loads the settings once per step: slow on a loaded machine).
  auto direct = RunProgram(kCore, {"lifecycle", "ensure"}, "/dev/null", 120s);
  EXPECT_FALSE(direct.timed_out);
  EXPECT_NE(direct.out, "");
}

TEST_F(CoreLabTest, AnOversizedDaemonReplyFailsWithinBoundedMemory) {
  auto baseline = RunProgram(kCore, {"version"});
  ASSERT_EQ(baseline.exit_code, 0) << baseline.err;
  testing::UnixHttpServer daemon(kSocket, testing::UnixHttpServer::Response(200, std::string(20u << 20, ' ')));
  auto r = RunProgram(kCore, {"lifecycle", "ensure"}, "/dev/null", 30s);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Post \"http://unix/lifecycle/ensure\": http_body_too_large: limit=8388608\n");
  EXPECT_EQ(r.out, "");
  EXPECT_LT(r.max_rss_kb, baseline.max_rss_kb + kMemorySlackKb);
  std::printf("peak memory: version %ld kB, lifecycle against a 20 MB reply %ld kB\n", baseline.max_rss_kb,
              r.max_rss_kb);
}

// The kernel's controller announces a body of a terabyte: `api proxies`
// answers from its cache as for any controller failure, and stays small.
TEST_F(CoreLabTest, AControllerAnnouncingAHugeBodyCannotEndTheProgram) {
  auto baseline = RunProgram(kCore, {"version"});
  ASSERT_EQ(baseline.exit_code, 0) << baseline.err;
  const std::string huge = "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n";
  for (bool body_bytes : {true, false}) {
    lab::HttpPeer controller({}, [&](const lab::PeerRequest&) {
      lab::PeerReply r;
      r.raw = body_bytes ? huge + std::string(300, '{') : huge;
      r.hold = true;
      return r;
    });
    StorePlain({{"enabled", "1"}, {"api_addr", controller.HostPort()}});
    auto r = RunProgram(kCore, {"api", "proxies"}, "/dev/null", 60s);
    EXPECT_FALSE(r.timed_out) << body_bytes;
    EXPECT_EQ(r.exit_code, 0) << body_bytes << ": " << r.err;
    EXPECT_EQ(r.out, "{\n  \"ok\": false,\n  \"message\": \"no_proxies\"\n}\n") << body_bytes;
    EXPECT_FALSE(controller.requests().empty());
    EXPECT_LT(r.max_rss_kb, baseline.max_rss_kb + kMemorySlackKb) << body_bytes;
    std::printf("peak memory: version %ld kB, api proxies against a huge length (%s) %ld kB\n",
                baseline.max_rss_kb, body_bytes ? "body bytes in the header's read" : "the header alone",
                r.max_rss_kb);
  }
}

// A subscription near the cap on a body costs at most twice the cap above
// the program's own memory, by the command line and through the daemon
// (cron's path): the download is its one copy, checked, patched and sealed as
// it goes into the files. One long line, many small items in a chunked body,
// and a body that never ends, which is refused at the cap.
TEST_F(CoreLabTest, ASubscriptionNearTheBodyCapCostsAtMostTwiceTheCap) {
  auto quarantine = NoQuarantine();
  auto baseline = RunProgram(kCore, {"version"});
  ASSERT_EQ(baseline.exit_code, 0) << baseline.err;
  const long bound = baseline.max_rss_kb + AllowedKb(2 * kBodyCapKb);
  StorePlain({{"enabled", "0"}, {"sub_url", "http://127.0.0.1:9098/sub"}});
  struct Case {
    std::vector<std::string> peer;
    const char* message;
  } cases[] = {
      {{"9098", "profile-long", NearCapMb()}, "\"subscription_updated_service_disabled\""},
      {{"9098", "profile-many", NearCapMb()}, "\"subscription_updated_service_disabled\""},
      {{"9098", "endless"}, "\"subscription_download_failed\""},
  };
  for (const auto& c : cases) {
    auto peer = Peer(c.peer);
    std::filesystem::remove(lab::kLastProfilePath);
    std::filesystem::remove("/etc/mihomo/config.yaml");
    auto r = RunProgram(kCore, {"lifecycle", "update", "--force"}, "/dev/null", 120s);
    EXPECT_FALSE(r.timed_out) << c.peer[1];
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.peer[1] << ": " << r.out << r.err;
    EXPECT_LT(r.max_rss_kb, bound) << c.peer[1];
    auto [daemon_run, daemon_peak] = ThroughTheDaemon("/lifecycle/update?force=1");
    EXPECT_NE(daemon_run.out.find(c.message), std::string::npos) << c.peer[1] << ": " << daemon_run.out
                                                                 << daemon_run.err;
    EXPECT_GT(daemon_peak, 0);
    EXPECT_LT(daemon_peak, bound) << c.peer[1];
    if (std::string(c.message).find("updated") != std::string::npos) {
      // What was stored is sealed, and the earlier profile became the last good copy.
      EXPECT_TRUE(ReadFile("/etc/mihomo/config.yaml").starts_with("VEXACFGv1:"));
      EXPECT_TRUE(ReadFile(lab::kLastProfilePath).starts_with("VEXACFGv1:"));
    }
    std::printf("peak memory: version %ld kB, subscription (%s) %ld kB, through the daemon %ld kB, bound %ld kB\n",
                baseline.max_rss_kb, c.peer[1].c_str(), r.max_rss_kb, daemon_peak, bound);
  }
}

// The kernel controller's reply to `api proxies` is read as it comes and only
// the selector group is kept: one long string (which the parser holds while
// it reads it), a body that never ends (cut at the cap or by the request's
// time limit, whichever comes first: the cache answers), many small groups.
TEST_F(CoreLabTest, AControllerReplyNearTheBodyCapCostsAtMostTwiceTheCap) {
  auto quarantine = NoQuarantine();
  auto baseline = RunProgram(kCore, {"version"});
  ASSERT_EQ(baseline.exit_code, 0) << baseline.err;
  const long bound = baseline.max_rss_kb + AllowedKb(2 * kBodyCapKb);
  StorePlain({{"enabled", "1"}, {"api_addr", "127.0.0.1:9097"}, {"proxies_cache", R"(["cached"])"}});
  struct Case {
    std::vector<std::string> peer;
    const char* answer;
  } cases[] = {
      {{"9097", "controller-long", NearCapMb()}, "\"now\": \"a\""},
      {{"9097", "controller-endless"}, "\"cached\": true"},
      {{"9097", "controller", NearCapMb()}, "\"now\": \"Node 0000000\""},
  };
  for (const auto& c : cases) {
    auto peer = Peer(c.peer);
    const auto started = std::chrono::steady_clock::now();
    auto r = RunProgram(kCore, {"api", "proxies"}, "/dev/null", 120s);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_FALSE(r.timed_out) << c.peer[1];
    // An answer from the cache after 15 s or more: the request's time limit ended the read.
    EXPECT_NE(r.out.find(c.answer), std::string::npos)
        << c.peer[1] << " after " << took << " s (one controller request may take 15 s): " << r.out.substr(0, 300)
        << r.err;
    EXPECT_LT(r.max_rss_kb, bound) << c.peer[1];
    std::printf("peak memory: version %ld kB, api proxies (%s) %ld kB in %.1f s, bound %ld kB\n",
                baseline.max_rss_kb, c.peer[1].c_str(), r.max_rss_kb, took, bound);
  }
}

// However the controller's reply comes in, `api proxies` costs what reading
// it costs: sent a kilobyte at a time with pauses between (a reader woken for
// every piece), or cut off inside its long string as a time limit, the cap or
// a dropped connection ends a read, it costs no more than the whole reply
// sent at once. (The parser's syntax error for input that ends in a token
// quotes the whole token several times over: a read cut off late in a string
// near the cap cost over five times the string.)
TEST_F(CoreLabTest, AControllerReplyCostsTheSameHoweverItArrivesOrEnds) {
  auto quarantine = NoQuarantine();
  StorePlain({{"enabled", "1"}, {"api_addr", "127.0.0.1:9097"}, {"proxies_cache", R"(["cached"])"}});
  constexpr long kStringKb = 4 * 1024;
  struct Case {
    std::vector<std::string> peer;
    const char* answer;
  } cases[] = {
      {{"9097", "controller-long", "4"}, "\"now\": \"a\""},
      {{"9097", "controller-long", "4", "1024", "100"}, "\"now\": \"a\""},
      {{"9097", "controller-cut", "4"}, "\"cached\": true"},
  };
  long at_once = 0;
  for (const auto& c : cases) {
    auto peer = Peer(c.peer);
    auto r = RunProgram(kCore, {"api", "proxies"}, "/dev/null", 120s);
    const std::string shape = c.peer.size() > 3 ? c.peer[1] + " in pieces" : c.peer[1];
    EXPECT_FALSE(r.timed_out) << shape;
    EXPECT_NE(r.out.find(c.answer), std::string::npos) << shape << ": " << r.out.substr(0, 300) << r.err;
    if (at_once == 0) at_once = r.max_rss_kb;
    EXPECT_LT(r.max_rss_kb, at_once + kStringKb / 4) << shape;
    std::printf("peak memory: api proxies (%s, a string of %ld kB) %ld kB\n", shape.c_str(), kStringKb,
                r.max_rss_kb);
  }
}

// The health check reads the controller's address and secret from a stored
// profile of 10 MiB, sealed, without holding the plain profile: its peak stays
// below the program's own memory and the profile's size.
TEST_F(CoreLabTest, TheHealthCheckReadsA10MiBProfileWithoutHoldingIt) {
  auto quarantine = NoQuarantine();
  auto baseline = RunProgram(kCore, {"version"});
  ASSERT_EQ(baseline.exit_code, 0) << baseline.err;
  StorePlain({{"enabled", "0"}, {"sub_url", "http://127.0.0.1:9098/sub"}});
  {
    auto peer = Peer({"9098", "profile-many", "10"});
    auto stored = RunProgram(kCore, {"lifecycle", "update", "--force"}, "/dev/null", 120s);
    ASSERT_NE(stored.out.find("subscription_updated_service_disabled"), std::string::npos) << stored.out << stored.err;
  }
  ASSERT_TRUE(ReadFile("/etc/mihomo/config.yaml").starts_with("VEXACFGv1:"));
  ASSERT_GT(std::filesystem::file_size("/etc/mihomo/config.yaml"), 10u << 20);
  StorePlain({{"enabled", "0"}});  // the address and secret come from the profile again
  auto r = RunProgram(kCore, {"lifecycle", "healthcheck"}, "/dev/null", 120s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_NE(r.out.find("\"ok\": true"), std::string::npos) << r.out << r.err;
  const std::string settings = ReadFile(lab::kRouterConfigPath);
  EXPECT_NE(settings.find("127.0.0.1:9097"), std::string::npos) << settings;
  EXPECT_NE(settings.find("api_secret"), std::string::npos) << settings;
  EXPECT_LT(r.max_rss_kb, baseline.max_rss_kb + AllowedKb(10 * 1024));
  std::printf("peak memory: version %ld kB, health check with a 10 MiB stored profile %ld kB\n", baseline.max_rss_kb,
              r.max_rss_kb);
}

// Values as the web interface or a script sends them: a NUL escaped in JSON
// reaches the program as a NUL byte, a line break as a line break.
TEST_F(CoreLabTest, ControlCharactersInStatusValuesAreRefusedAndNothingIsStored) {
  StorePlain({{"enabled", "1"}, {"mode", "rule"}, {"region", "Japan"}});
  const std::string config = ReadFile(lab::kRouterConfigPath);
  struct Case {
    const char* request;
    const char* message;
  } cases[] = {
      {R"({"switch":"off","region":"AB\u0000CD"})", "invalid_region"},
      {R"({"switch":"off","mode":"rule\nexternal-controller: 0.0.0.0:9090"})", "invalid_mode"},
  };
  for (const auto& c : cases) {
    WriteFile("/tmp/request.json", c.request);
    auto r = RunProgram(kCore, {"api", "status"}, "/tmp/request.json", 30s);
    EXPECT_EQ(r.exit_code, 0) << c.request << ": " << r.err;
    EXPECT_EQ(r.out, std::string("{\n  \"ok\": false,\n  \"message\": \"") + c.message + "\"\n}\n") << c.request;
  }
  EXPECT_EQ(ReadFile(lab::kRouterConfigPath), config);
  EXPECT_EQ(Run("uci", {"changes", "mihomo"}).output, "");
}

}  // namespace
}  // namespace vexa::router

VEXA_ROUTER_NS_TEST_MAIN()
