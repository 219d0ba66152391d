// Status against the fake kernel on a router namespace: switching on starts
// the kernel through its init script and applies the first region, a region
// the kernel never shows leaves the stored one in place, an ignored mode is
// written into the sealed profile, and the status lock is never inherited.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "tests/router/kernel_fixture.h"
#include "tests/router/scaled_clock.h"

namespace vexa::router::service {
namespace {

using namespace std::chrono_literals;
using testing::kKernelBase;
using testing::kKernelSecret;

class StatusTest : public testing::KernelTest {
 protected:
  void SetUp() override {
    testing::KernelTest::SetUp();
    if (IsSkipped()) return;
    StorePlain({{"plan_id", "7"}, {"sub_url", "https://sub.example/x"}});
  }
};

TEST_F(StatusTest, SwitchingOnStartsTheKernelAndSelectsTheFirstRegion) {
  testing::ScaledClock scaled(5);  // the kernel takes a moment to listen
  UseClock(scaled);
  auto r = svc->Status(ctx, "on", "", "", "");
  EXPECT_TRUE(r.ok) << r.message << " " << r.code;
  EXPECT_EQ(r.enabled, "1");
  EXPECT_EQ(r.mode, "rule");
  EXPECT_EQ(r.region, "Japan");
  EXPECT_EQ(Stored("enabled"), "1");
  EXPECT_EQ(Stored("region"), "Japan");
  EXPECT_EQ(Stored("proxies_now"), "Japan");
  EXPECT_EQ(Stored("proxies_cache"), R"(["Japan","US West","Hong Kong"])");
  EXPECT_EQ(runner.lines("/etc/init.d/mihomo start").size(), 1u);

  // The kernel was started while Status held its lock. Had it inherited the
  // lock's descriptor, a Status process that died holding the lock would
  // leave it held for as long as the kernel runs: no later Status could run.
  struct stat lock_st;
  ASSERT_EQ(::stat(kStatusLockPath, &lock_st), 0);
  EXPECT_EQ(lock_st.st_mode & 0777, 0600u);
  auto pid = Run("pidof", {"mihomo"});
  ASSERT_TRUE(pid.ok());
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + pid.output + "/fd")) {
    struct stat st;
    if (::stat(fd.path().c_str(), &st) != 0) continue;
    EXPECT_FALSE(st.st_dev == lock_st.st_dev && st.st_ino == lock_st.st_ino) << "the kernel holds " << fd.path();
  }
  int fd = ::open(kStatusLockPath, O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);  // released on the way out
  ::close(fd);
}

TEST_F(StatusTest, ARegionThatDoesNotConvergeKeepsTheStoredOne) {
  StorePlain({{"enabled", "1"}, {"region", "Japan"}, {"proxies_now", "Japan"}});
  StartKernel({{"stale_now", true}});
  runner.clear();
  auto r = svc->Status(ctx, "", "", "US+West", "");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "region_verify_failed");
  EXPECT_EQ(r.code, "Japan");
  EXPECT_EQ(Stored("region"), "Japan");
  EXPECT_EQ(Stored("proxies_now"), "Japan");
  EXPECT_EQ(Requests("PUT /proxies/Proxies {\"name\":\"US West\"}").size(), 1u);
  // Nothing was stored on the way, so putting the old values back writes nothing.
  EXPECT_TRUE(runner.lines("uci set").empty());
  EXPECT_TRUE(runner.lines("uci commit").empty());
}

TEST_F(StatusTest, AConvergedRegionIsStoredWithTheCache) {
  StorePlain({{"enabled", "1"}, {"region", "Japan"}});
  StartKernel({{"now_lag", 2}});
  auto r = svc->Status(ctx, "", "", "Hong+Kong", "");
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.region, "Hong Kong");
  EXPECT_EQ(Stored("region"), "Hong Kong");
  EXPECT_EQ(Stored("proxies_now"), "Hong Kong");
}

