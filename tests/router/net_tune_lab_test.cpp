// NetTuneOn and NetTuneOff with the kernel's settings kept in files (the
// eight keys, read from /proc/sys and written with sysctl), and once with
// the real ones on a key the router namespace owns.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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
  for (const auto& s : kNetTuneSettings)
    backup += std::string(s.key) + "=" + untuned.at(std::string(s.key)) + "\n";
  EXPECT_EQ(ReadFile(kSysctlBackup), backup);  // in key order
  EXPECT_EQ(ReadFile(kMarker), "1\n");
  for (const auto& s : kNetTuneSettings) EXPECT_EQ(SysctlFile(std::string(s.key)), s.value) << s.key;

  // Someone changes a value while tuned: the next apply sets that one again
  // and keeps the first backup; at rest an apply writes nothing.
  WriteFile("/proc/sys/net/core/rmem_max", "1\n");
  std::filesystem::remove(lab::kSysctlLog);
  const auto marked = std::filesystem::last_write_time(kMarker);
  ASSERT_TRUE(svc.NetTuneOn(ctx).ok);
  EXPECT_EQ(ReadFile(kSysctlBackup), backup);
  EXPECT_EQ(ReadFile(kMarker), "1\n");
  EXPECT_EQ(SysctlFile("net.core.rmem_max"), "33554432");
  EXPECT_EQ(Lines(lab::kSysctlLog), std::vector<std::string>{"net.core.rmem_max=33554432"});
  ASSERT_TRUE(svc.NetTuneOn(ctx).ok);
  EXPECT_EQ(Lines(lab::kSysctlLog).size(), 1u);
  EXPECT_EQ(std::filesystem::last_write_time(kMarker), marked);

  ASSERT_TRUE(svc.NetTuneOff(ctx).ok);
  for (const auto& [key, value] : untuned) EXPECT_EQ(SysctlFile(key), value) << key;
  EXPECT_FALSE(std::filesystem::exists(kSysctlBackup));
  EXPECT_FALSE(std::filesystem::exists(kMarker));
  runner.clear();
  ASSERT_TRUE(svc.NetTuneOff(ctx).ok);  // nothing left: no sysctl runs
  EXPECT_TRUE(runner.lines("sysctl").empty());
  // Tuned and at rest, an apply reads /proc/sys and starts no program but
  // the settings' read.
  ASSERT_TRUE(svc.NetTuneOn(ctx).ok);
  runner.clear();
  ASSERT_TRUE(svc.NetTuneOn(ctx).ok);
  EXPECT_EQ(runner.lines(), std::vector<std::string>{"uci show mihomo"});
}

// A key whose value cannot be read cleanly (unknown to the kernel, a read
// that fails, more than one line) is neither kept nor tuned: it stays as the
// user has it.
TEST_F(NetTuneTest, OnlyKeysReadCleanlyAreKeptAndTuned) {
  auto values = lab::UntunedSysctls();
  values.erase("net.core.netdev_max_backlog");  // unknown to this kernel
  values.erase("net.core.wmem_max");
  UseFileSysctl(values);
  std::filesystem::create_directory("/proc/sys/net/core/wmem_max");  // a read fails
  WriteFile("/proc/sys/net/core/rmem_default", "212992\nwarning: deprecated\n");

  ASSERT_TRUE(svc.NetTuneOn(ctx).ok);
  const std::string backup = ReadFile(kSysctlBackup);
  EXPECT_NE(backup.find("net.core.rmem_max=212992\n"), std::string::npos) << backup;
  for (const char* left_out : {"warning", "rmem_default", "wmem_max", "netdev_max_backlog"})
    EXPECT_EQ(backup.find(left_out), std::string::npos) << left_out << " in " << backup;
  EXPECT_EQ(SysctlFile("net.core.rmem_max"), "33554432");
  EXPECT_EQ(SysctlFile("net.core.rmem_default"), "212992\nwarning: deprecated");
  for (const char* key : {"net.core.rmem_default", "net.core.wmem_max", "net.core.netdev_max_backlog"})
    EXPECT_TRUE(runner.lines(std::string("sysctl -w ") + key).empty()) << key;
  ASSERT_TRUE(svc.NetTuneOff(ctx).ok);
  for (const auto& [key, value] : values) {
    if (key != "net.core.rmem_default") {
      EXPECT_EQ(SysctlFile(key), value) << key;
    }
  }
}

TEST_F(NetTuneTest, NothingReadableTunesNothing) {
  UseFileSysctl({});
  ASSERT_TRUE(svc.NetTuneOn(ctx).ok);
  EXPECT_FALSE(std::filesystem::exists(kSysctlBackup));
  EXPECT_FALSE(std::filesystem::exists(kMarker));
  EXPECT_TRUE(runner.lines("sysctl -w").empty());
  ASSERT_TRUE(svc.NetTuneOff(ctx).ok);
  EXPECT_TRUE(runner.lines("sysctl -w").empty());
}

