// API: the operations of the router program, as the daemon's routes and the
// command line call them. Both depend on this interface only; APIService is
// the implementation, and tests stand in for it with recording services.
//
// Every operation answers a reply record (or a LifecycleResult); failures
// inside the service are platform::Error values, turned into these replies
// here at the edge and never thrown.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "router/internal/contract/responses.h"
#include "router/internal/platform/context.h"
#include "router/internal/service/diag_download.h"
#include "router/internal/service/lifecycle_steps.h"

namespace vexa::router::service {

using platform::Context;

class API {
 public:
  virtual ~API() = default;

  // Account session (account_session.h lists its codes).
  virtual contract::LoginResponse Login(const Context& ctx, const std::string& email, const std::string& token) = 0;
  virtual contract::OKResponse Logout(const Context& ctx) = 0;
  virtual contract::ServicesResponse Services(const Context& ctx, const std::string& userid) = 0;
  // Plan selection (plan_selection.h lists its codes).
  virtual contract::PlanSelectResponse PlanSelect(const Context& ctx, const std::string& plan_id) = 0;
  // Status and switch, proxy groups (status.h lists their codes).
  virtual contract::StatusResponse Status(const Context& ctx, const std::string& switch_, const std::string& mode,
                                          const std::string& region, const std::string& current_region) = 0;
  virtual contract::ProxiesResponse Proxies(const Context& ctx) = 0;
  // Settings, diagnostics and the configuration view (diagnostics.h lists their codes).
  virtual contract::SettingsResponse Settings(const Context& ctx, const std::string& proxy_backend,
                                              const std::string& tun_device, const std::string& tproxy_port) = 0;
  virtual contract::DiagResponse Diag(const Context& ctx) = 0;
  virtual contract::DevResponse Dev(const Context& ctx) = 0;
  virtual contract::ConfigResponse Config(const Context& ctx) = 0;
  virtual contract::OKResponse Restore(const Context& ctx) = 0;
  virtual DiagDownload DiagDownloadPath(const std::string& id) = 0;

  // Lifecycle actions (lifecycle.h and network_steps.h list their codes), each
  // a row of kLifecycleActions below.
  virtual LifecycleResult Ensure(const Context& ctx) = 0;
  virtual LifecycleResult Update(const Context& ctx, bool force) = 0;
  virtual LifecycleResult Retry(const Context& ctx) = 0;
  virtual LifecycleResult Profile(const Context& ctx) = 0;
  virtual LifecycleResult ProfileRetry(const Context& ctx) = 0;
  virtual LifecycleResult Healthcheck(const Context& ctx) = 0;
  virtual LifecycleResult RuntimeSync(const Context& ctx) = 0;
  virtual LifecycleResult Reload(const Context& ctx) = 0;
  virtual LifecycleResult Patch(const Context& ctx) = 0;
  virtual LifecycleResult DNSOn(const Context& ctx) = 0;
  virtual LifecycleResult DNSOff(const Context& ctx) = 0;
  virtual LifecycleResult FWOn(const Context& ctx) = 0;
  virtual LifecycleResult FWOff(const Context& ctx) = 0;
  virtual LifecycleResult NetTuneOn(const Context& ctx) = 0;
  virtual LifecycleResult NetTuneOff(const Context& ctx) = 0;
  virtual LifecycleResult Cron(const Context& ctx, bool remove) = 0;

  // Re-applies the transparent-proxy rules from the firewall's include hook; always succeeds.
  virtual void FirewallInclude(const Context& ctx) = 0;

  // The reply to an api operation word nobody knows: {message, ok, operation}.
  nlohmann::json NotImplemented(const std::string& operation) const;
};

// One lifecycle action as the command line and the daemon offer it: the
// command line's word (`vexa-core lifecycle WORD`), the daemon's route, and
// the one switch that has an effect, or none: "--FLAG" as the command line's
// second argument, "?FLAG=1" on the route.
struct LifecycleAction {
  std::string_view word;
  std::string_view path;
  std::string_view flag;  // empty: the action takes none
  LifecycleResult (*run)(API& api, const Context& ctx, bool flag);
};

// Every lifecycle action, the one list that both the command line and the daemon read.
inline constexpr LifecycleAction kLifecycleActions[] = {
    {"ensure", "/lifecycle/ensure", "", [](API& s, const Context& c, bool) { return s.Ensure(c); }},
    {"update", "/lifecycle/update", "force", [](API& s, const Context& c, bool f) { return s.Update(c, f); }},
    {"retry", "/lifecycle/retry", "", [](API& s, const Context& c, bool) { return s.Retry(c); }},
    {"profile", "/lifecycle/profile", "", [](API& s, const Context& c, bool) { return s.Profile(c); }},
    {"profile-retry", "/lifecycle/profile-retry", "", [](API& s, const Context& c, bool) { return s.ProfileRetry(c); }},
    {"healthcheck", "/lifecycle/healthcheck", "", [](API& s, const Context& c, bool) { return s.Healthcheck(c); }},
    {"runtime-sync", "/lifecycle/runtime-sync", "", [](API& s, const Context& c, bool) { return s.RuntimeSync(c); }},
    {"reload", "/lifecycle/reload", "", [](API& s, const Context& c, bool) { return s.Reload(c); }},
    {"patch", "/lifecycle/patch", "", [](API& s, const Context& c, bool) { return s.Patch(c); }},
    {"dns-on", "/lifecycle/dns/on", "", [](API& s, const Context& c, bool) { return s.DNSOn(c); }},
    {"dns-off", "/lifecycle/dns/off", "", [](API& s, const Context& c, bool) { return s.DNSOff(c); }},
    {"fw-on", "/lifecycle/fw/on", "", [](API& s, const Context& c, bool) { return s.FWOn(c); }},
    {"fw-off", "/lifecycle/fw/off", "", [](API& s, const Context& c, bool) { return s.FWOff(c); }},
    {"net-tune-on", "/lifecycle/net-tune/on", "", [](API& s, const Context& c, bool) { return s.NetTuneOn(c); }},
    {"net-tune-off", "/lifecycle/net-tune/off", "", [](API& s, const Context& c, bool) { return s.NetTuneOff(c); }},
    {"cron", "/lifecycle/cron", "remove", [](API& s, const Context& c, bool f) { return s.Cron(c, f); }},
};

}  // namespace vexa::router::service