TEST_F(StatusTest, AnIgnoredModeRewritesTheSealedProfile) {
  StorePlain({{"enabled", "1"}});
  StartKernel({{"sticky_mode", true}});
  auto r = svc->Status(ctx, "", "Global", "", "");
  EXPECT_TRUE(r.ok) << r.message << " " << r.code;
  EXPECT_EQ(r.mode, "global");
  EXPECT_EQ(Stored("mode"), "global");
  EXPECT_TRUE(ReadFile(testing::kKernelProfilePath).starts_with("VEXACFGv1:"));
  EXPECT_EQ(OpenProfile(), testing::KernelProfile("mode: global\n"));
  EXPECT_EQ(svc->Controller(kKernelBase, kKernelSecret).GetRuntimeMode(ctx), "global");
  EXPECT_EQ(Requests("PUT /proxies/GLOBAL {\"name\":\"Proxies\"}").size(), 1u);
}

TEST_F(StatusTest, RefusalsBeforeAnythingChanges) {
  StorePlain({{"sub_url", ""}});
  EXPECT_EQ(svc->Status(ctx, "on", "", "", "").message, "missing_plan");
  EXPECT_EQ(Stored("enabled"), "");

  StorePlain({{"sub_url", "https://sub.example/x"}});
  WriteFile("/etc/config/firewall", "\nconfig include 'openClash'\n\toption path '/etc/x'\n");
  auto r = svc->Status(ctx, "on", "", "", "");
  EXPECT_EQ(r.message, "conflicting_firewall_stack");
  EXPECT_EQ(r.code, "openclash");
  EXPECT_EQ(Stored("unsupported_device"), "1");
  EXPECT_EQ(Stored("enabled"), "");
  EXPECT_TRUE(runner.lines("/etc/init.d/mihomo").empty());
}

// A mode is written into UCI and into the kernel profile as a line of its
// own; a line break there would add keys of the caller's choosing. A value
// holding a NUL or another control character is refused before any write,
// the switch that came with it included.
TEST_F(StatusTest, ControlCharactersInValuesAreRefusedBeforeAnythingIsStored) {
  StorePlain({{"enabled", "1"}, {"mode", "rule"}, {"region", "Japan"}});
  struct Case {
    std::string mode, region, message;
  } cases[] = {
      {"global\nexternal-controller: 0.0.0.0:9090", "", "invalid_mode"},
      {std::string("glo\0bal", 7), "", "invalid_mode"},
      {"global\x1b[2J", "", "invalid_mode"},
      {"global\xE2\x80\xA8secret: x", "", "invalid_mode"},
      {"global\xC2\x85secret: x", "", "invalid_mode"},
      {"global\xFF", "", "invalid_mode"},
      {"", std::string("AB\0CD", 5), "invalid_region"},
      {"", "US\nWest", "invalid_region"},
  };
  const size_t sets = runner.lines("uci set").size();
  for (const auto& c : cases) {
    auto r = svc->Status(ctx, "off", c.mode, c.region, "");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, c.message) << ::testing::PrintToString(c.mode + "|" + c.region);
  }
  EXPECT_EQ(runner.lines("uci set").size(), sets);
  EXPECT_EQ(Stored("enabled"), "1");
  EXPECT_EQ(Stored("mode"), "rule");
  EXPECT_EQ(Stored("region"), "Japan");
}

// The user's own switch, on or off, supersedes a deploy's record of its
// switch-off: storing the switch removes the record (a link planted there,
// not what it points to); a query or a mode alone leaves it.
TEST_F(StatusTest, StoringTheSwitchRemovesADeploysRecordOfItsSwitchOff) {
  testing::ScaledClock scaled(5);  // the kernel takes a moment to listen
  UseClock(scaled);
  WriteFile("/etc/mihomo/kept", "target");
  struct Case {
    const char* sw;
    const char* mode;
    bool link;
    bool kept;
  } cases[] = {{"", "", false, true}, {"", "rule", false, true}, {"on", "", false, false},
               {"off", "", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sw) + "/" + c.mode);
    if (c.link) {
      ASSERT_EQ(::symlink("/etc/mihomo/kept", kDeploySwitchRecordPath), 0);
    } else {
      WriteFile(kDeploySwitchRecordPath, "");
    }
    auto r = svc->Status(ctx, c.sw, c.mode, "", "");
    EXPECT_TRUE(r.ok) << r.message << " " << r.code;
    struct stat st;
    EXPECT_EQ(::lstat(kDeploySwitchRecordPath, &st) == 0, c.kept);
    (void)::unlink(kDeploySwitchRecordPath);
  }
  EXPECT_EQ(Stored("enabled"), "0");
  EXPECT_EQ(ReadFile("/etc/mihomo/kept"), "target");
}

