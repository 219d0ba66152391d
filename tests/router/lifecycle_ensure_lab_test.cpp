// Ensure on a router namespace with a network (fw4 over nftables, dnsmasq,
// a file-backed sysctl): what it makes of tuning, DNS takeover, firewall and
// the GL.iNet hardware NAT for each state of the switch and the account
// migration flag, and where it stops when a step fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/router/network_fixture.h"

namespace vexa::router::service {
namespace {

using ::testing::IsEmpty;

constexpr const char* kTuned = "/etc/mihomo/state/net_tune.applied";

class Ensure : public testing::NetworkServiceTest {
 protected:
  void SetUp() override {
    testing::NetworkServiceTest::SetUp();
    if (IsSkipped()) return;
    UseFileSysctl(lab::UntunedSysctls());
    WriteFile("/etc/config/dhcp", "\nconfig dnsmasq\n");
    AddBridge("br-lan");
    SetLanDevice("br-lan");
    // GL.iNet firmware on a MediaTek model: its hardware NAT and the script that applies it.
    WriteFile("/etc/init.d/mtk-hwnat-post", "#!/bin/sh\necho \"$*\" >>/tmp/lab-hwnat.log\n", 0755);
  }
  void Set(const std::vector<std::pair<std::string, std::string>>& options) { StorePlain(options); }
  void HardwareNAT(const std::string& enable) {
    WriteFile("/etc/config/mtkhnat", "\nconfig global 'global'\n\toption enable '" + enable + "'\n");
  }
  std::string Uci(const std::string& path) { return Run("uci", {"-q", "get", path}).output; }
};

TEST_F(Ensure, BringsTheRouterInLineWithTheSwitchAndTheMigrationFlag) {
  if (!UseFirewall(lab::FirewallKind::kFw4)) return;
  struct Row {
    const char* name;
    const char* pending;
    const char* enabled;
    const char* message;
    bool on;  // tuning, DNS takeover, firewall rules and policy routing
    const char* nat_after;
  } rows[] = {
      {"switched on", "0", "1", "", true, "0"},
      {"migration pending, switched on", "1", "1", "account_migration_pending", false, "1"},
      {"switched on again", "0", "1", "", true, "0"},
      {"switched off", "0", "0", "", false, "1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Set({{"account_migration_pending", row.pending}, {"enabled", row.enabled}});
    HardwareNAT("1");
    std::filesystem::remove("/tmp/lab-hwnat.log");

    auto r = svc.Ensure(ctx);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, row.message);
    EXPECT_EQ(std::filesystem::exists(kTuned), row.on);
    EXPECT_EQ(Uci("mihomo.main.dns_applied"), row.on ? "1" : "0");
    EXPECT_EQ(Uci("mihomo.main.fw_applied"), row.on ? "1" : "0");
    EXPECT_EQ(NftRules("mihomo_prerouting").empty(), !row.on);
    EXPECT_EQ(IpJson({"-4", "rule", "show", "table", "80"}).empty(), !row.on);
    EXPECT_EQ(Uci("mtkhnat.global.enable"), row.nat_after);
    EXPECT_EQ(ReadFile("/tmp/lab-hwnat.log"), row.on ? "restart\n" : "");
  }
}

TEST_F(Ensure, AFailedDNSCommitStopsItWithTheTuningLeftApplied) {
  if (!UseFirewall(lab::FirewallKind::kFw4)) return;
  Set({{"enabled", "1"}});
  FailUciWhen("-q commit dhcp");
  auto r = svc.Ensure(ctx);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "dns_apply_failed");
  EXPECT_TRUE(std::filesystem::exists(kTuned));
  EXPECT_EQ(Uci("mihomo.main.fw_applied"), "") << "the firewall was not touched";
  EXPECT_TRUE(NftRules("mihomo_prerouting").empty());
}

TEST_F(Ensure, TheHardwareNATIsOnlyReadWhenItIsNotOn) {
  Set({{"enabled", "1"}});
  for (const char* state : {"0", ""}) {
    SCOPED_TRACE(*state ? "switched off" : "no such option");
    if (*state) HardwareNAT(state);
    else std::filesystem::remove("/etc/config/mtkhnat");
    runner.clear();
    (void)svc.Ensure(ctx);
    EXPECT_THAT(runner.lines("uci -q get mtkhnat"), ::testing::SizeIs(1));
    EXPECT_THAT(runner.lines("uci -q set mtkhnat"), IsEmpty());
    EXPECT_THAT(runner.lines("uci -q commit mtkhnat"), IsEmpty());
    EXPECT_THAT(runner.lines("sh -c [ -x /etc/init.d/mtk-hwnat-post ]"), IsEmpty());
  }
}

}  // namespace
}  // namespace vexa::router::service

VEXA_ROUTER_NS_TEST_MAIN()
