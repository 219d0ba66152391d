// Plan selection in a router namespace, against the fake account service:
// what is stored and answered, the rollback of the plan and the profile when
// the apply fails, the queue while an account migration is pending, and the
// background completion of a slow apply. The apply job is the real program
// where its outcome matters (a subscription that is not found) and a small
// stand-in script where only the log it leaves matters.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include "router/internal/secureconfig/secure_config.h"
#include "router/internal/service/api_service.h"
#include "tests/router/service_lab.h"
#include "tests/router/settings_read_failures.h"

namespace vexa::router::service {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using namespace testing;  // the shared secrets and fixture

constexpr const char* kApplyJob = "sh -c /usr/bin/vexa-core lifecycle update --force";
constexpr const char* kDelayedStart = "sh -c (sleep 5; /etc/init.d/mihomo start)";
constexpr const char* kUsableProfile =
    "proxies:\n  - {name: a}\nproxy-groups:\n  - {name: g, type: select, proxies: [a]}\nrules:\n  - MATCH,DIRECT\n";
// Plan 9's subscription as the account service hands it out, and as stored.
constexpr const char* kSubPath = "/sub/alice/01jxrt7mzn2pb8e3yqwvk5hd6s/k3y";

// Real time slowed down 15 times (the real apply job gets two minutes for
// the selection's 8 s under load), or (instant) pauses that only move the clock on.
// Each pause is recorded and may run a hook first, for a change "during" a wait.
class TestClock : public platform::Clock {
 public:
  WallTime Now() override {
    std::lock_guard lock(mu_);
    return start_ + (std::chrono::system_clock::now() - start_) / 15 + offset_;
  }
  bool Sleep(const platform::Context& ctx, std::chrono::milliseconds d) override {
    std::function<void(std::chrono::milliseconds)> hook;
    std::chrono::milliseconds slept;
    bool instant;
    {
      std::lock_guard lock(mu_);
      sleeps_.push_back(d);
      slept = slept_;
      slept_ += d;
      hook = hook_;
      instant = instant_;
      if (instant) offset_ += d;
    }
    if (hook) hook(slept);
    if (!instant) std::this_thread::sleep_for(d);
    return !ctx.Done();
  }
  void setInstant(bool on) {
    std::lock_guard lock(mu_);
    instant_ = on;
  }
  // Called before each pause with the total of the pauses since this call.
  void onSleep(std::function<void(std::chrono::milliseconds)> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
    slept_ = {};
  }
  std::vector<std::chrono::milliseconds> sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  const WallTime start_ = std::chrono::system_clock::now();
  bool instant_ = false;
  std::chrono::milliseconds offset_{0}, slept_{0};
  std::vector<std::chrono::milliseconds> sleeps_;
  std::function<void(std::chrono::milliseconds)> hook_;
};

class PlanService : public APIService {
 public:
  using APIService::APIService;
  platform::CancellableMutex& transitionLock() { return transition_mu_; }
};

class PlanSelect : public ServiceLabTest<PlanService, TestClock> {
 protected:
  void SetUp() override {
    lab::RouterNsTest::SetUp();
    if (IsSkipped()) return;
    json account = lab::RouterTestAccount();
    account["services"][1]["sub_url"] = "https://sub.vexa.test/secret";
    account["services"][1]["details"]["password"] = "node-pass";
    // Plan 5 has a subscription but no entry in the services list.
    account["subscriptions"]["5"] = " https://sub.vexa.test/a/Vexawindows/b/vexawrt/c ";
    world = std::make_unique<lab::AccountWorld>(json{{kSubPath, json::array({{{"status", 404}}})}},
                                                json::array({account}));
    StorePlain({{"email", kEmail}, {"token", kToken}, {"userid", "42"}, {"enabled", "0"}});
  }
  void TearDown() override {
    svc.WaitForBackgroundWork();
    lab::RouterNsTest::TearDown();
  }

