// The lifecycle operations of the network: DNS takeover, the firewall rules
// with their policy routing, the network tuning, and the firewall include.
// Each loads its own settings; their steps live in the helpers
// (dns_takeover.h, firewall.h, policy_routing.h, net_tune.h).
#include <chrono>

#include "router/internal/service/api_service.h"
#include "router/internal/service/state_file.h"

namespace vexa::router::service {

namespace {

// The firewall runs its include while it reloads and waits for it: a command
// that hangs must not hold the router's firewall with it. Generous, since a
// busy router's dozens of short processes take their time.
constexpr auto kIncludeDeadline = std::chrono::seconds(120);

LifecycleResult Ok() { return {true, ""}; }
LifecycleResult Failed(const char* code) { return {false, code}; }

}  // namespace

platform::Status APIService::recordState(const Context& ctx, const std::string& option,
                                         const std::string& value) {
  if (auto w = settings_.writeUCI(ctx, {option, value}); !w) return w;
  return settings_.commitUCI(ctx);
}

LifecycleResult APIService::DNSOn(const Context& ctx) {
  Operation op(*this);
  const lifecycleConfig cfg = loadLifecycleConfig(ctx);
  if (!ensureStateDir(cfg.StateDir)) return Failed("state_dir_failed");
  if (!dns_.backupDNSMasq(ctx, cfg)) return Failed("dns_backup_failed");
  if (!dns_.pointAtUpstream(ctx)) return Failed("dns_commit_failed");
  dns_.restartDNSMasq(ctx);
  if (!recordState(ctx, "dns_applied", "1")) return Failed("dns_state_failed");
  return Ok();
}

LifecycleResult APIService::DNSOff(const Context& ctx) {
  Operation op(*this);
  const lifecycleConfig cfg = loadLifecycleConfig(ctx);
  if (!ensureStateDir(cfg.StateDir)) return Failed("state_dir_failed");
  dns_.restoreDNSMasq(ctx, cfg);
  if (!recordState(ctx, "dns_applied", "0")) return Failed("dns_state_failed");
  return Ok();
}

LifecycleResult APIService::FWOn(const Context& ctx) {
  Operation op(*this);
  const lifecycleConfig cfg = loadLifecycleConfig(ctx);
  if (!firewall_.firewallBackend(ctx)) return Ok();  // no firewall: nothing to do, nothing recorded
  if (!firewall_.ensureFirewallInclude(ctx)) return Failed("fw_include_failed");
  firewall_.applyFirewallRules(ctx, cfg);
  routing_.policyRoutingApply(ctx, cfg);
  if (!recordState(ctx, "fw_applied", "1")) return Failed("fw_state_failed");
  return Ok();
}

LifecycleResult APIService::FWOff(const Context& ctx) {
  Operation op(*this);
  const lifecycleConfig cfg = loadLifecycleConfig(ctx);
  if (!firewall_.firewallBackend(ctx)) return Ok();
  // A teardown runs every step and reports the first failure: a failed
  // include registration must not leave the LAN steered into a stopped kernel.
  const char* first_failure = nullptr;
  routing_.policyRoutingCleanup(ctx, cfg);
  if (!firewall_.ensureFirewallInclude(ctx)) first_failure = "fw_include_failed";
  lifecycleConfig off = cfg;
  off.Enabled = false;
  firewall_.applyFirewallRules(ctx, off);
  if (!recordState(ctx, "fw_applied", "0") && !first_failure) first_failure = "fw_state_failed";
  return first_failure ? Failed(first_failure) : Ok();
}

LifecycleResult APIService::NetTuneOn(const Context& ctx) {
  Operation op(*this);
  const lifecycleConfig cfg = loadLifecycleConfig(ctx);
  if (!tuning_.applyNetTune(ctx, cfg.StateDir)) return Failed("net_tune_apply_failed");
  return Ok();
}

LifecycleResult APIService::NetTuneOff(const Context& ctx) {
  Operation op(*this);
  const lifecycleConfig cfg = loadLifecycleConfig(ctx);
  tuning_.restoreNetTune(ctx, cfg.StateDir);
  return Ok();
}

void APIService::FirewallInclude(const Context& ctx) {
  Operation op(*this);
  const Context bounded = platform::WithTimeout(ctx, kIncludeDeadline);
  firewall_.applyFirewallRules(bounded, loadLifecycleConfig(bounded));
}

}  // namespace vexa::router::service
