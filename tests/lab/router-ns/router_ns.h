// Tests that run on a router of their own: the host's file system with the
// router's paths laid over it, in fresh mount, network and pid namespaces
// (see the `enter` script here). A test file opts in with
// VEXA_ROUTER_NS_TEST_MAIN(): ctest starts each of its tests on a router of
// its own (lay/lay.cpp, what `enter` runs); run by hand as root, its
// program (router_ns_main.cpp) re-runs itself inside a new namespace;
// otherwise its RouterNsTest tests skip.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "router/internal/platform/exec_runner.h"

namespace vexa::lab {

inline constexpr const char* kRouterConfigPath = "/etc/config/mihomo";
inline constexpr const char* kKernelRequestLog = "/tmp/mihomo-requests.log";
// The sealed profile the router last ran, kept to go back to.
inline constexpr const char* kLastProfilePath = "/etc/mihomo/state/config.last";
// What the recording init script of cron was asked to do, one action a line.
inline constexpr const char* kCronLog = "/tmp/lab-cron.log";

bool InRouterNamespace();

// Unless already inside a router namespace, not root, or only listing the
// tests, replaces this process by itself run inside a new one.
void EnterRouterNamespace(int argc, char** argv);

class RouterNsTest : public ::testing::Test {
 protected:
  // Skips outside a namespace; otherwise starts from a fresh router: the
  // empty mihomo.main section, nothing staged, no kernel, an empty /etc/mihomo.
  void SetUp() override;
  void TearDown() override;

  // Runs a program inside the namespace; a failure to run is a test failure.
  vexa::router::platform::CommandResult Run(const std::string& program, const std::vector<std::string>& args);
  // uci -q get mihomo.main.OPTION as stored (sealed values stay sealed); "" when unset.
  std::string Stored(const std::string& option);
  // Sets options of mihomo.main in plain text and commits, as the desktop program does.
  void StorePlain(const std::vector<std::pair<std::string, std::string>>& options);

  static std::string ReadFile(const std::string& path);
  // Every regular file under `roots` that the router's programs may have
  // written, for secret scans: the host's checkout and build (mounted inside
  // /tmp when they lie there), the namespace's own machinery and the folders
  // in `skip` are left out. Files that vanish while it walks are skipped.
  static std::vector<std::string> WrittenFiles(const std::vector<std::string>& roots,
                                               const std::vector<std::string>& skip = {});
  static void WriteFile(const std::string& path, const std::string& data, int mode = 0644);

  // Writes the knobs, starts the kernel through its init script and waits
  // until its controller at `address` takes connections.
  void StartKernel(const nlohmann::json& knobs = nlohmann::json::object(),
                   const std::string& address = "127.0.0.1:9090");
  void StopKernel();
  // Whether a kernel process (a live process named mihomo, as pidof finds
  // it) runs: read from /proc, without a program start per look.
  static bool KernelRunning();
  // The kernel's request log: "METHOD PATH BODY auth=... status=N" lines.
  std::vector<std::string> KernelRequests();

  vexa::router::platform::ExecRunner runner_;
};

}  // namespace vexa::lab

// The mark of a test file whose tests run on a router of their own: the build
// puts such files in a program whose main is router_ns_main.cpp.
#define VEXA_ROUTER_NS_TEST_MAIN() static_assert(true, "main: tests/lab/router-ns/router_ns_main.cpp");