TEST_F(NetTuneTest, AFullDiskFailsTheApply) {
  UseFileSysctl(lab::UntunedSysctls());
  MountFull("/etc/mihomo/state");
  auto on = svc.NetTuneOn(ctx);
  EXPECT_FALSE(on.ok);
  EXPECT_EQ(on.message, "net_tune_apply_failed");
}

// `net-tune-on` killed at each of its sysctl runs (the writes), once and
// then again at the next one's first, before a whole run and a
// `net-tune-off`: the user's values come back every time, never the tuned
// ones a cut-short apply had already set.
TEST_F(NetTuneTest, AnApplyKilledAnywhereNeverLosesTheUsersValues) {
  const auto untuned = lab::UntunedSysctls();
  UseFileSysctl(untuned);
  // A sysctl that kills its caller (the command line) at the run the count file names.
  std::filesystem::rename("/usr/sbin/sysctl", "/usr/sbin/sysctl.lab");
  WriteFile("/usr/sbin/sysctl",
            "#!/bin/sh\nn=$(cat /tmp/sysctl.count)\necho $((n - 1)) >/tmp/sysctl.count\n"
            "if [ \"$n\" = 1 ]; then kill -9 $PPID; exit 1; fi\nexec /usr/sbin/sysctl.lab \"$@\"\n",
            0755);
  auto net_tune = [&](const char* action, int killed_at) {
    WriteFile("/tmp/sysctl.count", std::to_string(killed_at) + "\n");
    return Run("/usr/bin/vexa-core", {"lifecycle", action});
  };
  const int runs = static_cast<int>(kNetTuneSettings.size());  // an apply from untuned values
  for (int first = 1; first <= runs; ++first) {
    SCOPED_TRACE("killed at sysctl run " + std::to_string(first));
    EXPECT_FALSE(net_tune("net-tune-on", first).ok());
    (void)net_tune("net-tune-on", 1);  // and at the next one's first write, if it has one
    ASSERT_TRUE(net_tune("net-tune-on", 0).ok());
    for (const auto& s : kNetTuneSettings) EXPECT_EQ(SysctlFile(std::string(s.key)), s.value) << s.key;
    ASSERT_TRUE(net_tune("net-tune-off", 0).ok());
    for (const auto& [key, value] : untuned) ASSERT_EQ(SysctlFile(key), value) << key;
    EXPECT_FALSE(std::filesystem::exists(kSysctlBackup));
    EXPECT_FALSE(std::filesystem::exists(kMarker));
  }
}

// `net-tune-on` whose caller goes away at each of its sysctl runs (the
// writes): it leaves the whole backup and no marker, and the next apply and a
// restore give back all eight of the user's values.
TEST_F(NetTuneTest, AnApplyWhoseCallerLeavesAnywhereNeverLosesTheUsersValues) {
  const auto untuned = lab::UntunedSysctls();
  UseFileSysctl(untuned);
  std::string whole;
  for (const auto& s : kNetTuneSettings) whole += std::string(s.key) + "=" + untuned.at(std::string(s.key)) + "\n";
  platform::CancelSource left_before;
  left_before.Cancel();
  EXPECT_FALSE(svc.NetTuneOn(left_before.context()).ok);
  EXPECT_FALSE(std::filesystem::exists(kSysctlBackup)) << "a caller gone before the apply";
  const int writes = static_cast<int>(kNetTuneSettings.size());
  for (int at = 1; at <= writes; ++at) {
    SCOPED_TRACE("the caller left at sysctl run " + std::to_string(at));
    platform::CancelSource gone;
    int runs = 0;
    runner.beforeRun([&](const std::string& line) {
      if (line.starts_with("sysctl ") && ++runs == at) gone.Cancel();
    });
    EXPECT_FALSE(svc.NetTuneOn(gone.context()).ok);
    runner.beforeRun(nullptr);
    EXPECT_FALSE(std::filesystem::exists(kMarker));
    EXPECT_EQ(ReadFile(kSysctlBackup), whole);

    ASSERT_TRUE(svc.NetTuneOn(ctx).ok);
    for (const auto& s : kNetTuneSettings) EXPECT_EQ(SysctlFile(std::string(s.key)), s.value) << s.key;
    ASSERT_TRUE(svc.NetTuneOff(ctx).ok);
    for (const auto& [key, value] : untuned) ASSERT_EQ(SysctlFile(key), value) << key;
    EXPECT_FALSE(std::filesystem::exists(kSysctlBackup));
  }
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
