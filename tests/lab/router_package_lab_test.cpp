// The lab's model of the router package, its service and hooks, and the router's
// SSH going away and coming back. Needs root.
#include <gtest/gtest.h>

#include <string>

#include "tests/lab/lab_router.h"
#include "tests/lab/router_package.h"

namespace vexa::lab {
namespace {

class RouterPackageTest : public LabTest {};

// Puts the printed state and the exit status in one string, so one comparison checks both: a
// stopped service gives "inactive\nexit 3".
std::string status_of(const Router& r) {
  ProcessResult s = r.exec("/etc/init.d/mihomo status");
  return s.out + "exit " + std::to_string(s.status);
}

// A started instance shows under its own name once its exec is done: waits up to
// 10 s for it. Instances that were ended are gone before stop or restart return.
bool runs(const Router& r, const std::string& program) {
  // The loop runs inside the router, so the whole wait is one exec; 200 sleeps of 0.05 s make the
  // 10 s, and running out of them exits 1, which gives false.
  return r.exec("i=0; until pidof " + program + " >/dev/null; do [ $i -lt 200 ] || exit 1; sleep 0.05; i=$((i+1)); done")
             .status == 0;
}
// Looks once, without waiting: it can rely on stop and restart returning only after the ended
// instances are gone.
bool absent(const Router& r, const std::string& program) { return r.exec("pidof " + program).status != 0; }

TEST_F(RouterPackageTest, ServiceRunsTheDaemonAndTheKernelOnlyWhenSwitchedOn) {
  Router r = Router::start({});
  install_router_package(r, {.version = "2026.7.22.4-r9"});
  EXPECT_EQ(r.exec("opkg list-installed luci-app-mihomo").out, "luci-app-mihomo - 2026.7.22.4-r9\n");
  EXPECT_EQ(r.exec("/etc/init.d/mihomo enabled").status, 0);  // the postinst enables it at boot
  EXPECT_EQ(status_of(r), "inactive\nexit 3");

  ASSERT_EQ(r.exec("/etc/init.d/mihomo start").status, 0);
  EXPECT_EQ(status_of(r), "running\nexit 0");
  EXPECT_TRUE(runs(r, "vexa-core"));
  EXPECT_TRUE(absent(r, "mihomo"));
  // pidof matches the name only; the process list shows that the program was started with the
  // daemon argument.
  EXPECT_NE(r.exec("ps w").out.find("/usr/bin/vexa-core daemon"), std::string::npos);

  r.exec("uci set mihomo.main.enabled=1 && uci commit mihomo");
  // A second start on a running service is enough to bring up the kernel; no restart is needed
  // once enabled is 1.
  ASSERT_EQ(r.exec("/etc/init.d/mihomo start").status, 0);
  EXPECT_TRUE(runs(r, "vexa-core") && runs(r, "mihomo"));
  r.exec("uci set mihomo.main.enabled=0 && uci commit mihomo");
  ASSERT_EQ(r.exec("/etc/init.d/mihomo restart").status, 0);
  EXPECT_TRUE(runs(r, "vexa-core"));
  EXPECT_TRUE(absent(r, "mihomo"));

  // An upgrade keeps the changed settings and restarts the running service.
  const std::string daemon_before = r.exec("pidof vexa-core").out;
  install_router_package(r, {.version = "2026.7.22.6-r1"});
  EXPECT_EQ(r.exec("uci -q get mihomo.main.enabled").out, "0\n");
  EXPECT_EQ(status_of(r), "running\nexit 0");
  // Waiting for the new daemon comes first: with none running, pidof prints nothing, and an empty
  // string would also differ from the old pid below.
  EXPECT_TRUE(runs(r, "vexa-core"));
  EXPECT_NE(r.exec("pidof vexa-core").out, daemon_before);

  // Removal stops and disables the service.
  ASSERT_EQ(r.exec("opkg remove luci-app-mihomo").status, 0);
  EXPECT_TRUE(absent(r, "vexa-core"));
  // The rc.d link is what starts the service at boot, so its absence shows that the service is
  // disabled.
  EXPECT_NE(r.exec("ls /etc/rc.d/S99mihomo").status, 0);
}

TEST_F(RouterPackageTest, HooksFailActionsOrChangeSettings) {
  Router r = Router::start({});
  install_router_package(r);

  // The hook's exit status and error text reach the caller of the init script unchanged, and the
  // service stays down.
  r.write_file("/usr/share/lab/hooks/init-mihomo-start", "#!/bin/sh\necho 'start refused' >&2\nexit 3\n", 0755);
  ProcessResult refused = r.exec("/etc/init.d/mihomo start");
  EXPECT_EQ(refused.status, 3);
  EXPECT_EQ(refused.err, "start refused\n");
  EXPECT_EQ(status_of(r), "inactive\nexit 3");

  // A hook that switches the service on while it starts: the kernel comes up too.
  r.write_file("/usr/share/lab/hooks/init-mihomo-start",
               "#!/bin/sh\nuci set mihomo.main.enabled=1 && uci commit mihomo\n", 0755);
  // This passes only if the init script runs the hook before it reads enabled.
  ASSERT_EQ(r.exec("/etc/init.d/mihomo start").status, 0);
  EXPECT_TRUE(runs(r, "mihomo"));

  r.write_file("/usr/share/lab/hooks/init-mihomo-stop", "#!/bin/sh\nexit 1\n", 0755);
  EXPECT_EQ(r.exec("/etc/init.d/mihomo stop").status, 1);
  EXPECT_EQ(status_of(r), "running\nexit 0");

  // A failing postinst leaves the package unpacked, not installed.
  r.write_file("/usr/share/lab/hooks/mihomo-postinst", "#!/bin/sh\nexit 1\n", 0755);
  // The hook's exit 1 ends the postinst, the package manager then fails, and
  // install_router_package turns that into the exception.
  EXPECT_THROW(install_router_package(r, {.version = "2026.8.1-r1"}), std::runtime_error);
  // opkg's status line holds three words, wanted, flag and state: unpacked means the files are in
  // place but the postinst did not complete.
  EXPECT_NE(r.exec("opkg status luci-app-mihomo").out.find("install user unpacked"), std::string::npos);
}

TEST_F(RouterPackageTest, ApkInstallsItAndReportsItsVersion) {
  // This flavour has no /bin/opkg, so the install takes the apk branch.
  Router r = Router::start({.flavour = "openwrt-25.12"});
  EXPECT_EQ(r.exec("apk info -v luci-app-mihomo").out, "");
  install_router_package(r, {.version = "2026.7.22.6-r1"});
  EXPECT_EQ(r.exec("apk info -v luci-app-mihomo").out, "luci-app-mihomo-2026.7.22.6-r1\n");
  install_router_package(r, {.version = "2026.7.22.6-r1"});  // a reinstall
  EXPECT_EQ(r.exec("apk info -v luci-app-mihomo").out, "luci-app-mihomo-2026.7.22.6-r1\n");
}

TEST_F(RouterPackageTest, TheRealRouterProgramRunsOnTheRouter) {
  // Checked first because router_package_spec throws when real_core is set and the program is not
  // built.
  if (!static_core_path())
    GTEST_SKIP() << "the static router program is not built: cmake --preset router-static && "
                    "cmake --build --preset router-static (ctest's lab_static_core does)";
  Router r = Router::start({});
  install_router_package(r, {.real_core = true});
  ProcessResult version = r.exec("vexa-core version");
  ASSERT_EQ(version.status, 0) << version.err;
  EXPECT_NE(version.out.find("\"version\": \""), std::string::npos) << version.out;
}

// The answers are files: curl's are found by host, port and URL path, and a neighbour ending in
// .status sets the HTTP status, here 503. A port without a file refuses the connection, a name
// without one gives NXDOMAIN, and an nslookup file that says timeout gives the timed-out reply.
TEST_F(RouterPackageTest, CurlAndNslookupAnswerFromTheRoutersFiles) {
  Router r = Router::start({});
  r.write_file("/usr/share/lab/curl/127.0.0.1:8080/cgi-bin/mihomo-api/status", "{\"ok\":true}\n");
  r.write_file("/usr/share/lab/curl/127.0.0.1/cgi-bin/mihomo-api/status", "down\n");
  r.write_file("/usr/share/lab/curl/127.0.0.1/cgi-bin/mihomo-api/status.status", "503\n");
  r.write_file("/usr/share/lab/nslookup/example.com", "93.184.216.34\n");
  r.write_file("/usr/share/lab/nslookup/slow.example", "timeout\n");
  // With -f an HTTP 503 becomes exit 22 and the body is dropped; -S keeps the error text that -s
  // would hide. The plain curl -s case gets the same 503 and still prints the body with exit 0.
  const std::string curl = "curl -fsS --connect-timeout 3 --max-time 8 ";
  struct Case {
    std::string command, out, err;
    int status;
  } cases[] = {
      {curl + "http://127.0.0.1:8080/cgi-bin/mihomo-api/status", "{\"ok\":true}\n", "", 0},
      {curl + "http://127.0.0.1/cgi-bin/mihomo-api/status", "", "curl: (22) The requested URL returned error: 503\n", 22},
      {"curl -s http://127.0.0.1/cgi-bin/mihomo-api/status", "down\n", "", 0},
      {curl + "http://127.0.0.1:81/x", "", "curl: (7) Failed to connect to 127.0.0.1 port 81 after 0 ms: Couldn't connect to server\n", 7},
      {"nslookup example.com 127.0.0.1",
       "Server:\t\t127.0.0.1\nAddress:\t127.0.0.1:53\n\nNon-authoritative answer:\nName:\texample.com\n"
       "Address: 93.184.216.34\n\n", "", 0},
      {"nslookup missing.example", "Server:\t\t127.0.0.1\nAddress:\t127.0.0.1:53\n\n** server can't find missing.example: NXDOMAIN\n\n",
       "", 1},
      {"nslookup slow.example", ";; connection timed out; no servers could be reached\n", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ProcessResult got = r.exec(c.command);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.status, c.status);
  }
}

TEST_F(RouterPackageTest, SshRefusesAndComesBack) {
  Router r = Router::start({});
  ASSERT_EQ(ssh_exec(r, r.password(), "echo up").out, "up\n");
  r.refuse_ssh();
  ProcessResult refused = ssh_exec(r, r.password(), "echo up");
  EXPECT_NE(refused.status, 0);
  // The text tells a refused connection from a failed login, which also gives a nonzero status.
  EXPECT_NE(refused.err.find("Connection refused"), std::string::npos) << refused.err;
  EXPECT_EQ(r.exec("echo still here").out, "still here\n");  // the router itself lives on
  r.restore_ssh();
  EXPECT_EQ(ssh_exec(r, r.password(), "echo up").out, "up\n");
}

}  // namespace
}  // namespace vexa::lab
