// NetworkSteps (network_steps.h).
//
// Each on/off pair runs one at a time across the router's processes (a
// StepLock each): cron's health check taking DNS down while a retry's Ensure
// brings it up must not interleave their backups and restores, or the
// user's settings are lost for good. The lock is taken first and held to the
// end of the step, the state option included; the settings are read once it
// is held, since another process's step may have just changed them (a
// switch-off that held the firewall lock while a firewall reload's include
// waited for it) and the state option is written only when it changes.
#include "router/internal/service/network_steps.h"

#include <chrono>

#include "router/internal/service/applied_record.h"
#include "router/internal/service/state_file.h"

namespace vexa::router::service {

namespace {

// The firewall runs its include while it reloads and waits for it: a command
// that hangs must not hold the router's firewall with it. Generous, since a
// busy router's dozens of short processes take their time.
constexpr auto kIncludeDeadline = std::chrono::seconds(120);

LifecycleResult Ok() { return {true, ""}; }
LifecycleResult Failed(const char* code) { return {false, code}; }

// Before a restore from `cfg`'s state folder: false when the record says the
// step's backup is in that folder and it is not there (`there`): the user's
// settings cannot be put back. Otherwise the record lets go of the backup
// there: the restore takes it from here, and one killed before it ends finds
// the backup still in place.
bool ReadyToRestore(const LifecycleConfig& cfg, bool BackupsInPlace::*step, bool there) {
  const AppliedRecord record = ReadAppliedRecord();
  // A backup recorded in another folder is not this restore's to judge.
  if (!(record.in_place.*step) || record.cfg.state_dir != cfg.state_dir) return true;
  if (!there) return false;
  (void)RecordBackupInPlace(record.cfg, step, false);
  return true;
}

}  // namespace

platform::Status NetworkSteps::RecordState(const Context& ctx, const std::string& option,
                                           const std::string& value) {
  // Settings without the section have no state to keep: there is nothing to record.
  if (auto section = settings_.SectionExists(ctx); section && !*section) return {};
  if (auto w = settings_.WriteUCI(ctx, {option, value}); !w) return w;
  return settings_.CommitUCI(ctx);
}

platform::Result<NetworkSteps::TakeDown> NetworkSteps::TakeDownConfig(const Context& ctx) {
  auto cfg = Fresh(ctx);
  if (cfg) return TakeDown{std::move(*cfg), true};
  if (ctx.Done()) return cfg.err();
  return TakeDown{AppliedConfig(), false};
}

LifecycleResult NetworkSteps::DNSOn(const Context& ctx) {
  // Without the lock there is no telling whether a backup is about to go.
  auto lock = dns_.Lock(ctx, clock_);
  if (!lock) return Failed("dns_backup_failed");
  auto cfg = Fresh(ctx);
  if (!cfg) return Failed(kSettingsReadFailed);
  (void)RecordApplied(*cfg);
  if (!EnsureStateDir(cfg->state_dir)) return Failed("state_dir_failed");
  if (!dns_.BackupDNSMasq(ctx, *cfg)) return Failed("dns_backup_failed");
  (void)RecordBackupInPlace(*cfg, &BackupsInPlace::dns, true);
  if (!dns_.PointAtUpstream(ctx)) return Failed("dns_commit_failed");
  if (!RecordState(ctx, "dns_applied", "1")) return Failed("dns_state_failed");
  return Ok();
}

LifecycleResult NetworkSteps::DNSOff(const Context& ctx) {
  auto lock = dns_.Lock(ctx, clock_);
  if (!lock) return Failed("dns_state_failed");
  auto down = TakeDownConfig(ctx);
  if (!down) return Failed(kSettingsReadFailed);
  if (!EnsureStateDir(down->cfg.state_dir)) return Failed("state_dir_failed");
  if (!ReadyToRestore(down->cfg, &BackupsInPlace::dns, dns_.HasBackup(down->cfg))) return Failed("dns_backup_failed");
  // A restore that failed has changed nothing and kept the backup: the takeover is still in force.
  if (!dns_.RestoreDNSMasq(ctx, down->cfg)) return Failed("dns_backup_failed");
  if (down->stored && !RecordState(ctx, "dns_applied", "0")) return Failed("dns_state_failed");
  return Ok();
}

LifecycleResult NetworkSteps::FWOn(const Context& ctx) {
  if (!firewall_.FirewallBackend(ctx)) return Ok();  // no firewall: nothing to do, nothing recorded
  auto lock = StepLock::Take(ctx, clock_, kFirewallLockPath);
  if (!lock) return Failed("fw_state_failed");
  auto cfg = Fresh(ctx);
  if (!cfg) return Failed(kSettingsReadFailed);
  (void)RecordApplied(*cfg);
  if (!firewall_.EnsureFirewallInclude(ctx)) return Failed("fw_include_failed");
  firewall_.ApplyFirewallRules(ctx, *cfg);
  routing_.PolicyRoutingApply(ctx, *cfg);
  if (!RecordState(ctx, "fw_applied", "1")) return Failed("fw_state_failed");
  return Ok();
}

LifecycleResult NetworkSteps::FWOff(const Context& ctx) {
  if (!firewall_.FirewallBackend(ctx)) return Ok();
  auto lock = StepLock::Take(ctx, clock_, kFirewallLockPath);
  if (!lock) return Failed("fw_state_failed");
  auto down = TakeDownConfig(ctx);
  if (!down) return Failed(kSettingsReadFailed);
  // A teardown runs every step and reports the first failure: a failed
  // include registration must not leave the LAN steered into a stopped kernel.
  const char* first_failure = nullptr;
  routing_.PolicyRoutingCleanup(ctx, down->cfg);
  if (!firewall_.EnsureFirewallInclude(ctx)) first_failure = "fw_include_failed";
  LifecycleConfig off = down->cfg;
  off.enabled = false;
  firewall_.ApplyFirewallRules(ctx, off);
  if (down->stored && !RecordState(ctx, "fw_applied", "0") && !first_failure) first_failure = "fw_state_failed";
  return first_failure ? Failed(first_failure) : Ok();
}

LifecycleResult NetworkSteps::NetTuneOn(const Context& ctx) {
  auto lock = StepLock::Take(ctx, clock_, kNetTuneLockPath);
  if (!lock) return Failed("net_tune_apply_failed");
  auto cfg = Fresh(ctx);
  if (!cfg) return Failed(kSettingsReadFailed);
  (void)RecordApplied(*cfg);
  if (!tuning_.ApplyNetTune(ctx, cfg->state_dir)) return Failed("net_tune_apply_failed");
  if (NetTune::InForce(cfg->state_dir)) (void)RecordBackupInPlace(*cfg, &BackupsInPlace::net_tune, true);
  return Ok();
}

LifecycleResult NetworkSteps::NetTuneOff(const Context& ctx) {
  // Reports ok whatever the restore does; a restore that could not wait its
  // turn is left to the next one.
  auto lock = StepLock::Take(ctx, clock_, kNetTuneLockPath);
  if (!lock) return Ok();
  auto down = TakeDownConfig(ctx);
  if (!down) return Failed(kSettingsReadFailed);
  const std::string& dir = down->cfg.state_dir;
  if (!ReadyToRestore(down->cfg, &BackupsInPlace::net_tune, NetTune::InForce(dir)))
    return Failed("net_tune_restore_failed");
  tuning_.RestoreNetTune(ctx, dir);
  return Ok();
}

void NetworkSteps::FirewallInclude(const Context& ctx) {
  const Context bounded = platform::WithTimeout(ctx, kIncludeDeadline);
  auto lock = StepLock::Take(bounded, clock_, kFirewallLockPath);
  if (!lock) return;
  auto cfg = Fresh(bounded);
  if (!cfg) return;
  if (cfg->enabled) (void)RecordApplied(*cfg);
  firewall_.ApplyFirewallRules(bounded, *cfg);
}

}  // namespace vexa::router::service
