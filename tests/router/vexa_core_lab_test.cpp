// vexa-core as the router runs it, at its real paths on a router namespace of
// its own: what anyone can plant in /tmp before it writes a log there, and
// hostile peers at the daemon's socket and the kernel's controller. Every run
// is bounded: a hang is killed and fails the test.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "tests/lab/net/http_peers.h"
#include "tests/lab/router-ns/router_ns.h"
#include "tests/router/core_process.h"
#include "tests/router/unix_http_server.h"

namespace vexa::router {
namespace {

using namespace std::chrono_literals;
using testing::RunProgram;

constexpr const char* kCore = "/usr/bin/vexa-core";
constexpr const char* kAuditLog = "/tmp/mihomo-api-audit.log";
constexpr const char* kSocket = "/var/run/vexad.sock";
// Above what the program needs for itself (measured by `version` in the same
// test), a peer may cost it no more than this.
constexpr long kMemorySlackKb = 16 * 1024;

class CoreLabTest : public lab::RouterNsTest {};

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
    StorePlain({{"enabled", "1"}, {"api_addr", controller.hostPort()}});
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
