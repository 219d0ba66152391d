// APIService: the router program's service object. Every operation of the
// local API, every lifecycle action and the firewall include is one of its
// methods; the daemon and the command line only dispatch, transport and print.
//
// The methods are virtual so the command line and the daemon can be built and
// tested against this interface; each default answers "not_implemented"
// (ok false) and touches nothing, until the service's own implementation
// overrides it.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "router/internal/contract/responses.h"
#include "router/internal/platform/context.h"

namespace vexa::router::service {

using platform::Context;

// The outcome of a lifecycle action: ok and a short snake_case code.
struct LifecycleResult {
  bool ok = false;
  std::string message;
};

struct DiagDownload {
  std::string path;
  bool found = false;  // the id is acceptable and the pack exists
};

class APIService {
 public:
  virtual ~APIService() = default;

  // Local API operations.
  virtual contract::LoginResponse Login(const Context& ctx, const std::string& email, const std::string& token);
  virtual contract::OKResponse Logout(const Context& ctx);
  virtual contract::ServicesResponse Services(const Context& ctx, const std::string& userid);
  virtual contract::PlanSelectResponse PlanSelect(const Context& ctx, const std::string& plan_id);
  virtual contract::StatusResponse Status(const Context& ctx, const std::string& switch_, const std::string& mode,
                                          const std::string& region, const std::string& current_region);
  virtual contract::ProxiesResponse Proxies(const Context& ctx);
  virtual contract::SettingsResponse Settings(const Context& ctx, const std::string& proxy_backend,
                                              const std::string& tun_device, const std::string& tproxy_port);
  virtual contract::DiagResponse Diag(const Context& ctx);
  virtual contract::DevResponse Dev(const Context& ctx);
  virtual contract::ConfigResponse Config(const Context& ctx);
  virtual contract::OKResponse Restore(const Context& ctx);
  virtual DiagDownload DiagDownloadPath(const std::string& id);

  // Lifecycle actions.
  virtual LifecycleResult Ensure(const Context& ctx);
  virtual LifecycleResult Update(const Context& ctx, bool force);
  virtual LifecycleResult Retry(const Context& ctx);
  virtual LifecycleResult Profile(const Context& ctx);
  virtual LifecycleResult ProfileRetry(const Context& ctx);
  virtual LifecycleResult Healthcheck(const Context& ctx);
  virtual LifecycleResult RuntimeSync(const Context& ctx);
  virtual LifecycleResult Reload(const Context& ctx);
  virtual LifecycleResult Patch(const Context& ctx);
  virtual LifecycleResult DNSOn(const Context& ctx);
  virtual LifecycleResult DNSOff(const Context& ctx);
  virtual LifecycleResult FWOn(const Context& ctx);
  virtual LifecycleResult FWOff(const Context& ctx);
  virtual LifecycleResult NetTuneOn(const Context& ctx);
  virtual LifecycleResult NetTuneOff(const Context& ctx);
  virtual LifecycleResult Cron(const Context& ctx, bool remove);

  // Re-applies the transparent-proxy rules from the firewall's include hook; always succeeds.
  virtual void FirewallInclude(const Context& ctx);

  // The reply to an api operation word nobody knows: {message, ok, operation}.
  nlohmann::json NotImplemented(const std::string& operation) const;
};

// A fresh service object, as each command-line process and the daemon build one.
std::unique_ptr<APIService> NewAPIService();

}  // namespace vexa::router::service
