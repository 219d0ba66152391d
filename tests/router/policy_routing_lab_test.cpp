// Policy routing against the real `ip` in a router namespace: the system's
// tables are never used, and the cleanup's loops end by themselves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "router/internal/platform/routing_rules.h"

#include "tests/router/network_fixture.h"

namespace vexa::router::service {
namespace {

class PolicyRoutingTest : public testing::NetworkServiceTest {
 protected:
  void SetUp() override {
    testing::NetworkServiceTest::SetUp();
    if (IsSkipped()) return;
    // No IPv6 link-local addresses: the kernel adds their routes only once
    // duplicate address detection ends, a second or so after a link comes
    // up, which would change the system's tables under the comparison below.
    {
      std::ofstream knob("/proc/sys/net/ipv6/conf/default/addr_gen_mode");
      knob << "1\n";
      knob.flush();
      ASSERT_TRUE(knob.good()) << "the namespace's addr_gen_mode could not be set";
    }
    // A WAN with a default route in main, so a route put into main shows.
    const std::vector<std::vector<std::string>> steps = {
        {"link", "add", "wan0", "type", "veth", "peer", "name", "wan1"},
        {"addr", "add", "192.0.2.2/24", "dev", "wan0"},
        {"link", "set", "wan1", "up"},
        {"link", "set", "wan0", "up"},
        {"route", "add", "default", "via", "192.0.2.1"},
    };
    for (const auto& args : steps) {
      auto r = Run("ip", args);
      ASSERT_TRUE(r.ok()) << "ip " << args[0] << " " << args[1] << ": " << r.output;
    }
    AddBridge("br-lan");
    SetLanDevice("br-lan");
    StorePlain({{"enabled", "1"}});
  }
  std::string SystemRouting() {
    std::string out;
    for (const char* f : {"-4", "-6"}) {
      out += IpJson({f, "rule"}).dump();
      for (const char* t : {"main", "local", "default"})
        out += IpJson({f, "route", "show", "table", t}).dump();
    }
    return out;
  }

};

TEST_F(PolicyRoutingTest, TheSystemsTablesAreNeverUsed) {
  if (!UseFirewall(lab::FirewallKind::kFw4)) return;
  AddTun("tun0");
  Run("ip", {"link", "set", "tun0", "up"});
  const std::string before = SystemRouting();
  const std::pair<const char*, const char*> cases[] = {
      {"tproxy", "0"}, {"tproxy", "253"}, {"tproxy", "254"}, {"tproxy", "255"}, {"tun", "254"}, {"tun", "0"}};
  for (auto [backend, table] : cases) {
    SCOPED_TRACE(std::string(backend) + " table " + table);
    StorePlain({{"proxy_backend", backend}, {"tproxy_table", table}, {"tun_table", table}});
    ASSERT_TRUE(svc.FWOn(ctx).ok);
    const char* used = std::string(backend) == "tun" ? "100" : "80";
    EXPECT_FALSE(IpJson({"-4", "route", "show", "table", used}).empty())
        << "the default table takes its place";
    ASSERT_TRUE(svc.FWOff(ctx).ok);
    EXPECT_EQ(SystemRouting(), before);
    EXPECT_TRUE(IpJson({"-4", "route", "show", "table", used}).empty());
  }
}

TEST_F(PolicyRoutingTest, CleanupLoopsEndWhenIpNeverFails) {
  if (!UseFirewall(lab::FirewallKind::kFw4)) return;
  std::filesystem::remove("/usr/sbin/ip");
  WriteFile("/usr/sbin/ip", "#!/bin/sh\necho \"$*\" >>/tmp/lab-ip.log\nexit 0\n", 0755);
  auto bounded = platform::WithTimeout(ctx, std::chrono::seconds(400));
  svc.routing().PolicyRoutingCleanup(bounded, svc.LoadLifecycleConfig(bounded).value());
  EXPECT_FALSE(bounded.Done()) << "the cleanup ran until the deadline";
  size_t deletes = 0;
  for (const auto& line : Lines("/tmp/lab-ip.log")) deletes += line == "-4 rule del table 80";
  EXPECT_EQ(deletes, 64u);
}

// Whether a rule of the program's is in place is read from the kernel, as
// `ip rule` and `ip -6 rule` list it: any rule of either family that looks
// up a table of either backend of the settings, whatever its preference or
// mark, or one at the record's preference in a table only the record names;
// a listing that fails counts as one in place.
TEST_F(PolicyRoutingTest, InPlaceIsWhatTheKernelLists) {
  auto cfg = svc.LoadLifecycleConfig(ctx);
  ASSERT_TRUE(cfg);
  auto listed = platform::ListRoutingRules(ctx);
  ASSERT_TRUE(listed) << listed.error();
  size_t by_ip = 0;
  for (const char* f : {"-4", "-6"}) by_ip += IpJson({f, "rule"}).size();
  EXPECT_EQ(listed->size(), by_ip);
  EXPECT_FALSE(svc.routing().InPlace(ctx, *cfg));

  svc.routing().PolicyRoutingApply(ctx, *cfg);
  EXPECT_TRUE(svc.routing().InPlace(ctx, *cfg));
  svc.routing().PolicyRoutingCleanup(ctx, *cfg);
  EXPECT_FALSE(svc.routing().InPlace(ctx, *cfg));

  ASSERT_TRUE(Run("ip", {"-6", "rule", "add", "pref", "5", "table", "100"}).ok());  // the tun backend's table
  EXPECT_TRUE(svc.routing().InPlace(ctx, *cfg));
  svc.routing().PolicyRoutingCleanup(ctx, *cfg);
  ASSERT_TRUE(Run("ip", {"-4", "rule", "add", "pref", "6", "fwmark", "0x90", "table", "90"}).ok());
  LifecycleConfig recorded = *cfg;
  recorded.tproxy_table = "90";
  EXPECT_FALSE(svc.routing().InPlace(ctx, *cfg));
  EXPECT_FALSE(svc.routing().InPlace(ctx, *cfg, &recorded)) << "another preference: the user's";
  recorded.tproxy_pref = "6";
  EXPECT_TRUE(svc.routing().InPlace(ctx, *cfg, &recorded));

  PolicyRouting unlisted(runner, [](const platform::Context&) -> platform::Result<std::vector<platform::RoutingRule>> {
    return platform::Fail("netlink socket: permission denied");
  });
  EXPECT_TRUE(unlisted.InPlace(ctx, *cfg));
}

// A rule table larger than one answer of the kernel holds (thousands of
// rules, both families): every rule is read, across the dump's parts, and a
// rule of the program's behind them all is found.
TEST_F(PolicyRoutingTest, InPlaceReadsARuleTableOfManyParts) {
  auto cfg = svc.LoadLifecycleConfig(ctx);
  ASSERT_TRUE(cfg);
  for (const char* family : {"-4", "-6"}) {
    std::string batch;
    for (int i = 0; i < 1500; ++i)
      batch += "rule add pref " + std::to_string(2000 + i) + " fwmark " + std::to_string(0x10000 + i) + " table " +
               std::to_string(1000 + i) + "\n";
    WriteFile("/tmp/rules.batch", batch);
    auto added = Run("ip", {family, "-batch", "/tmp/rules.batch"});
    ASSERT_TRUE(added.ok()) << added.output;
  }
  auto listed = platform::ListRoutingRules(ctx);
  ASSERT_TRUE(listed) << listed.error();
  size_t by_ip = 0;
  for (const char* f : {"-4", "-6"}) by_ip += IpJson({f, "rule"}).size();
  EXPECT_EQ(listed->size(), by_ip);
  EXPECT_GT(listed->size(), 3000u);
  EXPECT_FALSE(svc.routing().InPlace(ctx, *cfg));
  ASSERT_TRUE(Run("ip", {"-6", "rule", "add", "pref", "30000", "table", "80"}).ok());
  EXPECT_TRUE(svc.routing().InPlace(ctx, *cfg));
}

}  // namespace
}  // namespace vexa::router::service

VEXA_ROUTER_NS_TEST_MAIN()
