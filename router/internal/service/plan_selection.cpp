#include "router/internal/service/plan_selection.h"

#include <unistd.h>

#include "router/internal/platform/event_log.h"
#include "router/internal/platform/text.h"
#include "router/internal/service/controller_client.h"
#include "router/internal/service/kernel_process.h"
#include "router/internal/service/normalize.h"
#include "router/internal/service/operation_scope.h"
#include "router/internal/service/service_record.h"
#include "router/internal/service/service_secrets.h"
#include "router/internal/transport/client.h"

namespace vexa::router::service {

using namespace contract;
using platform::TrimSpace;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPlanApplyLog = "/tmp/mihomo-plan-apply.log";
constexpr auto kPlanApplyWait = 8s;
constexpr auto kPendingPlanApplyWait = 120s;
constexpr auto kPendingPlanApplyDeadline = 125s;
constexpr auto kPlanApplyPoll = 200ms;
constexpr auto kPlanApplyFallbackPause = 1500ms;

PlanSelectResponse SelectFailed(std::string message, std::string code = "") {
  PlanSelectResponse r;
  r.message = std::move(message);
  r.code = std::move(code);
  return r;
}

PlanSelectResponse Queued() {
  PlanSelectResponse r;
  r.ok = true;
  r.apply_async = true;
  return r;
}

// What the account service says of a plan: its subscription URL, and its
// entry in the services list when the list holds one.
struct FetchedPlan {
  std::string sub_url;
  std::optional<SelectedService> selected;
};

// The plan's subscription and the account's services list. Fails with
// "subscription_failed" or "fetch_failed" (or the account service's message).
platform::Result<FetchedPlan> FetchPlan(const Context& ctx, transport::Client* client, const std::string& plan_id,
                                        const std::string& email, const std::string& token,
                                        const std::string& userid) {
  if (!client) return platform::Fail("subscription_failed");
  auto subscription = client->Subscription(ctx, plan_id, email, token);
  if (!subscription) return subscription.err();
  if (!subscription->record.status) {
    std::string message = TrimSpace(subscription->record.message);
    return platform::Fail(message.empty() ? "subscription_failed" : message);
  }
  auto services = client->Services(ctx, userid, email, token);
  if (!services) return services.err();
  if (!services->record.status) {
    std::string message = TrimSpace(services->record.message);
    return platform::Fail(message.empty() ? "fetch_failed" : message);
  }
  return FetchedPlan{subscription->record.data.url, FindSelectedService(services->record.data.services, plan_id)};
}

// The plan stored with an empty region choice; a plan the list does not hold
// keeps the facts of the previous one. Fails with "uci_write_failed" or "uci_commit_failed".
platform::Status StorePlan(const Context& ctx, SettingsStore& settings, const std::string& plan_id,
                           const FetchedPlan& plan, const std::string& now_text) {
  if (!settings.WriteUCI(ctx, {"plan_id", plan_id, "sub_url", NormalizeSubURL(plan.sub_url), "region", "",
                               "proxies_now", "", "proxies_cache", "", "proxies_cache_ts", "", "last_update",
                               now_text}))
    return platform::Fail("uci_write_failed");
  if (plan.selected && !settings.WriteUCI(ctx, PlanFactPairs(plan.selected->record)))
    return platform::Fail("uci_write_failed");
  if (!settings.CommitUCI(ctx)) return platform::Fail("uci_commit_failed");
  return {};
}

// The plan's snapshot and the configuration, from one read of the settings.
platform::Result<std::pair<Pairs, LifecycleConfig>> ReadPlanAndConfig(const Context& ctx, SettingsStore& settings,
                                                                     config::TProxyProbe& tproxy) {
  OperationScope reads(settings, tproxy);
  auto snapshot = settings.SnapshotPlanState(ctx);
  if (!snapshot) return snapshot.err();
  auto c = LoadLifecycleConfig(ctx, settings, tproxy);
  if (!c) return c.err();
  return std::pair{std::move(*snapshot), std::move(*c)};
}

// The reply of a selection whose apply did not fail.
PlanSelectResponse Selected(const FetchedPlan& plan, std::chrono::system_clock::time_point now, bool apply_async) {
  PlanSelectResponse ok;
  ok.ok = true;
  if (plan.selected) ok.service = RedactServiceSecrets(plan.selected->raw);
  ok.last_update = std::chrono::system_clock::to_time_t(now);
  ok.last_update_h = platform::FormatLocalTime(now);
  ok.apply_async = apply_async;
  return ok;
}

// The profile of a migrating account exists only since this selection: a
// failure removes it rather than bringing back the previous account's.
void DropPendingProfile(const LifecycleConfig& c) {
  ::unlink(c.config_path.c_str());
  ::unlink(c.backup_file.c_str());
}

}  // namespace

