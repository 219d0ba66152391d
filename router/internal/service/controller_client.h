// ControllerClient: plain HTTP to the kernel's external controller through
// the one outbound client, with the bearer secret. Waits between tries are
// fixed pauses on the given clock; they do not watch the caller's context (a
// cancelled caller's requests fail at once instead).
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "router/internal/platform/clock.h"
#include "router/internal/platform/context.h"
#include "router/internal/platform/result.h"
#include "router/internal/service/profile_store.h"
#include "router/internal/service/proxy_group.h"
#include "router/internal/service/service_error.h"
#include "router/internal/service/settings_store.h"

namespace vexa::router::transport {
class Client;
}

namespace vexa::router::service {

// The last HTTP status seen (0 when no reply came) and the last transport error.
struct HTTPAttempts {
  int status = 0;
  std::optional<platform::Error> error;
  bool ok() const { return !error && status >= 200 && status <= 299; }
};

class ControllerClient {
 public:
  // None is owned. `client` may be null: every request then fails.
  ControllerClient(transport::Client* client, platform::Clock& clock, SettingsStore& settings,
                   ProfileStore& profiles)
      : client_(client), clock_(clock), settings_(settings), profiles_(profiles) {}

  bool waitAPIReady(const Context& ctx, const std::string& base, const std::string& secret, int tries);
  platform::Result<proxyGroup> resolveGroupByName(const Context& ctx, const std::string& base,
                                                  const std::string& secret, const std::string& name);
  platform::Result<proxyGroup> resolveProxyGroup(const Context& ctx, const std::string& base,
                                                 const std::string& secret);
  // A regionApplyError on failure.
  std::variant<regionApplyResult, ServiceError> applyRegionWithConvergence(
      const Context& ctx, const std::string& base, const std::string& secret, const std::string& region,
      int polls, const std::string& mode);
  // Selects the group's first option and stores it; the settings give the controller.
  std::optional<ServiceError> applyDefaultRegion(const Context& ctx);
  std::string getRuntimeMode(const Context& ctx, const std::string& base, const std::string& secret);
  StepOutcome ensureModeApplied(const Context& ctx, const std::string& base, const std::string& secret,
                                const std::string& profile_path, const std::string& mode);
  StepOutcome ensureGlobalGroupTarget(const Context& ctx, const std::string& base, const std::string& secret,
                                      const std::string& target, int polls);
  StepOutcome interruptConnections(const Context& ctx, const std::string& base, const std::string& secret);
  HTTPAttempts httpPutJSONRetry(const Context& ctx, const std::string& url, const std::string& secret,
                                const std::string& body, int tries);
  HTTPAttempts httpDeleteRetry(const Context& ctx, const std::string& url, const std::string& secret,
                               int tries);

 private:
  struct Reply {
    int status = 0;
    std::string body;
  };
  // One request through the outbound client, with the bearer secret when
  // there is one; `body` (JSON) makes it a request with a body.
  platform::Result<Reply> request(const Context& ctx, const std::string& method, const std::string& url,
                                  const std::string& secret, const std::string* body);

  transport::Client* client_;
  platform::Clock& clock_;
  SettingsStore& settings_;
  ProfileStore& profiles_;
};

}  // namespace vexa::router::service