  // The apply job replaced by a script that prints `reply` (nothing at all
  // when empty: the apply never decides).
  void StandInApply(const std::string& reply) {
    std::filesystem::remove("/usr/bin/vexa-core");
    WriteFile("/usr/bin/vexa-core",
              reply.empty() ? "#!/bin/sh\nexec sleep 600\n" : "#!/bin/sh\ncat <<'EOF'\n" + reply + "\nEOF\n", 0755);
  }
  // A previous plan with its facts, a sealed usable profile and no last good copy.
  void StorePreviousPlan() {
    StorePlain({{"plan_id", "7"}, {"plan_name", "Old"}, {"sub_url", "https://sub.vexa.test/old"},
                {"region", "Japan"}, {"proxies_now", "Tokyo"}, {"last_update", "1700000000"}});
    ASSERT_TRUE(secureconfig::WriteFile(kProfile, kProfile, kToken, kUsableProfile));
    ::chmod(kProfile, 0600);
  }
  std::string Plain(const std::string& option) { return svc.settings().Read(ctx, option, "").value(); }
  std::string ProfileText() {
    auto text = secureconfig::ReadFile(kProfile, kProfile, kToken);
    return text ? *text : "<none>";
  }

};

TEST_F(PlanSelect, TheChosenPlanIsStoredAppliedAndAnsweredWithoutItsSecrets) {
  StorePreviousPlan();
  StandInApply(R"({"ok": true, "message": "subscription_updated_service_disabled"})");
  auto r = svc.PlanSelect(ctx, " 9 ");
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_FALSE(r.apply_async);
  EXPECT_EQ(r.sub_url, "");
  EXPECT_EQ(json::parse(r.service), json::parse(R"({"billingcycle": "Monthly", "name": "Basic",
      "nextduedate": "2026-08-01", "serviceid": 9, "trafficresetdate": "1",
      "details": {"port": 8443, "bandwidth": {"total": 2000000, "download": 1234.5}}})"));
  EXPECT_TRUE(std::regex_match(r.last_update_h, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  EXPECT_EQ(Plain("last_update"), std::to_string(r.last_update));
  EXPECT_EQ(Plain("plan_id"), "9");
  EXPECT_EQ(Plain("sub_url"), std::string("https://sub.vexa.test") + kSubPath);
  EXPECT_EQ(Plain("plan_name"), "Basic");
  EXPECT_EQ(Plain("plan_port"), "8443");
  EXPECT_EQ(Plain("traffic_download"), "1234.5");
  EXPECT_EQ(Plain("traffic_upload"), "<nil>");  // the value text of a missing figure
  EXPECT_EQ(Plain("region"), "");
  EXPECT_EQ(Plain("proxies_now"), "");
  EXPECT_EQ(runner.lines(kApplyJob).size(), 1u);
  EXPECT_TRUE(runner.lines(kDelayedStart).empty());  // the switch is off

  // A plan the services list does not hold keeps the facts of the previous
  // one and answers without a service; both client segments are replaced.
  r = svc.PlanSelect(ctx, "5");
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.service, "");
  EXPECT_EQ(Plain("plan_id"), "5");
  EXPECT_EQ(Plain("plan_name"), "Basic");
  EXPECT_EQ(Plain("sub_url"),
            "https://sub.vexa.test/a/01jxrt7mzn2pb8e3yqwvk5hd6s/b/01jxrt7mzn2pb8e3yqwvk5hd6s/c");
}

TEST_F(PlanSelect, TheSwitchDecidesBetweenAKernelStartAndNothingMore) {
  struct Case {
    std::string name, reply, enabled, fail, message;
    bool async, pause, start;
  } cases[] = {
      {"undecided, switch off", "", "0", "", "", true, true, false},
      {"the delayed start cannot start", R"({"ok":true,"message":"subscription_prepared"})", "1", kDelayedStart,
       "runtime_start_failed", false, false, true},
      // Last: the kernel really starts 5 s later.
      {"decided, switch on, kernel down", R"({"ok":true,"message":"subscription_prepared"})", "1", "", "", true,
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A decided apply is waited for in real time; a silent one's 8 s pass at once.
    clock.setInstant(c.reply.empty());
    StorePlain({{"enabled", c.enabled}, {"plan_id", "7"}});
    StandInApply(c.reply);
    runner.clear();
    if (!c.fail.empty()) runner.failNext(c.fail);
    const size_t sleeps = clock.sleeps().size();
    auto r = svc.PlanSelect(ctx, "9");
    EXPECT_EQ(r.ok, c.message.empty());
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.apply_async, c.async);
    EXPECT_EQ(Plain("plan_id"), c.message.empty() ? "9" : "7");
    auto all = clock.sleeps();
    EXPECT_EQ(all.size() > sleeps && all.back() == 1500ms, c.pause);
    EXPECT_EQ(runner.lines(kDelayedStart).size(), c.start ? 1u : 0u);
  }
}

TEST_F(PlanSelect, ANotFoundSubscriptionPutsBackThePlanAndTheProfile) {
  StorePreviousPlan();
  std::filesystem::create_directories("/etc/mihomo/state");
  const auto before = svc.settings().SnapshotPlanState(ctx).value();
  auto r = svc.PlanSelect(ctx, "9");  // the real apply job
  EXPECT_FALSE(r.ok) << ReadFile("/tmp/mihomo-plan-apply.log");
  EXPECT_EQ(r.message, "subscription_download_failed");
  EXPECT_EQ(r.service, "");
  EXPECT_EQ(r.last_update, 0);
  EXPECT_EQ(svc.settings().SnapshotPlanState(ctx).value(), before);
  EXPECT_EQ(ProfileText(), kUsableProfile);
  EXPECT_EQ(world->requests().back()["path"], kSubPath);
  EXPECT_EQ(Run("uci", {"changes", "mihomo"}).output, "");
}

TEST_F(PlanSelect, FailedStepsPutBackEveryPlanOption) {
  StorePreviousPlan();
  StandInApply(R"({"ok": false, "message": "reload_failed_after_retries"})");
  const auto before = svc.settings().SnapshotPlanState(ctx).value();
  struct Case {
    std::string plan, fail, message;
  } cases[] = {
      {"", "", "missing_parameters"},
      {"8", "", ""},  // no subscription: the account service's refusal
      {"9", "uci set mihomo.main.plan_name=", "uci_write_failed"},
      {"9", "uci commit mihomo", "uci_commit_failed"},
      {"9", kApplyJob, "apply_launch_failed"},
      {"9", "", "reload_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plan + " " + c.fail);
    if (!c.fail.empty()) runner.failNext(c.fail);
    auto r = svc.PlanSelect(ctx, c.plan);
    EXPECT_FALSE(r.ok);
    if (c.message.empty()) EXPECT_NE(r.message, "");
    else EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(svc.settings().SnapshotPlanState(ctx).value(), before);
    EXPECT_EQ(ProfileText(), kUsableProfile);
  }
}

// The real apply job, whose update cannot read the settings (uci fails it
// alone): a failure, not an apply still under way.
TEST_F(PlanSelect, AnUpdateThatCannotReadTheSettingsFailsTheSelection) {
  StorePreviousPlan();
  const auto before = svc.settings().SnapshotPlanState(ctx).value();
  std::filesystem::remove("/usr/sbin/uci");
  WriteFile("/usr/sbin/uci",
            "#!/bin/sh\ncase \"$*\" in *' show mihomo_'*) tr '\\0' ' ' </proc/$PPID/cmdline | grep -q "
            "'lifecycle update' && { echo 'uci: I/O error' >&2; exit 1; } ;; esac\nexec " + LabUci() + " \"$@\"\n",
            0755);
  auto r = svc.PlanSelect(ctx, "9");
  EXPECT_FALSE(r.ok) << ReadFile("/tmp/mihomo-plan-apply.log");
  EXPECT_EQ(r.message, "settings_read_failed");
  EXPECT_FALSE(r.apply_async);
  EXPECT_EQ(svc.settings().SnapshotPlanState(ctx).value(), before);
  EXPECT_EQ(ProfileText(), kUsableProfile);
}

// Waits (bounded) until `done` holds; says what it waited for when it gives up.
void WaitFor(const std::function<bool()>& done, const char* what) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "gave up waiting for " << what;
    std::this_thread::sleep_for(10ms);
  }
}

TEST_F(PlanSelect, WhileAMigrationIsPendingOneSelectionIsQueued) {
  StorePlain({{"account_migration_pending", "1"}});
  StandInApply(R"({"ok": true, "message": "subscription_updated"})");
  {
    // A login still holds the transition: the queued selection waits for it.
    platform::CancellableLock login(svc.transitionLock(), ctx);
    for (int i = 0; i < 2; ++i) {
      auto r = svc.PlanSelect(ctx, "9");
      EXPECT_TRUE(r.ok);
      EXPECT_TRUE(r.apply_async);
      EXPECT_EQ(r.service, "");
      EXPECT_EQ(r.last_update, 0);
    }
    EXPECT_EQ(svc.PlanSelect(ctx, "7").message, "plan_apply_in_progress");
    EXPECT_EQ(svc.PlanSelect(ctx, " ").message, "missing_parameters");
    EXPECT_EQ(Plain("plan_id"), "");
  }
  svc.WaitForBackgroundWork();
  EXPECT_EQ(Plain("plan_id"), "9");
  EXPECT_EQ(Stored("account_migration_pending"), "0");  // switch off: the selection ends the migration
  EXPECT_EQ(runner.lines(kApplyJob).size(), 1u);

  // Once the queue is empty another plan may be queued; a login of another
  // account before it runs makes it a no-op.
  StorePlain({{"account_migration_pending", "1"}});
  {
    platform::CancellableLock login(svc.transitionLock(), ctx);
    EXPECT_TRUE(svc.PlanSelect(ctx, "7").ok);
    StorePlain({{"userid", "77"}});
  }
  svc.WaitForBackgroundWork();
  EXPECT_EQ(Plain("plan_id"), "9");
  EXPECT_EQ(runner.lines(kApplyJob).size(), 1u);
}

TEST_F(PlanSelect, AnAccountChangeWhileWaitingForTheLockTouchesNothing) {
  StorePreviousPlan();
  const auto before = svc.settings().SnapshotPlanState(ctx).value();
  std::future<contract::PlanSelectResponse> selection;
  {
    platform::CancellableLock login(svc.transitionLock(), ctx);
    runner.clear();
    selection = std::async(std::launch::async, [&] { return svc.PlanSelect(ctx, "9"); });
    // The selection has read the account once (one read of the settings) and now waits.
    WaitFor([&] { return runner.done("uci show mihomo").size() == 1; }, "the first read of the account");
    StorePlain({{"userid", "77"}});
  }
  EXPECT_EQ(selection.get().message, "account_changed");
  EXPECT_EQ(svc.settings().SnapshotPlanState(ctx).value(), before);
  EXPECT_TRUE(runner.lines(kApplyJob).empty());
}

// The caller goes away while the selection waits for another account
// transition: the wait ends at once, with the lock still held elsewhere, and
// nothing is stored or started.
TEST_F(PlanSelect, ACallerThatLeavesWhileWaitingForTheLockEndsTheWait) {
  StorePreviousPlan();
  const auto before = svc.settings().SnapshotPlanState(ctx).value();
  platform::CancelSource caller;
  platform::CancellableLock login(svc.transitionLock(), ctx);
  runner.clear();
  auto selection = std::async(std::launch::async, [&] { return svc.PlanSelect(caller.context(), "9"); });
  // Once the read of the account has returned, nothing but the lock stands before the selection.
  WaitFor([&] { return runner.done("uci show mihomo").size() == 1; }, "the first read of the account");
  caller.Cancel();
  ASSERT_EQ(selection.wait_for(10s), std::future_status::ready) << "the wait outlived its caller";
  EXPECT_EQ(selection.get().message, "request_cancelled");
  EXPECT_EQ(svc.settings().SnapshotPlanState(ctx).value(), before);
  EXPECT_TRUE(runner.lines(kApplyJob).empty());
}

TEST_F(PlanSelect, ASlowApplyDuringAMigrationIsFinishedInTheBackground) {
  // The apply stays silent for the 8 s of the selection; during the 120 s
  // that follow it fails, and a later selection may meanwhile have stored
  // another plan.
  for (bool taken_over : {false, true}) {
    SCOPED_TRACE(taken_over ? "another plan meanwhile" : "still this plan");
    StorePlain({{"account_migration_pending", "1"}, {"plan_id", "7"}, {"plan_name", "Old"}});
    WriteFile(kProfile, "the new account's profile");
    StandInApply("");
    clock.setInstant(true);
    clock.onSleep([&, done = false](std::chrono::milliseconds slept) mutable {
      if (done || slept < 10s) return;
      done = true;
      WriteFile("/tmp/mihomo-plan-apply.log", R"({"ok": false, "message": "subscription_download_failed"})");
      if (taken_over) StorePlain({{"plan_id", "5"}});
    });
    EXPECT_TRUE(svc.PlanSelect(ctx, "9").apply_async);
    svc.WaitForBackgroundWork();
    EXPECT_EQ(Plain("plan_id"), taken_over ? "5" : "7");
    EXPECT_EQ(Plain("plan_name"), taken_over ? "Basic" : "Old");
    EXPECT_EQ(std::filesystem::exists(kProfile), taken_over);
    EXPECT_EQ(Stored("account_migration_pending"), "1");
    clock.onSleep(nullptr);
  }
}

}  // namespace
}  // namespace vexa::router::service

VEXA_ROUTER_NS_TEST_MAIN()
