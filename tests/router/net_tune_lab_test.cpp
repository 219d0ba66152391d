// NetTuneOn and NetTuneOff with a sysctl kept in files (the eight keys), and
// once with the real sysctl on a key the router namespace owns.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/router/network_fixture.h"

namespace vexa::router::service {
namespace {

constexpr const char* kSysctlBackup = "/etc/mihomo/state/net_tune.sysctl.backup";
constexpr const char* kMarker = "/etc/mihomo/state/net_tune.applied";

class NetTuneTest : public testing::NetworkServiceTest {
};

TEST_F(NetTuneTest, BacksUpOnceTunesAndRestores) {
  const auto untuned = lab::UntunedSysctls();
  UseFileSysctl(untuned);
  ASSERT_TRUE(svc.NetTuneOn(ctx).ok);
  std::string backup;
  for (const auto& s : netTuneSettings)
    backup += std::string(s.key) + "=" + untuned.at(std::string(s.key)) + "\n";
  EXPECT_EQ(ReadFile(kSysctlBackup), backup);  // in key order
  EXPECT_EQ(ReadFile(kMarker), "1\n");
  for (const auto& s : netTuneSettings) EXPECT_EQ(SysctlFile(std::string(s.key)), s.value) << s.key;

  // Someone changes a value while tuned: the next apply sets it again and
  // keeps the first backup.
  WriteFile("/etc/lab-sysctl/net.core.rmem_max", "1\n");
  ASSERT_TRUE(svc.NetTuneOn(ctx).ok);
  EXPECT_EQ(ReadFile(kSysctlBackup), backup);
  EXPECT_EQ(ReadFile(kMarker), "1\n");
  EXPECT_EQ(SysctlFile("net.core.rmem_max"), "33554432");

  ASSERT_TRUE(svc.NetTuneOff(ctx).ok);
  for (const auto& [key, value] : untuned) EXPECT_EQ(SysctlFile(key), value) << key;
  EXPECT_FALSE(std::filesystem::exists(kSysctlBackup));
  EXPECT_FALSE(std::filesystem::exists(kMarker));
  runner.clear();
  ASSERT_TRUE(svc.NetTuneOff(ctx).ok);  // nothing left: no sysctl runs
  EXPECT_TRUE(runner.lines("sysctl").empty());
}

TEST_F(NetTuneTest, OnlyValuesReadCleanlyFromStandardOutputAreKept) {
  auto values = lab::UntunedSysctls();
  values.erase("net.core.netdev_max_backlog");  // unknown to this kernel
  UseFileSysctl(values);
  WriteFile("/etc/lab-sysctl/net.core.rmem_max.stderr", "sysctl: warning: deprecated\n");
  WriteFile("/etc/lab-sysctl/net.core.wmem_max.status", "1\n");  // prints a value, then fails

  ASSERT_TRUE(svc.NetTuneOn(ctx).ok);
  const std::string backup = ReadFile(kSysctlBackup);
  EXPECT_NE(backup.find("net.core.rmem_max=212992\n"), std::string::npos) << backup;
  EXPECT_EQ(backup.find("warning"), std::string::npos) << backup;
  EXPECT_EQ(backup.find("wmem_max"), std::string::npos) << backup;
  EXPECT_EQ(backup.find("netdev_max_backlog"), std::string::npos) << backup;
  ASSERT_TRUE(svc.NetTuneOff(ctx).ok);
  EXPECT_EQ(SysctlFile("net.core.rmem_max"), "212992");
  EXPECT_EQ(SysctlFile("net.core.wmem_max"), "33554432");  // never known, so not restored
}

TEST_F(NetTuneTest, NothingReadableStillTunesAndMarks) {
  UseFileSysctl({});
  ASSERT_TRUE(svc.NetTuneOn(ctx).ok);
  EXPECT_FALSE(std::filesystem::exists(kSysctlBackup));
  EXPECT_EQ(ReadFile(kMarker), "1\n");
  EXPECT_EQ(runner.lines("sysctl -w").size(), 8u);
  runner.clear();
  ASSERT_TRUE(svc.NetTuneOff(ctx).ok);
  EXPECT_FALSE(std::filesystem::exists(kMarker));
  EXPECT_TRUE(runner.lines("sysctl -w").empty());
}

TEST_F(NetTuneTest, AFullDiskFailsTheApply) {
  UseFileSysctl(lab::UntunedSysctls());
  MountFull("/etc/mihomo/state");
  auto on = svc.NetTuneOn(ctx);
  EXPECT_FALSE(on.ok);
  EXPECT_EQ(on.message, "net_tune_apply_failed");
}

TEST_F(NetTuneTest, TheRealSysctlOnAKeyOfTheNamespace) {
  // udp_rmem_min belongs to each network namespace: only this router's changes.
  const std::string proc = "/proc/sys/net/ipv4/udp_rmem_min";
  std::string before = ReadFile(proc);
  ASSERT_FALSE(before.empty()) << "this kernel has no " << proc;
  before.pop_back();
  ASSERT_TRUE(svc.NetTuneOn(ctx).ok);
  EXPECT_EQ(ReadFile(proc), "524288\n");
  EXPECT_NE(ReadFile(kSysctlBackup).find("net.ipv4.udp_rmem_min=" + before + "\n"), std::string::npos);
  ASSERT_TRUE(svc.NetTuneOff(ctx).ok);
  EXPECT_EQ(ReadFile(proc), before + "\n");
}

}  // namespace
}  // namespace vexa::router::service

VEXA_ROUTER_NS_TEST_MAIN()
