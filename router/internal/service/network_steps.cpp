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
#include <functional>
#include <string>

#include "router/internal/platform/event_log.h"
#include "router/internal/service/applied_record.h"
#include "router/internal/service/settings_keys.h"
#include "router/internal/service/state_file.h"

namespace vexa::router::service {

namespace {

// The firewall runs its include while it reloads and waits for it: a command
// that hangs must not hold the router's firewall with it. Generous, since a
// busy router's dozens of short processes take their time.
constexpr auto kIncludeDeadline = std::chrono::seconds(120);

LifecycleResult Ok() { return {true, ""}; }
LifecycleResult Failed(const char* code) { return {false, code}; }

// Where a take-down finds a step's backup: in the folder it works in, or,
// where it works from the record (`recorded`: the settings could not be read)
// and the folder the record names is not there (a data folder on storage not
// mounted now, or removed, or a file in its place), in the default state
// folder; the named one is not made. `lost` where the record says the backup
// is in place in the folder it names and it is not where it was looked for:
// the user's settings cannot come back, and the restore goes on without them.
struct BackupPlace {
  std::string state_dir;
  bool lost = false;
};

BackupPlace FindBackup(const Context& ctx, platform::Clock& clock, const std::string& state_dir,
                       bool recorded, bool BackupsInPlace::*step,
                       const std::function<bool(const std::string&)>& there) {
  const AppliedRecord record = ReadAppliedRecord();
  BackupPlace place{state_dir};
  // A backup recorded in another folder is not this restore's to judge.
  if (record.cfg.state_dir != state_dir) return place;
  if (recorded && !StateDirExists(state_dir)) place.state_dir = JoinPath(kDefaultDataDir, "state");
  if (!(record.in_place.*step)) return place;
  place.lost = !there(place.state_dir);
  // Found, the record lets go of it: the restore takes it from here, and one
  // killed before it ends finds the backup still in place.
  if (!place.lost) (void)RecordBackupInPlace(ctx, clock, record.cfg, step, false);
  return place;
}

}  // namespace

void NetworkSteps::LetGoOfLostBackup(const Context& ctx, bool BackupsInPlace::*step, const char* code,
                                     const std::string& state_dir, const char* outcome) {
  // Once: the record lists it no more, so the next restore neither finds it
  // lost nor says so again.
  (void)RecordBackupInPlace(ctx, clock_, ReadAppliedRecord().cfg, step, false);
  platform::AppendFailure(clock_, code,
                          platform::Fail("the backup the record lists is gone from " + state_dir, outcome));
}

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

bool NetworkSteps::StateOff(const Context& ctx, const char* option) {
  auto section = settings_.SectionExists(ctx);
  if (!section) return false;
  if (!*section) return true;
  auto value = settings_.Read(ctx, option, "");
  return value && *value == "0";
}

bool NetworkSteps::DNSAtRest(const Context& ctx) {
  auto view = LoadLifecycleConfig(ctx, settings_, tproxy_);
  if (!view || !StateOff(ctx, "dns_applied")) return false;
  const AppliedRecord record = ReadAppliedRecord();
  return !record.in_place.dns && !dns_.InPlace({view->state_dir, record.cfg.state_dir});
}

bool NetworkSteps::NetTuneAtRest(const Context& ctx) {
  auto view = LoadLifecycleConfig(ctx, settings_, tproxy_);
  if (!view) return false;
  const AppliedRecord record = ReadAppliedRecord();
  return !record.in_place.net_tune && !NetTune::InForce(view->state_dir) && !NetTune::InForce(record.cfg.state_dir);
}

bool NetworkSteps::FirewallAtRest(const Context& ctx) {
  auto view = LoadLifecycleConfig(ctx, settings_, tproxy_);
  if (!view || !StateOff(ctx, "fw_applied")) return false;
  const LifecycleConfig recorded = AppliedConfig();
  return !routing_.InPlace(ctx, *view, &recorded) && !firewall_.RulesInPlace(ctx);
}

LifecycleResult NetworkSteps::DNSOn(const Context& ctx) {
  // Without the lock there is no telling whether a backup is about to go.
  auto lock = dns_.Lock(ctx, clock_);
  if (!lock) return Failed("dns_backup_failed");
  auto cfg = Fresh(ctx);
  if (!cfg) return Failed(kSettingsReadFailed);
  (void)RecordApplied(ctx, clock_, *cfg);
  if (!EnsureStateDir(cfg->state_dir)) return Failed("state_dir_failed");
  if (!dns_.BackupDNSMasq(ctx, *cfg)) return Failed("dns_backup_failed");
  (void)RecordBackupInPlace(ctx, clock_, *cfg, &BackupsInPlace::dns, true);
  if (!dns_.PointAtUpstream(ctx)) return Failed("dns_commit_failed");
  if (!RecordState(ctx, "dns_applied", "1")) return Failed("dns_state_failed");
  return Ok();
}

LifecycleResult NetworkSteps::DNSOff(const Context& ctx) {
  auto lock = dns_.Lock(ctx, clock_);
  if (!lock) return Failed("dns_state_failed");
  if (DNSAtRest(ctx)) return Ok();
  auto down = TakeDownConfig(ctx);
  if (!down) return Failed(kSettingsReadFailed);
  LifecycleConfig cfg = down->cfg;
  const BackupPlace backup = FindBackup(ctx, clock_, cfg.state_dir, !down->stored, &BackupsInPlace::dns,
                                        [&](const std::string& dir) {
                                          LifecycleConfig in = cfg;
                                          in.state_dir = dir;
                                          return dns_.HasBackup(in);
                                        });
  cfg.state_dir = backup.state_dir;
  if (!EnsureStateDir(cfg.state_dir)) return Failed("state_dir_failed");
  if (backup.lost) {
    // Without the user's settings dnsmasq goes where a restore without a
    // backup puts it, which is where the takeover put it: no noresolv, the
    // automatic resolver file, else the WAN's servers or the fallback list.
    if (!dns_.PointAtUpstream(ctx)) return Failed("dns_backup_failed");
    LetGoOfLostBackup(ctx, &BackupsInPlace::dns, "dns_backup_missing", cfg.state_dir,
                      "dnsmasq on the router's own upstream");
  } else if (!dns_.RestoreDNSMasq(ctx, cfg)) {
    // A restore that failed has changed nothing and kept the backup: the takeover is still in force.
    return Failed("dns_backup_failed");
  }
  if (down->stored && !RecordState(ctx, "dns_applied", "0")) return Failed("dns_state_failed");
  return Ok();
}

LifecycleResult NetworkSteps::FWOn(const Context& ctx) {
  if (!firewall_.FirewallBackend(ctx)) return Ok();  // no firewall: nothing to do, nothing recorded
  auto lock = StepLock::Take(ctx, clock_, kFirewallLockPath);
  if (!lock) return Failed("fw_state_failed");
  auto cfg = Fresh(ctx);
  if (!cfg) return Failed(kSettingsReadFailed);
  (void)RecordApplied(ctx, clock_, *cfg);
  if (!firewall_.EnsureFirewallInclude(ctx)) return Failed("fw_include_failed");
  (void)firewall_.ApplyFirewallRules(ctx, *cfg);
  routing_.PolicyRoutingApply(ctx, *cfg);
  if (!RecordState(ctx, "fw_applied", "1")) return Failed("fw_state_failed");
  return Ok();
}

LifecycleResult NetworkSteps::FWOff(const Context& ctx) {
  if (!firewall_.FirewallBackend(ctx)) return Ok();
  auto lock = StepLock::Take(ctx, clock_, kFirewallLockPath);
  if (!lock) return Failed("fw_state_failed");
  if (FirewallAtRest(ctx)) return Ok();
  auto down = TakeDownConfig(ctx);
  if (!down) return Failed(kSettingsReadFailed);
  // A teardown runs every step and reports the first failure: a failed
  // include registration must not leave the LAN steered into a stopped kernel.
  const char* first_failure = nullptr;
  // The routing rules of what was last put in place go too, where the
  // settings have named another table since: the probe above finds them
  // there, and a router that keeps them never comes to rest.
  const LifecycleConfig recorded = AppliedConfig();
  routing_.PolicyRoutingCleanup(ctx, down->cfg, &recorded);
  if (!firewall_.EnsureFirewallInclude(ctx)) first_failure = "fw_include_failed";
  LifecycleConfig off = down->cfg;
  off.enabled = false;
  // Rules a firewall would not delete are said so, and the next take-down
  // (a minute later, from the health check) tries again.
  if (auto removed = firewall_.ApplyFirewallRules(ctx, off); !removed) {
    platform::AppendFailure(clock_, kRulesLeft, removed.err());
    first_failure = first_failure ? first_failure : kRulesLeft;
  }
  if (down->stored && !RecordState(ctx, "fw_applied", "0") && !first_failure) first_failure = "fw_state_failed";
  return first_failure ? Failed(first_failure) : Ok();
}

LifecycleResult NetworkSteps::NetTuneOn(const Context& ctx) {
  auto lock = StepLock::Take(ctx, clock_, kNetTuneLockPath);
  if (!lock) return Failed("net_tune_apply_failed");
  auto cfg = Fresh(ctx);
  if (!cfg) return Failed(kSettingsReadFailed);
  (void)RecordApplied(ctx, clock_, *cfg);
  if (!tuning_.ApplyNetTune(ctx, cfg->state_dir)) return Failed("net_tune_apply_failed");
  if (NetTune::InForce(cfg->state_dir))
    (void)RecordBackupInPlace(ctx, clock_, *cfg, &BackupsInPlace::net_tune, true);
  return Ok();
}

LifecycleResult NetworkSteps::NetTuneOff(const Context& ctx) {
  // Reports ok whatever the restore does; a restore that could not wait its
  // turn is left to the next one.
  auto lock = StepLock::Take(ctx, clock_, kNetTuneLockPath);
  if (!lock) return Ok();
  if (NetTuneAtRest(ctx)) return Ok();
  auto down = TakeDownConfig(ctx);
  if (!down) return Failed(kSettingsReadFailed);
  const BackupPlace backup = FindBackup(ctx, clock_, down->cfg.state_dir, !down->stored,
                                        &BackupsInPlace::net_tune, NetTune::HasBackup);
  // Without its backup the values stay as they are; the marker goes.
  tuning_.RestoreNetTune(ctx, backup.state_dir);
  if (backup.lost && !ctx.Done())
    LetGoOfLostBackup(ctx, &BackupsInPlace::net_tune, "net_tune_backup_missing", backup.state_dir,
                      "the tuned values stay");
  return Ok();
}

void NetworkSteps::FirewallInclude(const Context& ctx) {
  const Context bounded = platform::WithTimeout(ctx, kIncludeDeadline);
  auto lock = StepLock::Take(bounded, clock_, kFirewallLockPath);
  if (!lock) return;
  auto cfg = Fresh(bounded);
  if (!cfg) return;
  if (cfg->enabled) (void)RecordApplied(bounded, clock_, *cfg);
  (void)firewall_.ApplyFirewallRules(bounded, *cfg);
}

}  // namespace vexa::router::service
