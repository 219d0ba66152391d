// The lifecycle operations on a router namespace: the kernel restored from its
// compressed copy, the runtime sync against the fake kernel with the account
// migration it completes, and Ensure's table of states.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "router/internal/platform/event_log.h"
#include "router/internal/service/kernel_binary.h"
#include "tests/router/child_process.h"
#include "tests/router/kernel_fixture.h"
#include "tests/router/recording_service.h"

namespace vexa::router::service {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kKernel = "/usr/share/mihomo/test-kernel";

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class KernelRestore : public lab::RouterNsTest {
 protected:
  void SetUp() override {
    lab::RouterNsTest::SetUp();
    if (IsSkipped()) return;
    std::filesystem::remove_all("/usr/share/mihomo");
    std::filesystem::create_directories("/usr/share/mihomo");
    StorePlain({{"binary_path", kKernel}});
    cfg = svc.LoadLifecycleConfig(ctx).value();
  }
  // A kernel of `size` random bytes and its gzip copy; returns the bytes.
  std::string Pack(size_t size) {
    std::string bytes(size, '\0');
    std::mt19937 rng(7);
    for (auto& c : bytes) c = static_cast<char>(rng());
    WriteFile("/tmp/kernel.orig", bytes);
    EXPECT_TRUE(Run("sh", {"-c", std::string("gzip -c /tmp/kernel.orig > ") + kKernel + ".gz"}).ok());
    return bytes;
  }

  platform::Context ctx = platform::Context::Background();
  platform::ExecRunner runner;
  APIService svc{runner, nullptr, platform::SystemClock()};
  LifecycleConfig cfg;
};

TEST_F(KernelRestore, ANonExecutableKernelComesBackFromItsCopyWithMode0755) {
  std::string bytes = Pack(200000);
  WriteFile(kKernel, "stale", 0644);
  ASSERT_TRUE(RestoreBinaryIfNeeded(platform::Context::Background(), runner, platform::SystemClock(), cfg));
  EXPECT_EQ(ReadFile(kKernel), bytes);
  EXPECT_EQ(Mode(kKernel), 0755u);
  EXPECT_THAT(Entries("/usr/share/mihomo"), ElementsAre("test-kernel", "test-kernel.gz"));

  // Ensure restores a missing one too.
  std::filesystem::remove(kKernel);
  (void)svc.Ensure(ctx);
  EXPECT_EQ(ReadFile(kKernel), bytes);
  EXPECT_EQ(Mode(kKernel), 0755u);
}

TEST_F(KernelRestore, AnExecutableKernelIsLeftAloneWithoutLookingForTheCopy) {
  WriteFile(kKernel, "current", 0710);
  EXPECT_TRUE(RestoreBinaryIfNeeded(platform::Context::Background(), runner, platform::SystemClock(), cfg));
  EXPECT_EQ(ReadFile(kKernel), "current");
  EXPECT_EQ(Mode(kKernel), 0710u);
}

TEST_F(KernelRestore, AMissingOrBrokenCopyFailsAndLeavesNothingBehind) {
  EXPECT_FALSE(RestoreBinaryIfNeeded(platform::Context::Background(), runner, platform::SystemClock(), cfg));
  EXPECT_THAT(Entries("/usr/share/mihomo"), IsEmpty());

  WriteFile(kKernel, "stale", 0644);
  WriteFile(std::string(kKernel) + ".gz", "not gzip at all");
  EXPECT_FALSE(RestoreBinaryIfNeeded(platform::Context::Background(), runner, platform::SystemClock(), cfg));
  EXPECT_EQ(ReadFile(kKernel), "stale");
  EXPECT_EQ(Mode(kKernel), 0644u);
  EXPECT_THAT(Entries("/usr/share/mihomo"), ElementsAre("test-kernel", "test-kernel.gz"));

  // Update cannot go on without a kernel.
  std::filesystem::remove(kKernel);
  StorePlain({{"sub_url", "https://sub.vexa.test/sub/a"}});
  EXPECT_EQ(svc.Update(ctx, true).message, "binary_not_found");
}

TEST_F(KernelRestore, RestoresRunningAtOnceNeverPublishAPartialKernel) {
  std::string bytes = Pack(4 << 20);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      ok += RestoreBinaryIfNeeded(platform::Context::Background(), runner, platform::SystemClock(), cfg).ok();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(ReadFile(kKernel), bytes);
  EXPECT_EQ(Mode(kKernel), 0755u);
  EXPECT_THAT(Entries("/usr/share/mihomo"), ElementsAre("test-kernel", "test-kernel.gz"));
}

// A restore killed anywhere (a power cut, the OOM killer) leaves its work
// file, the kernel's size, beside the kernel; the next restore clears every
// one of them, and only names of its own pattern.
TEST_F(KernelRestore, TheRestoreAfterKilledOnesLeavesOnlyTheKernelAndItsCopy) {
  const std::string bytes = Pack(16 << 20);
  auto work_files = [] {
    std::set<std::string> names;
    for (const auto& e : Entries("/usr/share/mihomo"))
      if (IsKernelWorkFile(e, "test-kernel")) names.insert(e);
    return names;
  };
  auto has_new = [&](const std::set<std::string>& before) {
    for (const auto& name : work_files())
      if (!before.count(name)) return true;
    return false;
  };
  std::mt19937 rng(33);
  size_t left_behind = 0;
  for (int round = 0; round < 8; ++round) {
    std::filesystem::remove(kKernel);
    const auto before = work_files();
    testing::Child ensure({"/usr/bin/vexa-core", "lifecycle", "ensure"}, "/tmp/ensure.out");
    // Killed once its own work file is there: at once in the first round,
    // after a random part of the decompression in the others.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ensure.running() && !has_new(before)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no restore began";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 60));
    ensure.Kill();
    left_behind = std::max(left_behind, work_files().size());
  }
  EXPECT_GE(left_behind, 1) << "no restore was caught part-way";

  ASSERT_TRUE(RestoreBinaryIfNeeded(platform::Context::Background(), runner, platform::SystemClock(), cfg));
  EXPECT_EQ(ReadFile(kKernel), bytes);
  EXPECT_THAT(Entries("/usr/share/mihomo"), ElementsAre("test-kernel", "test-kernel.gz"));

  // Names that only look alike are not its own.
  std::filesystem::remove(kKernel);
  for (const char* other : {"test-kernel.tmp", "test-kernel.tmp-ABC12", "other.tmp-ABC123", "test-kernel.tmp-AB_123"})
    WriteFile(std::string("/usr/share/mihomo/") + other, "x");
  std::filesystem::create_directory("/usr/share/mihomo/test-kernel.tmp-dir123");
  WriteFile("/usr/share/mihomo/test-kernel.tmp-Zq81xA", "left by a killed restore");
  ASSERT_TRUE(RestoreBinaryIfNeeded(platform::Context::Background(), runner, platform::SystemClock(), cfg));
  EXPECT_THAT(Entries("/usr/share/mihomo"),
              ElementsAre("other.tmp-ABC123", "test-kernel", "test-kernel.gz", "test-kernel.tmp",
                          "test-kernel.tmp-ABC12", "test-kernel.tmp-AB_123", "test-kernel.tmp-dir123"));
}

// --- Runtime sync against the fake kernel.

class RuntimeSync : public testing::KernelTest {
 protected:
  void SetUp() override {
    testing::KernelTest::SetUp();
    if (IsSkipped()) return;
    Set({"enabled", "1", "mode", "rule"});
    svc = std::make_unique<testing::RecordingService>(runner, client.get(), clock);
  }
  void Set(const Pairs& pairs) {
    ASSERT_TRUE(svc->settings().WriteUCI(ctx, pairs));
    ASSERT_TRUE(svc->settings().CommitUCI(ctx));
  }
  testing::RecordingService& steps() { return static_cast<testing::RecordingService&>(*svc); }
  std::string Read(const std::string& option) { return svc->settings().Read(ctx, option, "").value(); }
};

TEST_F(RuntimeSync, PushesTheModeAndWritesNothingWithoutARegion) {
  StartKernel();
  runner.clear();
  auto r = svc->RuntimeSync(ctx);
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "");
  EXPECT_THAT(KernelRequests(), Contains("PUT /configs {\"mode\":\"rule\"} auth=ok status=204"));
  EXPECT_THAT(runner.lines("uci set"), IsEmpty());
  EXPECT_THAT(runner.lines("uci commit"), IsEmpty());
}

