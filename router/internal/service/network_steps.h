// NetworkSteps: the network's lifecycle steps, each on and off: the DNS
// takeover, the firewall rules with their policy routing, the network tuning,
// and the firewall's include hook. It holds the helpers whose steps these are
// (dns_takeover.h, firewall.h, policy_routing.h, net_tune.h) and the settings
// by reference. The caller opens the operation (its view of the settings);
// each step runs under its step's lock and reads the settings it acts on
// once it holds the lock: what was read before the wait may have changed.
//
// Every step answers ok true with an empty message, or ok false with one of
// these: DNSOn "state_dir_failed", "dns_backup_failed", "dns_commit_failed",
// "dns_state_failed"; DNSOff "state_dir_failed", "dns_backup_failed" (the
// backup could not be put back: dhcp unchanged, the backup kept),
// "dns_state_failed"; FWOn and FWOff "fw_include_failed", "fw_state_failed",
// FWOff also "fw_rules_left" (the firewall would not delete some of the
// program's rules: the audit log says which, the next FWOff tries again);
// NetTuneOn "net_tune_apply_failed"; any of them "settings_read_failed",
// having changed nothing. NetTuneOff succeeds otherwise, whatever happens;
// FirewallInclude changes nothing when it cannot read the settings. A state
// option ("dns_applied", "fw_applied") is not written where the settings
// hold no section: there is nothing to record.
//
// A backup that the record of the program's changes lists and that is gone
// (removed, or its folder with it) leaves nothing of the user's to put back:
// DNSOff puts dnsmasq on the router's own upstream (as a restore without a
// backup does), NetTuneOff removes the marker and leaves the values as they
// are, both succeed, and the failure log says so once. Taking down from a
// record that names a state folder that is not there looks for the backups
// in the default one.
//
// Taking down needs no setting: DNSOff, FWOff and NetTuneOff whose settings
// cannot be read take down what the record of the program's own changes
// (applied_record.h) names, and write no setting; only a caller that has
// gone gets "settings_read_failed" from them, and nothing done. The steps
// that put something in place record it first. FWOff also removes the
// program's routing rules from a table the record names where the settings
// name another since.
#pragma once

#include <string>

#include "router/internal/config/backend.h"
#include "router/internal/platform/clock.h"
#include "router/internal/platform/context.h"
#include "router/internal/platform/result.h"
#include "router/internal/service/applied_record.h"
#include "router/internal/service/lifecycle_steps.h"
#include "router/internal/service/dns_takeover.h"
#include "router/internal/service/firewall.h"
#include "router/internal/service/lifecycle_config.h"
#include "router/internal/service/net_tune.h"
#include "router/internal/service/policy_routing.h"
#include "router/internal/service/settings_store.h"

namespace vexa::router::service {

class NetworkSteps {
 public:
  // None is owned.
  NetworkSteps(platform::Clock& clock, SettingsStore& settings, config::TProxyProbe& tproxy, Firewall& firewall,
               PolicyRouting& routing, DNSTakeover& dns, NetTune& tuning)
      : clock_(clock),
        settings_(settings),
        tproxy_(tproxy),
        firewall_(firewall),
        routing_(routing),
        dns_(dns),
        tuning_(tuning) {}

  LifecycleResult DNSOn(const Context& ctx);
  LifecycleResult DNSOff(const Context& ctx);
  LifecycleResult FWOn(const Context& ctx);
  LifecycleResult FWOff(const Context& ctx);
  LifecycleResult NetTuneOn(const Context& ctx);
  LifecycleResult NetTuneOff(const Context& ctx);
  // Re-applies the transparent-proxy rules from the firewall's include hook.
  void FirewallInclude(const Context& ctx);

 private:
  // The settings as stored now: read again, for a step that holds its lock.
  platform::Result<LifecycleConfig> Fresh(const Context& ctx) {
    settings_.Refresh();
    return LoadLifecycleConfig(ctx, settings_, tproxy_);
  }
  // What a take-down works from: the settings as stored now, or, when they
  // cannot be read, the record of what was put in place (`stored` false).
  struct TakeDown {
    LifecycleConfig cfg;
    bool stored = true;
  };
  // Fails only when the caller has gone.
  platform::Result<TakeDown> TakeDownConfig(const Context& ctx);
  // A backup the record lists that is gone from `state_dir`: the record
  // lets go of it and the failure log says so (`code`, `outcome`), once.
  void LetGoOfLostBackup(const Context& ctx, bool BackupsInPlace::*step, const char* code,
                         const std::string& state_dir, const char* outcome);
  // Whether a take-down finds nothing of its step in place, and so runs
  // nothing more and writes nothing: the DNS takeover's backup and restart
  // marker, the tuning's files, the firewall's and the routing policy's
  // listings, looked for where the settings as the operation read them and
  // the record of what was put in place (applied_record.h) say they would
  // be; and no state option to write back. These only say where to look:
  // what is in place is judged by what is there, and a listing that fails
  // counts as something in place. Settings that cannot be read leave it to
  // the take-down.
  bool DNSAtRest(const Context& ctx);
  // Whether the state option (as the operation read it) has nothing to
  // record: "0" already, or no section to record it in.
  bool StateOff(const Context& ctx, const char* option);
  bool NetTuneAtRest(const Context& ctx);
  bool FirewallAtRest(const Context& ctx);
  // Writes one state option ("dns_applied", "fw_applied") and commits.
  platform::Status RecordState(const Context& ctx, const std::string& option, const std::string& value);

  platform::Clock& clock_;
  SettingsStore& settings_;
  config::TProxyProbe& tproxy_;
  Firewall& firewall_;
  PolicyRouting& routing_;
  DNSTakeover& dns_;
  NetTune& tuning_;
};

}  // namespace vexa::router::service
