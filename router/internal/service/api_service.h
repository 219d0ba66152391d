// APIService: the implementation of the router program's API (api.h).
// Every operation of the local API, every lifecycle action and the firewall
// include is one of its methods; the daemon and the command line only
// dispatch, transport and print, against the API interface.
//
// The service composes its helpers, each an object with its own header, built
// with the runner, clock and client it needs: the settings store (UCI), the
// kernel profile store, the controller client (one per operation, from the
// settings), the profile updater, the firewall rules, the policy routing, the
// DNS takeover and the network tuning. Operations that have grown an object
// of their own (StatusSwitch in status.h, Lifecycle in lifecycle.h,
// NetworkSteps in network_steps.h, PlanSelection in plan_selection.h,
// AccountSession in account_session.h, Diagnostics in diagnostics.h) hold the
// helpers they need by reference and list the codes they answer in their
// header; their method here only opens the operation's Scope
// (operation_scope.h) and hands over. Every operation opens its Scope first:
// the settings are read once for it (and for the operations it calls) and the
// backend probed once; nothing is kept between operations. The account's
// operations (login, logout, the services list, plan selection) open none:
// they wait on other processes and read the settings afresh.
// To add an operation: declare it in api.h and here, open its Scope, build
// its steps in the helper or operation object that owns them, and keep the
// operation's body to the order of its steps and its message codes. A
// lifecycle action is also a row of kLifecycleActions (api.h), which gives it
// its command-line word and its daemon route; one that other operations run
// as a step goes into LifecycleSteps (lifecycle_steps.h) as well.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "router/internal/contract/responses.h"
#include "router/internal/platform/cancellable_mutex.h"
#include "router/internal/platform/clock.h"
#include "router/internal/platform/context.h"
#include "router/internal/platform/result.h"
#include "router/internal/platform/runner.h"
#include "router/internal/service/account_session.h"
#include "router/internal/service/api.h"
#include "router/internal/service/background_tasks.h"
#include "router/internal/service/controller_client.h"
#include "router/internal/service/diagnostics.h"
#include "router/internal/service/dns_takeover.h"
#include "router/internal/service/firewall.h"
#include "router/internal/service/lifecycle.h"
#include "router/internal/service/lifecycle_config.h"
#include "router/internal/service/net_tune.h"
#include "router/internal/service/network_steps.h"
#include "router/internal/service/operation_scope.h"
#include "router/internal/service/plan_selection.h"
#include "router/internal/service/policy_routing.h"
#include "router/internal/service/profile_store.h"
#include "router/internal/service/profile_update.h"
#include "router/internal/service/settings_store.h"
#include "router/internal/service/status.h"

namespace vexa::router::transport {
class Client;
}

namespace vexa::router::service {

// It is also the LifecycleSteps that its operation objects run their steps through.
class APIService : public API, public LifecycleSteps {
 public:
  // `runner` runs every external program, `client` carries every outbound
  // HTTP request, `clock` serves the waits between tries. None is owned: the
  // code that built the service keeps them for as long as the service lives.
  APIService(platform::Runner& runner, transport::Client* client, platform::Clock& clock);
  // The process's own runner and the system clock, no outbound client.
  APIService();

  // The operations of api.h.
  contract::LoginResponse Login(const Context& ctx, const std::string& email, const std::string& token) override;
  contract::OKResponse Logout(const Context& ctx) override;
  contract::ServicesResponse Services(const Context& ctx, const std::string& userid) override;
  contract::PlanSelectResponse PlanSelect(const Context& ctx, const std::string& plan_id) override;
  contract::StatusResponse Status(const Context& ctx, const std::string& switch_, const std::string& mode,
                                  const std::string& region, const std::string& current_region) override;
  contract::ProxiesResponse Proxies(const Context& ctx) override;
  contract::SettingsResponse Settings(const Context& ctx, const std::string& proxy_backend,
                                      const std::string& tun_device, const std::string& tproxy_port) override;
  contract::DiagResponse Diag(const Context& ctx) override;
  contract::DevResponse Dev(const Context& ctx) override;
  contract::ConfigResponse Config(const Context& ctx) override;
  contract::OKResponse Restore(const Context& ctx) override;
  DiagDownload DiagDownloadPath(const std::string& id) override;