TEST_F(RuntimeSync, AppliesTheStoredRegionAndCachesTheGroup) {
  Set({"region", "Hong+Kong"});
  StartKernel();
  clock.Advance(std::chrono::seconds(1'750'000'000));
  auto r = svc->RuntimeSync(ctx);
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(Read("region"), "Hong Kong");
  EXPECT_EQ(Read("proxies_now"), "Hong Kong");
  EXPECT_EQ(Read("proxies_cache"), R"(["Japan","US West","Hong Kong"])");
  EXPECT_EQ(Read("proxies_cache_ts"), "1750000000");
}

TEST_F(RuntimeSync, StopsAtTheFirstFailingStepWithItsCode) {
  struct Case {
    const char* name;
    nlohmann::json knobs;
    Pairs settings;
    std::string message;
  } cases[] = {
      {"kernel never ready", {{"not_ready", 100}}, {}, "api_not_ready"},
      {"mode refused", {{"status", {{"PUT /configs", 500}}}}, {}, "mode_apply_failed:500"},
      {"global group refused", {{"status", {{"PUT /proxies/GLOBAL", 500}}}}, {"mode", "global"},
       "global_group_apply_failed:500"},
      {"region refused", {{"status", {{"PUT /proxies/Proxies", 500}}}}, {"region", "Japan"},
       "region_apply_failed:500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Set({"mode", "rule", "region", "", "account_migration_pending", "1"});
    if (!c.settings.empty()) Set(c.settings);
    StopKernel();
    StartKernel(c.knobs);
    runner.clear();
    auto r = svc->RuntimeSync(ctx);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(Read("account_migration_pending"), "1");
    EXPECT_THAT(runner.lines("@"), IsEmpty()) << "the migration is not completed after a failed step";
  }
}

TEST_F(RuntimeSync, AFailedMigrationStepTakesEverythingDownAndKeepsTheFlag) {
  Set({"account_migration_pending", "1"});
  StartKernel();
  steps().fail = "FWOn";
  auto r = svc->RuntimeSync(ctx);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "uci_write_failed");
  EXPECT_EQ(Read("account_migration_pending"), "1");
  EXPECT_THAT(runner.lines("@"), ElementsAre("@NetTuneOn", "@DNSOn", "@FWOn", "@FWOff", "@DNSOff", "@NetTuneOff"));
}

TEST_F(RuntimeSync, DoesNothingForASwitchedOffService) {
  Set({"enabled", "0", "account_migration_pending", "1"});
  StartKernel();
  auto r = svc->RuntimeSync(ctx);
  EXPECT_TRUE(r.ok);
  EXPECT_THAT(KernelRequests(), IsEmpty());
  EXPECT_EQ(Read("account_migration_pending"), "1");
}

TEST_F(RuntimeSync, CompletesAPendingMigrationOnceTheKernelIsInLine) {
  Set({"account_migration_pending", "1"});
  StartKernel();
  auto r = svc->RuntimeSync(ctx);
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(Read("account_migration_pending"), "0");
  EXPECT_THAT(runner.lines("@"), ElementsAre("@NetTuneOn", "@DNSOn", "@FWOn"));
}

// --- Patch: the stored profile re-patched for the settings, then Ensure.

class Patch : public RuntimeSync {};

TEST_F(Patch, RewritesTheProfileThenEnsures) {
  Set({"mode", "global", "enabled", "0"});
  auto r = svc->Patch(ctx);
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_THAT(OpenProfile(), ::testing::HasSubstr("\nmode: global\n"));
  EXPECT_THAT(runner.lines("@"), ElementsAre("@Patch", "@NetTuneOff", "@DNSOff", "@FWOff"));

  // Neither the profile nor a last good copy is usable: nothing is written and Ensure does not run.
  SealProfile("proxies: []\n");
  runner.clear();
  EXPECT_EQ(svc->Patch(ctx).message, "patch_failed");
  EXPECT_EQ(OpenProfile(), "proxies: []\n");
  EXPECT_THAT(runner.lines("@"), ElementsAre("@Patch"));
}

// A failed step answers its code as before, and its own reason (the
// controller's last answer, the write's error) goes to the audit log, where
// a user or support finds it beside the request's line.
TEST_F(Patch, AFailedStepsReasonReachesTheLog) {
  struct Case {
    const char* name;
    std::function<LifecycleResult()> run;
    std::string code;
    std::string reason;
  } cases[] = {
      {"a reload with the kernel stopped", [&] { return svc->Reload(ctx); }, "reload_failed", "connect_failed: "},
      {"a runtime sync whose kernel never gets ready",
       [&] {
         StartKernel({{"not_ready", 100}});
         return svc->RuntimeSync(ctx);
       },
       "api_not_ready", "http_status_503"},
      {"a patch whose profile folder is full",
       [&] {
         const std::string profile = ReadFile(testing::kKernelProfilePath);
         const std::string seed = ReadFile("/etc/mihomo/.local.key");
         EXPECT_TRUE(Run("mount", {"-t", "tmpfs", "-o", "size=12k", "full", "/etc/mihomo"}).ok());
         WriteFile(testing::kKernelProfilePath, profile);
         WriteFile("/etc/mihomo/.local.key", seed, 0600);
         (void)Run("sh", {"-c", "cat /dev/zero > /etc/mihomo/filler"});  // until the folder is full
         return svc->Patch(ctx);
       },
       "patch_failed", "config_write_failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(platform::kAuditLogPath);
    auto r = c.run();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, c.code);
    const std::string log = ReadFile(platform::kAuditLogPath);
    const std::string line = " failure code=" + c.code + " reason=";
    ASSERT_NE(log.find(line), std::string::npos) << log;
    EXPECT_NE(log.find(c.reason, log.find(line) + line.size()), std::string::npos) << log;
    StopKernel();
  }
  EXPECT_NE(ReadFile(platform::kAuditLogPath).find("no space left on device"), std::string::npos);
}

}  // namespace
}  // namespace vexa::router::service

VEXA_ROUTER_NS_TEST_MAIN()