PlanSelectResponse PlanSelection::PlanSelect(const Context& ctx, const std::string& plan_id) {
  const std::string id = TrimSpace(plan_id);
  const auto before = ReadAccount(ctx);
  if (!before) return SelectFailed(kSettingsReadFailed);
  if (before->migration_pending) {
    if (id.empty()) return SelectFailed("missing_parameters");
    return QueuePendingPlanSelect(id, before->key());
  }
  platform::CancellableLock transition(transition_mu_, ctx);
  if (!transition.held()) return SelectFailed("request_cancelled");
  // After the wait: the account as stored now.
  const auto now = ReadAccount(ctx);
  if (!now) return SelectFailed(kSettingsReadFailed);
  if (now->key() != before->key() || now->migration_pending) return SelectFailed("account_changed");
  return SelectPlan(ctx, *now, plan_id, false);
}

platform::Result<PlanSelection::Account> PlanSelection::ReadAccount(const Context& ctx) {
  SettingsReads read(settings_, ctx);
  Account a{read("email", ""), read("token", ""), read("userid", ""), read("account_migration_pending", "0") == "1"};
  if (auto ok = read.status(); !ok) return ok.err();
  return a;
}

PlanSelectResponse PlanSelection::QueuePendingPlanSelect(const std::string& plan_id, const std::string& account_key) {
  std::lock_guard plan(plan_mu_);
  if (!plan_job_id_.empty()) return plan_job_id_ == plan_id ? Queued() : SelectFailed("plan_apply_in_progress");
  plan_job_id_ = plan_id;
  background_.Start([this, plan_id, account_key] {
    const Context ctx = Context::Background();
    platform::CancellableLock transition(transition_mu_, ctx);  // never cancelled: it waits its turn
    // A later login (another account, or the migration already ended) makes
    // the queued choice stale; settings that cannot be read cannot tell.
    const auto now = ReadAccount(ctx);
    if (now && now->key() == account_key && now->migration_pending) (void)SelectPlan(ctx, *now, plan_id, true);
    std::lock_guard plan(plan_mu_);
    if (plan_job_id_ == plan_id) plan_job_id_.clear();
  });
  return Queued();
}

PlanSelectResponse PlanSelection::SelectPlan(const Context& ctx, const Account& account, const std::string& plan_id_in,
                                             bool inline_) {
  const std::string plan_id = TrimSpace(plan_id_in);
  if (account.email.empty() || account.token.empty() || account.userid.empty() || plan_id.empty())
    return SelectFailed("missing_parameters");
  const auto plan = FetchPlan(ctx, client_, plan_id, account.email, account.token, account.userid);
  if (!plan) return SelectFailed(plan.error());

  // After the account service's replies: the settings as stored now.
  const auto stored = ReadPlanAndConfig(ctx, settings_, tproxy_);
  if (!stored) return SelectFailed(kSettingsReadFailed);
  const auto& [snapshot, c] = *stored;
  const auto now = clock_.Now();
  if (auto written = StorePlan(ctx, settings_, plan_id, *plan, UnixNowText(clock_)); !written) {
    (void)settings_.RestorePlanState(ctx, snapshot);
    return SelectFailed(written.error());
  }
  const auto apply_async = ApplyStoredPlan(ctx, plan_id, snapshot, c, inline_);
  if (!apply_async) {
    (void)settings_.RestorePlanState(ctx, snapshot);
    if (c.account_migration_pending) DropPendingProfile(c);
    else (void)updater_.RollbackConfigFile(c);
    return SelectFailed(apply_async.error(), apply_async.err().detail);
  }
  return Selected(*plan, now, *apply_async);
}

