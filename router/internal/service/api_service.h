// APIService: the router program's service object. Every operation of the
// local API, every lifecycle action and the firewall include is one of its
// methods; the daemon and the command line only dispatch, transport and print.
//
// The operations are virtual so the command line and the daemon can be tested
// against recording stand-ins; an operation not built yet answers
// "not_implemented" (ok false) and touches nothing.
//
// The settings store (mihomo.main through `uci`), the lifecycle configuration,
// the kernel profile and the controller client are the object's own helpers:
// every operation reads its settings anew through them, nothing is cached.
// Their definitions live in settings_store.cpp, lifecycle_config.cpp,
// profile_store.cpp and controller_client.cpp.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "router/internal/contract/responses.h"
#include "router/internal/platform/clock.h"
#include "router/internal/platform/context.h"
#include "router/internal/platform/result.h"
#include "router/internal/platform/runner.h"
#include "router/internal/service/lifecycle_config.h"
#include "router/internal/service/proxy_group.h"
#include "router/internal/service/service_error.h"
#include "router/internal/service/settings_keys.h"

namespace vexa::router::transport {
class Client;
}

namespace vexa::router::service {

using platform::Context;

// The account's stored credentials: "present" (both decrypt), "absent" (the
// section holds neither) or "unavailable" (anything else).
struct CredentialState {
  std::string email;
  std::string token;
  std::string state;
};

// What the controller client reports of a step: ok, a message code and a detail.
struct StepOutcome {
  bool ok = true;
  std::string message;
  std::string detail;
};

// The last HTTP status seen (0 when no reply came) and the last transport error.
struct HTTPAttempts {
  int status = 0;
  std::optional<platform::Error> error;
  bool ok() const { return !error && status >= 200 && status <= 299; }
};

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
  // `runner` runs every external program, `client` carries every outbound
  // HTTP request, `clock` serves the waits between tries. None is owned: the
  // code that built the service keeps them for as long as the service lives.
  APIService(platform::Runner& runner, transport::Client* client, platform::Clock& clock);
  // The process's own runner and the system clock, no outbound client.
  APIService();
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

  // --- Settings store: mihomo.main through uci, six options sealed at rest.
  // Reads never fail: a failed run, an empty value or one that does not
  // decrypt gives `def`.
  std::string readUCI(const Context& ctx, const std::string& option, const std::string& def);
  // The plain token; when it does not decrypt, the stored text itself.
  std::string readUCIToken(const Context& ctx);
  // Sets the options in order (sensitive ones sealed), stopping at the first
  // failure; commits nothing.
  platform::Status writeUCI(const Context& ctx, const Pairs& pairs);
  platform::Status commitUCI(const Context& ctx);
  platform::Status clearPlanFields(const Context& ctx);
  Pairs snapshotLoginState(const Context& ctx);
  platform::Status restoreLoginState(const Context& ctx, const Pairs& pairs);
  Pairs snapshotPlanState(const Context& ctx);
  platform::Status restorePlanState(const Context& ctx, const Pairs& pairs);
  // Seals the sensitive options that another tool stored in plain text.
  void migrateSensitiveUCI(const Context& ctx);
  CredentialState readCredentialState(const Context& ctx);
  // Whether the kernel process runs.
  bool serviceRunning(const Context& ctx);

  // --- Lifecycle configuration.
  lifecycleConfig loadLifecycleConfig(const Context& ctx);
  // (requested, effective): "tproxy" becomes "tun" where the router cannot do TPROXY.
  std::pair<config::Backend, config::Backend> resolveBackendState(const Context& ctx, const std::string& requested);
  // Combined output, trimmed; a program that fails or cannot start gives what it printed, or "".
  std::string readPlainCommand(const Context& ctx, const std::string& program, const std::vector<std::string>& args);