  // Lifecycle actions.
  LifecycleResult Ensure(const Context& ctx) override;
  LifecycleResult Update(const Context& ctx, bool force) override;
  LifecycleResult Retry(const Context& ctx) override;
  LifecycleResult Profile(const Context& ctx) override;
  LifecycleResult ProfileRetry(const Context& ctx) override;
  LifecycleResult Healthcheck(const Context& ctx) override;
  LifecycleResult RuntimeSync(const Context& ctx) override;
  LifecycleResult Reload(const Context& ctx) override;
  LifecycleResult Patch(const Context& ctx) override;
  LifecycleResult DNSOn(const Context& ctx) override;
  LifecycleResult DNSOff(const Context& ctx) override;
  LifecycleResult FWOn(const Context& ctx) override;
  LifecycleResult FWOff(const Context& ctx) override;
  LifecycleResult NetTuneOn(const Context& ctx) override;
  LifecycleResult NetTuneOff(const Context& ctx) override;
  LifecycleResult Cron(const Context& ctx, bool remove) override;

  // Re-applies the transparent-proxy rules from the firewall's include hook; always succeeds.
  void FirewallInclude(const Context& ctx) override;

  // The helpers, the controller and a settings snapshot, for tests that drive
  // one step alone or build a service around one (the program calls none of
  // these: its operations reach the helpers through the members below).
  SettingsStore& settings() { return settings_; }
  ProfileStore& profiles() { return profiles_; }
  // The kernel's controller at `base` with `secret`, for one operation.
  ControllerClient Controller(std::string base, std::string secret);
  // The kernel's controller at the address and secret the settings hold now;
  // "settings_read_failed" when they cannot be read.
  platform::Result<ControllerClient> Controller(const Context& ctx);
  ProfileUpdater& updater() { return updater_; }
  Firewall& firewall() { return firewall_; }
  PolicyRouting& routing() { return routing_; }
  DNSTakeover& dns() { return dns_; }

  // A fresh snapshot of the settings, as every lifecycle operation starts
  // with; within an operation, from its view of the settings.
  platform::Result<LifecycleConfig> LoadLifecycleConfig(const Context& ctx);

  // Returns once the work left running after earlier replies (a queued plan
  // selection, a plan apply's completion) has ended, for a test to look at
  // what it left.
  void WaitForBackgroundWork() { background_.Wait(); }

 protected:
  // One operation's reads of the router (operation_scope.h), over this
  // service's settings and backend probe.
  class Scope : public OperationScope {
   public:
    explicit Scope(APIService& svc) : OperationScope(svc.settings_, svc.tproxy_) {}
  };

  transport::Client* client_;
  platform::Clock& clock_;

  SettingsStore settings_;
  config::TProxyProbe tproxy_;
  ProfileStore profiles_;
  ProfileUpdater updater_;
  Firewall firewall_;
  PolicyRouting routing_;
  DNSTakeover dns_;
  NetTune tuning_;
  // Serialises the account transitions: a login, a logout and a plan
  // selection (queued or not) run one at a time, so a selection never stores
  // a plan for the account a login is replacing.
  platform::CancellableMutex transition_mu_;
  // The operations, each over the helpers above.
  StatusSwitch status_;
  Lifecycle lifecycle_;
  NetworkSteps network_;
  PlanSelection plan_;
  AccountSession account_;
  Diagnostics diagnostics_;

  // Last: its tasks use every member above, so it ends them first.
  BackgroundTasks background_;
};

// A fresh service object, as each command-line process and the daemon build one.
// `client` may be null where no outbound request is made.
std::unique_ptr<APIService> NewAPIService(transport::Client* client = nullptr);

}  // namespace vexa::router::service