platform::Result<bool> PlanSelection::ApplyStoredPlan(const Context& ctx, const std::string& plan_id,
                                                      const Pairs& snapshot, const LifecycleConfig& c,
                                                      bool inline_) {
  (void)updater_.BackupConfigFile(c);
  if (!LaunchPlanApply(ctx)) return platform::Fail("apply_launch_failed");
  const PlanApplyOutcome outcome = WaitForPlanApplyResult(ctx, kPlanApplyWait);
  if (outcome.state == "failed") return platform::Fail(outcome.code.empty() ? "apply_failed" : outcome.code);
  const bool timed_out = outcome.state == "timeout";
  if (timed_out) {
    if (c.account_migration_pending) {
      if (inline_) FinishPendingPlanApply(plan_id, snapshot, c);
      else background_.Start([this, plan_id, snapshot, c] { FinishPendingPlanApply(plan_id, snapshot, c); });
      return true;
    }
    (void)clock_.Sleep(ctx, kPlanApplyFallbackPause);
  }
  const auto started = BringKernelToPlan(ctx, c);
  if (!started) return started.err();
  return timed_out || *started;
}

platform::Result<bool> PlanSelection::BringKernelToPlan(const Context& ctx, const LifecycleConfig& c) {
  // After the wait for the apply: the switch as stored now.
  const auto switched = settings_.Read(ctx, "enabled", "0");
  if (!switched) return platform::Fail(kSettingsReadFailed);
  const bool enabled = *switched == "1";
  if (enabled && !KernelRunning()) {
    if (!LaunchServiceStart(ctx)) return platform::Fail("runtime_start_failed");
    // The runtime sync after the start ends a pending migration.
    return true;
  }
  if (enabled) {
    auto kernel = ControllerFromSettings(ctx, client_, clock_, settings_, profiles_);
    if (!kernel) return platform::Fail(kSettingsReadFailed);
    if (auto applied = kernel->ApplyDefaultRegion(ctx); !applied) return applied.err();
  }
  if (c.account_migration_pending && !settings_.ClearAccountMigrationPending(ctx))
    return platform::Fail("uci_commit_failed");
  return false;
}

platform::Status PlanSelection::LaunchPlanApply(const Context& ctx) {
  (void)runner_.Run(ctx, "rm", {"-f", kPlanApplyLog});
  return runner_.Run(
      ctx, "sh", {"-c", std::string("/usr/bin/vexa-core lifecycle update --force >") + kPlanApplyLog + " 2>&1 &"});
}

PlanApplyOutcome PlanSelection::WaitForPlanApplyResult(const Context& ctx, std::chrono::milliseconds wait) {
  const auto deadline = clock_.Now() + wait;
  while (clock_.Now() < deadline) {
    auto log = runner_.Output(ctx, "cat", {kPlanApplyLog});
    const std::string text = log.ok() ? TrimSpace(log.output) : "";
    if (!text.empty())
      if (auto decided = ClassifyPlanApplyOutput(text)) return *decided;
    // Ends with its caller: nobody waits for the answer any more.
    if (!clock_.Sleep(ctx, kPlanApplyPoll)) break;
  }
  return {"timeout", ""};
}

void PlanSelection::FinishPendingPlanApply(const std::string& plan_id, const Pairs& plan_snapshot,
                                           const LifecycleConfig& c) {
  const Context ctx = platform::WithTimeout(Context::Background(), kPendingPlanApplyDeadline);
  const PlanApplyOutcome outcome = WaitForPlanApplyResult(ctx, kPendingPlanApplyWait);
  bool pending, enabled;
  std::string stored_plan;
  {
    SettingsReads read(settings_, ctx);
    pending = read("account_migration_pending", "0") == "1";
    stored_plan = read("plan_id", "");
    enabled = read("enabled", "0") == "1";
    // Settings that cannot be read cannot tell whose state this is: it is left as it stands.
    if (!read.ok()) return;
  }
  // A later login or selection has taken over: its state is not ours to touch.
  if (!pending || stored_plan != plan_id) return;
  if (outcome.state == "prepared" || outcome.state == "success") {
    if (enabled) {
      if (!KernelRunning()) (void)LaunchServiceStart(ctx);
    } else {
      (void)settings_.ClearAccountMigrationPending(ctx);
    }
    return;
  }
  (void)settings_.RestorePlanState(ctx, plan_snapshot);
  DropPendingProfile(c);
}

platform::Status PlanSelection::LaunchServiceStart(const Context& ctx) {
  return runner_.Run(
      ctx, "sh",
      {"-c", "(sleep 5; /etc/init.d/mihomo start) </dev/null >/tmp/mihomo-account-start.log 2>&1 &"});
}

}  // namespace vexa::router::service