  // --- The stored kernel profile.
  // Re-patches the stored profile (or else its last good copy) for the settings.
  bool patchConfig(const Context& ctx, const lifecycleConfig& cfg);
  // Copies the profile's controller address and secret into UCI.
  void updateAPIFromConfig(const Context& ctx, const lifecycleConfig& cfg);
  std::string parseConfigValue(const Context& ctx, const std::string& path, const std::string& key);

  // --- The kernel's controller client.
  bool waitAPIReady(const Context& ctx, const std::string& base, const std::string& secret, int tries);
  platform::Result<proxyGroup> resolveGroupByName(const Context& ctx, const std::string& base,
                                                  const std::string& secret, const std::string& name);
  platform::Result<proxyGroup> resolveProxyGroup(const Context& ctx, const std::string& base,
                                                 const std::string& secret);
  // A regionApplyError on failure.
  std::variant<regionApplyResult, ServiceError> applyRegionWithConvergence(const Context& ctx,
                                                                           const std::string& base,
                                                                           const std::string& secret,
                                                                           const std::string& region, int polls,
                                                                           const std::string& mode);
  std::optional<ServiceError> applyDefaultRegion(const Context& ctx);
  std::string getRuntimeMode(const Context& ctx, const std::string& base, const std::string& secret);
  StepOutcome ensureModeApplied(const Context& ctx, const std::string& base, const std::string& secret,
                                const std::string& profile_path, const std::string& mode);
  StepOutcome setConfigMode(const Context& ctx, const std::string& profile_path, const std::string& mode);
  platform::Result<std::string> readFileRaw(const Context& ctx, const std::string& path);
  bool writeFileRaw(const Context& ctx, const std::string& path, const std::string& text);
  StepOutcome ensureGlobalGroupTarget(const Context& ctx, const std::string& base, const std::string& secret,
                                      const std::string& target, int polls);
  StepOutcome interruptConnections(const Context& ctx, const std::string& base, const std::string& secret);
  HTTPAttempts httpPutJSONRetry(const Context& ctx, const std::string& url, const std::string& secret,
                                const std::string& body, int tries);
  HTTPAttempts httpDeleteRetry(const Context& ctx, const std::string& url, const std::string& secret, int tries);

  // --- Status and proxy groups (Status and Proxies above).
  // Status's body; the caller holds the status lock.
  contract::StatusResponse statusLocked(const Context& ctx, const std::string& switch_, const std::string& mode,
                                        const std::string& region);
  // "nikki" and "openclash" where the firewall configuration mentions them.
  std::vector<std::string> detectConflictingFirewallStacks(const Context& ctx);
  platform::Status stopMihomoRuntime(const Context& ctx);
  std::vector<std::string> readProxyCache(const Context& ctx);
  platform::Status writeProxyCache(const Context& ctx, const std::vector<std::string>& options,
                                   const std::string& now);

 protected:
  platform::Runner& Platform;
  transport::Client* Transport;
  platform::Clock& clock_;

  // The current time as decimal Unix seconds, as UCI stores times.
  std::string unixNowText();

  std::mutex transitionMu;
  std::mutex planMu;
  std::string planJobID;

 private:
  // One run of `uci -q get mihomo.main.OPTION`.
  platform::CommandResult getOption(const Context& ctx, const std::string& option);

  struct ControllerReply {
    int status = 0;
    std::string body;
  };
  // One request to the kernel's controller through the outbound client, with
  // the bearer secret when there is one; `body` (JSON) makes it a PUT-style request.
  platform::Result<ControllerReply> controllerRequest(const Context& ctx, const std::string& method,
                                                      const std::string& url, const std::string& secret,
                                                      const std::string* body);
};

// Status calls of every process run one at a time under a lock on this file.
inline constexpr const char* kStatusLockPath = "/var/lock/mihomo-status.lock";

// A fresh service object, as each command-line process and the daemon build one.
// `client` may be null where no outbound request is made.
std::unique_ptr<APIService> NewAPIService(transport::Client* client = nullptr);

}  // namespace vexa::router::service