TEST_F(StatusTest, QueriesAndChangesWhileOff) {
  StorePlain({{"mode", "Smart"}, {"region", "Japan"}});
  auto q = svc->Status(ctx, "ON", "", "", "US West");  // not a switch word: a query
  EXPECT_TRUE(q.ok);
  EXPECT_EQ(q.enabled, "0");
  EXPECT_EQ(q.mode, "rule");
  EXPECT_EQ(q.region, "Japan");

  auto r = svc->Status(ctx, "", "", " Hong+Kong ", "");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.region, "Hong+Kong");
  EXPECT_EQ(Stored("region"), "Hong+Kong");
  EXPECT_EQ(Stored("proxies_now"), "Hong+Kong");
  EXPECT_TRUE(KernelRequests().empty());
}

// Status waits for the status lock as long as its caller does. Another
// process holds it (the switch-on of a slow kernel); two callers of this one
// wait, one behind the other, and go away: both waits end at once, nothing
// is stored, and once the holder lets go the next call runs.
TEST_F(StatusTest, AWaitForTheStatusLockEndsWithItsCaller) {
  UseClock(platform::SystemClock());
  StorePlain({{"enabled", "1"}, {"region", "Japan"}});
  int holder = ::open(kStatusLockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  const size_t sets = runner.lines("uci set").size();
  platform::CancelSource first, second;
  auto off = std::async(std::launch::async, [&] { return svc->Status(first.context(), "off", "", "", ""); });
  auto region = std::async(std::launch::async, [&] { return svc->Status(second.context(), "", "", "US West", ""); });
  EXPECT_EQ(off.wait_for(100ms), std::future_status::timeout) << "Status did not wait for the lock";
  first.Cancel();
  second.Cancel();
  ASSERT_EQ(off.wait_for(10s), std::future_status::ready) << "the wait outlived its caller";
  ASSERT_EQ(region.wait_for(10s), std::future_status::ready) << "the wait outlived its caller";
  EXPECT_EQ(off.get().message, "status_lock_failed");
  EXPECT_EQ(region.get().message, "status_lock_failed");
  EXPECT_EQ(Stored("enabled"), "1");
  EXPECT_EQ(Stored("region"), "Japan");
  EXPECT_EQ(runner.lines("uci set").size(), sets);

  ::close(holder);
  auto query = svc->Status(ctx, "", "", "", "");
  EXPECT_TRUE(query.ok) << query.message;
  EXPECT_EQ(query.region, "Japan");
}

TEST_F(StatusTest, ProxiesFromTheKernelOrTheCache) {
  auto none = svc->Proxies(ctx);
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.message, "no_proxies");

  StorePlain({{"enabled", "1"}});
  StartKernel();
  auto live = svc->Proxies(ctx);
  EXPECT_TRUE(live.ok);
  EXPECT_FALSE(live.cached);
  EXPECT_EQ(live.now, "Japan");
  EXPECT_EQ(Stored("proxies_cache"), R"(["Japan","US West","Hong Kong"])");

  StorePlain({{"enabled", "0"}, {"region", "US+West"}});
  auto cached = svc->Proxies(ctx);
  EXPECT_TRUE(cached.ok);
  EXPECT_TRUE(cached.cached);
  EXPECT_EQ(cached.now, "US West");
  EXPECT_EQ(Stored("region"), "US West");
}

}  // namespace
}  // namespace vexa::router::service

VEXA_ROUTER_NS_TEST_MAIN()
