// The per-minute health check against the fake kernel: which commands and
// network switches it runs for each state of the settings, the kernel and the
// DNS probe. It only ever takes DNS takeover and firewall down.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/router/kernel_fixture.h"
#include "tests/router/recording_service.h"

namespace vexa::router::service {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

const std::string kUbusRuntime = R"(ubus call service delete {"name":"mihomo","instance":"runtime"})";
const std::string kUbusInstance2 = R"(ubus call service delete {"name":"mihomo","instance":"instance2"})";
const std::vector<std::string> kStop = {kUbusRuntime, kUbusInstance2, "killall mihomo"};

std::vector<std::string> Then(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class Healthcheck : public testing::KernelTest {
 protected:
  void SetUp() override {
    testing::KernelTest::SetUp();
    if (IsSkipped()) return;
    svc = std::make_unique<testing::RecordingService>(runner, client.get(), clock);
  }
  void Set(const Pairs& pairs) {
    ASSERT_TRUE(svc->settings().writeUCI(ctx, pairs));
    ASSERT_TRUE(svc->settings().commitUCI(ctx));
  }
  // The DNS probe's answer, whatever it asks.
  void DNSProbe(bool resolves) {
    WriteFile("/usr/bin/nslookup",
              resolves ? "#!/bin/sh\necho 'Server: 127.0.0.1'\necho 'Name: probe'\necho 'Address: 192.0.2.1'\n"
                       : "#!/bin/sh\necho \"** server can't find probe: NXDOMAIN\"\nexit 1\n",
              0755);
  }
  bool Running() { return Run("pidof", {"mihomo"}).ok(); }
  // Whether the kernel runs, once it has had up to 20 s to get there (a
  // stopped kernel takes a moment to exit, a started one to come up).
  bool RunningSettles(bool expected) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Running() != expected && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return Running();
  }
  // What the check did: the network switches ("@DNSOff"), the kernel's stop
  // and start, the policy routing and the switch written.
  std::vector<std::string> Steps() {
    std::vector<std::string> out;
    for (const auto& l : runner.lines()) {
      if (l.starts_with("ip -4 rule add")) out.push_back("ip -4 rule add");
      else if (l.starts_with("@") || l.starts_with("ubus call service delete") || l.starts_with("killall") ||
               l.starts_with("/etc/init.d/mihomo") || l.starts_with("uci -q set mihomo.main.enabled"))
        out.push_back(l);
    }
    return out;
  }
};

TEST_F(Healthcheck, TakesDownWhatTheStateCallsForAndNeverBringsItUp) {
  struct Row {
    const char* name;
    Pairs settings;  // over a complete, switched-on account
    bool kernel_running;
    bool dns_resolves;
    std::vector<std::string> steps;
    std::string message;
    bool running_after;
  } rows[] = {
      {"switched off, kernel running", {"enabled", "0"}, true, true,
       Then(kStop, {"@DNSOff", "@FWOff", "@DNSOff", "@FWOff"}), "", false},
      {"no user id, switched on, kernel running", {"userid", ""}, true, true,
       Then(Then({"uci -q set mihomo.main.enabled=0"}, kStop), {"@DNSOff", "@FWOff", "@DNSOff", "@FWOff"}), "",
       false},
      {"everything in place", {}, true, true, {"ip -4 rule add"}, "", true},
      {"DNS probe failing", {}, true, false, {"@DNSOff", "@FWOff", "ip -4 rule add"}, "", true},
      {"account migration pending", {"account_migration_pending", "1"}, true, true,
       Then(kStop, {"@DNSOff", "@FWOff"}), "", false},
      {"no plan, kernel stopped", {"plan_id", ""}, false, true, {"@DNSOff", "@FWOff"}, "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Set({"enabled", "1", "email", "user@example.com", "userid", "42", "plan_id", "9", "account_migration_pending",
         "0", "api_secret", testing::kKernelSecret});
    if (!row.settings.empty()) Set(row.settings);
    StopKernel();
    if (row.kernel_running) StartKernel();
    DNSProbe(row.dns_resolves);
    runner.clear();

    auto r = svc->Healthcheck(ctx);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, row.message);
    EXPECT_THAT(Steps(), ElementsAreArray(row.steps));
    EXPECT_EQ(RunningSettles(row.running_after), row.running_after);
  }
  EXPECT_EQ(svc->settings().readUCI(ctx, "enabled", ""), "1") << "only missing credentials switch it off";
}

TEST_F(Healthcheck, StartsAStoppedKernelWhenEverythingIsInPlace) {
  Set({"enabled", "1", "email", "user@example.com", "userid", "42", "plan_id", "9"});
  DNSProbe(true);
  runner.clear();
  auto r = svc->Healthcheck(ctx);
  EXPECT_TRUE(r.ok);
  auto steps = Steps();
  ASSERT_GE(steps.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(steps.begin(), steps.begin() + 3),
              ElementsAreArray({"@DNSOff", "@FWOff", "/etc/init.d/mihomo start"}));
  EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::milliseconds>{std::chrono::seconds(1)});
  EXPECT_TRUE(RunningSettles(true)) << "the kernel was started";
}

TEST_F(Healthcheck, WithoutAControllerSecretItForcesAnUpdateEvenSwitchedOff) {
  // Neither UCI nor the profile names a secret.
  SealProfile("external-controller: 127.0.0.1:9090\n" + testing::KernelProfile().substr(
                                                            testing::KernelProfile().find("proxies:")));
  Set({"enabled", "0", "api_secret", "", "email", "user@example.com", "userid", "42", "plan_id", "9"});
  StartKernel();
  DNSProbe(true);
  runner.clear();
  auto r = svc->Healthcheck(ctx);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "sub_url_not_set");
  EXPECT_FALSE(RunningSettles(false));
  // Stopped, taken down, then the forced update's Ensure.
  EXPECT_THAT(Steps(), ElementsAreArray(Then(kStop, {"@DNSOff", "@FWOff", "@DNSOff", "@FWOff", "@NetTuneOff",
                                                     "@DNSOff", "@FWOff"})));
}

}  // namespace
}  // namespace vexa::router::service

VEXA_ROUTER_NS_TEST_MAIN()
