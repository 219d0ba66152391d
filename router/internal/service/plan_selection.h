// PlanSelection: one of the account's plans becomes the router's plan
// (PlanSelect). The plan is stored, the kernel profile is updated by a
// detached plan-apply job (`vexa-core lifecycle update --force`, a program of
// its own) whose log is followed for a short while, and the kernel is then
// started or pointed at its first region. While a login's account migration
// is pending, a selection is queued (one at a time) and run on a background
// task; a slow apply during a migration is finished on one too. It holds the
// helpers it needs by reference, the service's account transition lock and
// background tasks, and the queued plan. The caller opens no operation: each
// step reads the settings afresh, as other processes change them meanwhile.
//
// PlanSelect answers ok false with one of these messages (the code, when
// given, in brackets): "missing_parameters", "account_changed" (another
// login took over while it waited), "request_cancelled" (its caller went away
// while it waited for another account transition), "plan_apply_in_progress"
// (another plan is queued), "subscription_failed" and "fetch_failed" (or the account service's
// message, or the request's error), "uci_write_failed", "uci_commit_failed"
// (or the commit's error), "apply_launch_failed", "apply_failed" or what the
// apply job's log names ("sub_url_not_set", "binary_not_found",
// "reload_failed", "subscription_download_failed"), "runtime_start_failed",
// "settings_read_failed" (nothing changed when it comes before the plan is
// stored; after, the previous plan is put back as for any later failure),
// and the first region's codes: "api_not_ready", "no_proxies",
// "region_apply_failed" (the HTTP status), "region_verify_failed" (the
// kernel's selection), "global_group_apply_failed",
// "connections_interrupt_failed". A queued or slow selection answers ok with
// apply_async true.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "router/internal/config/backend.h"
#include "router/internal/contract/responses.h"
#include "router/internal/platform/cancellable_mutex.h"
#include "router/internal/platform/clock.h"
#include "router/internal/platform/context.h"
#include "router/internal/platform/result.h"
#include "router/internal/platform/runner.h"
#include "router/internal/service/background_tasks.h"
#include "router/internal/service/lifecycle_config.h"
#include "router/internal/service/plan_apply.h"
#include "router/internal/service/profile_store.h"
#include "router/internal/service/profile_update.h"
#include "router/internal/service/settings_store.h"

namespace vexa::router::transport {
class Client;
}

namespace vexa::router::service {

class PlanSelection {
 public:
  // None is owned. `client` may be null: every selection then fails.
  // `transitions` is the lock every account transition holds; `background`
  // runs the queued selection and must end its tasks before this object goes.
  PlanSelection(platform::Runner& runner, transport::Client* client, platform::Clock& clock,
                SettingsStore& settings, config::TProxyProbe& tproxy, ProfileStore& profiles,
                ProfileUpdater& updater, platform::CancellableMutex& transitions, BackgroundTasks& background)
      : runner_(runner),
        client_(client),
        clock_(clock),
        settings_(settings),
        tproxy_(tproxy),
        profiles_(profiles),
        updater_(updater),
        transition_mu_(transitions),
        background_(background) {}

  contract::PlanSelectResponse PlanSelect(const Context& ctx, const std::string& plan_id);

 private:
  // The stored account, as one read of the settings gives it.
  struct Account {
    std::string email, token, userid;
    bool migration_pending = false;
    // The user id and e-mail joined by a NUL byte: a login of another account changes it.
    std::string key() const { return userid + '\0' + email; }
  };
  platform::Result<Account> ReadAccount(const Context& ctx);
  contract::PlanSelectResponse QueuePendingPlanSelect(const std::string& plan_id, const std::string& account_key);
  // `account` as read once the transition lock is held. `inline_` only on
  // the queued task: a slow apply is then finished on it.
  contract::PlanSelectResponse SelectPlan(const Context& ctx, const Account& account, const std::string& plan_id,
                                          bool inline_);
  // The steps after the plan is stored: its profile backed up, the apply job
  // started and waited for, then the kernel brought to the plan. Whether the
  // reply is apply_async (the apply, or the kernel's start, goes on after
  // it); the error is the selection's message with its code as the detail,
  // and the caller then puts the previous plan and profile back.
  platform::Result<bool> ApplyStoredPlan(const Context& ctx, const std::string& plan_id,
                                         const Pairs& snapshot, const LifecycleConfig& c, bool inline_);
  // With the switch on, the kernel started when it does not run (true: the
  // runtime sync after the start ends a pending migration) or else pointed
  // at the plan's first region; a pending migration then ended.
  platform::Result<bool> BringKernelToPlan(const Context& ctx, const LifecycleConfig& c);
  // Starts `vexa-core lifecycle update --force` as a detached job writing to
  // the plan-apply log; the error is only that of starting it.
  platform::Status LaunchPlanApply(const Context& ctx);
  PlanApplyOutcome WaitForPlanApplyResult(const Context& ctx, std::chrono::milliseconds wait);
  // Waits out a slow apply during an account migration and then starts the
  // kernel, ends the migration, or puts the previous plan back.
  void FinishPendingPlanApply(const std::string& plan_id, const Pairs& plan_snapshot, const LifecycleConfig& c);
  // The kernel's init script started 5 s from now by a detached job.
  platform::Status LaunchServiceStart(const Context& ctx);

  platform::Runner& runner_;
  transport::Client* client_;
  platform::Clock& clock_;
  SettingsStore& settings_;
  config::TProxyProbe& tproxy_;
  ProfileStore& profiles_;
  ProfileUpdater& updater_;
  platform::CancellableMutex& transition_mu_;

  // The plan of the queued selection, "" when none is queued.
  std::mutex plan_mu_;
  std::string plan_job_id_;

  BackgroundTasks& background_;
};

}  // namespace vexa::router::service
