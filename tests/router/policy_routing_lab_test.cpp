// Policy routing against the real `ip` in a router namespace: the system's
// tables are never used, and the cleanup's loops end by themselves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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

}  // namespace
}  // namespace vexa::router::service

VEXA_ROUTER_NS_TEST_MAIN()
