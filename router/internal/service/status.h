// StatusSwitch: the service switch, the kernel's mode and the selected
// region, as the router's web interface reads and changes them (Status), and
// the region list it offers (Proxies). The caller opens the operation (its
// view of the settings); the network steps go through LifecycleSteps
// (lifecycle_steps.h), so each is the operation of that name.
//
// Status answers ok false with one of these messages (the code, when given,
// in brackets): "status_lock_open_failed", "status_lock_failed" (also when
// its caller went away while it waited for the lock: it then did nothing),
// "invalid_mode", "invalid_region", "settings_read_failed" (the stored
// settings could not be read), "missing_plan",
// "conflicting_firewall_stack" (the stacks found, comma-separated),
// "uci_write_failed", "uci_commit_failed", "start_failed", "api_not_ready",
// "mode_apply_failed" and "mode_reload_failed" (the HTTP status),
// "mode_verify_failed" (the kernel's mode), "config_missing",
// "config_profile_invalid", "config_write_failed",
// "global_group_apply_failed" (status or GLOBAL's selection), "no_proxies",
// "region_apply_failed" (the HTTP status), "region_verify_failed" (the
// kernel's selection), "connections_interrupt_failed" (the HTTP status).
// Proxies answers "no_proxies" when neither the kernel nor the cache has a
// list, and "settings_read_failed" when the settings could not be read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "router/internal/contract/responses.h"
#include "router/internal/platform/clock.h"
#include "router/internal/platform/context.h"
#include "router/internal/platform/result.h"
#include "router/internal/platform/runner.h"
#include "router/internal/service/controller_client.h"
#include "router/internal/service/lifecycle_steps.h"
#include "router/internal/service/settings_store.h"

namespace vexa::router::transport {
class Client;
}

namespace vexa::router::service {

// Status calls of every process run one at a time under a lock on this file.
inline constexpr const char* kStatusLockPath = "/var/lock/mihomo-status.lock";

// The desktop deployer's record that the switch is off because a deploy turned
// it off while it was on, not because the user did: a deploy that finds it
// with the switch off switches the service on again. The user's own choice
// supersedes it, so Status (when it stores the switch) and Logout remove it
// once their switch is committed. A file of the deployer's (router/README.md).
inline constexpr const char* kDeploySwitchRecordPath = "/etc/mihomo/deploy_switched_off";

// Unlinks the record (never through a link). Its failure is not the caller's:
// the deployer trusts no record that it cannot remove itself.
void RemoveDeploySwitchRecord();

class StatusSwitch {
 public:
  // None is owned. `client` may be null: every controller request then fails.
  StatusSwitch(LifecycleSteps& steps, platform::Runner& runner, transport::Client* client, platform::Clock& clock,
               SettingsStore& settings, ProfileStore& profiles)
      : steps_(steps), runner_(runner), client_(client), clock_(clock), settings_(settings), profiles_(profiles) {}

  contract::StatusResponse Status(const Context& ctx, const std::string& switch_, const std::string& mode,
                                  const std::string& region);
  contract::ProxiesResponse Proxies(const Context& ctx);

 private:
  // What one Status call asks, and the switch as stored before it.
  struct Request {
    std::string sw;
    bool has_switch = false;
    std::string mode;
    std::string region;
    std::string stored_enabled;
    std::string target;  // the switch after the call: "1" or "0"
    bool target_on = false;
    std::string old_region, old_now;  // the stored choice, put back when the kernel refuses a region
  };

  // Status's body; the caller holds the status lock.
  contract::StatusResponse StatusLocked(const Context& ctx, const std::string& switch_, const std::string& mode,
                                        const std::string& region);
  // Switching on needs a plan, and no other proxy stack in the firewall.
  platform::Status CheckSwitchOn(const Context& ctx, const Request& req);
  // The switch, mode and (with the switch off) region stored and committed.
  platform::Status StoreRequest(const Context& ctx, const Request& req);
  // The kernel started or stopped, and the DNS takeover and firewall with it.
  platform::Status ApplySwitch(const Context& ctx, const Request& req);
  // The running kernel given the mode and region; `region` becomes the one applied.
  platform::Status SteerKernel(const Context& ctx, const Request& req, const std::string& effective_mode,
                               std::string& region);
  // The region to switch on with: the stored one among the kernel's options, or its first.
  platform::Result<std::string> ChooseRegion(const Context& ctx, ControllerClient& kernel);
  // "nikki" and "openclash" where the firewall configuration mentions them.
  std::vector<std::string> DetectConflictingFirewallStacks(const Context& ctx);
  // The stored option list; empty when there is none or it is not a JSON list of texts.
  platform::Result<std::vector<std::string>> ReadProxyCache(const Context& ctx);
  // The stored region, or when there is none the kernel's last choice.
  platform::Result<std::string> SavedRegion(const Context& ctx);
  platform::Status WriteProxyCache(const Context& ctx, const std::vector<std::string>& options,
                                   const std::string& now);

  LifecycleSteps& steps_;
  platform::Runner& runner_;
  transport::Client* client_;
  platform::Clock& clock_;
  SettingsStore& settings_;
  ProfileStore& profiles_;
};

// The kernel's options as the settings cache them (proxies_cache, in
// CompactJSONStrings' form): one JSON array of strings, read as events, so
// that a value nested any deeper stops at its second bracket. Anything else
// is no cache: nothing.
std::vector<std::string> ParseProxyCache(std::string_view text);

}  // namespace vexa::router::service
