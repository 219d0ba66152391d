// ControllerClient: plain HTTP to the kernel's external controller through
// the one outbound client, with the bearer secret. Waits between tries are
// fixed pauses on the given clock that end with the caller's context: once
// the caller has gone, a wait gives up instead of trying again.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "router/internal/platform/clock.h"
#include "router/internal/platform/context.h"
#include "router/internal/platform/json_reader.h"
#include "router/internal/platform/result.h"
#include "router/internal/service/profile_store.h"
#include "router/internal/service/proxy_group.h"
#include "router/internal/service/settings_store.h"

namespace vexa::router::transport {
class Client;
}

namespace vexa::router::service {

// One controller at `base` ("http://host:port") with its bearer `secret`,
// bound once per operation from the settings as that operation reads them.
// Every step answers a value or one platform::Error: its code, and as the
// detail what the reply shows beside it (an HTTP status, the kernel's choice).
class ControllerClient {
 public:
  // None is owned. `client` may be null: every request then fails.
  ControllerClient(transport::Client* client, platform::Clock& clock, SettingsStore& settings,
                   ProfileStore& profiles, std::string base, std::string secret)
      : client_(client),
        clock_(clock),
        settings_(settings),
        profiles_(profiles),
        base_(std::move(base)),
        secret_(std::move(secret)) {}

  // Waits for the controller to answer GET /configs with a 2xx, up to `tries`
  // tries a second apart; when it never does, the last try's failure
  // ("http_status_<N>" or the transport's error).
  platform::Status WaitAPIReady(const Context& ctx, int tries);
  platform::Result<ProxyGroup> ResolveGroupByName(const Context& ctx, const std::string& name);
  platform::Result<ProxyGroup> ResolveProxyGroup(const Context& ctx);
  // Fails with "no_proxies", "region_apply_failed" (detail: the status),
  // "region_verify_failed" (detail: the kernel's selection),
  // "global_group_apply_failed" or "connections_interrupt_failed".
  platform::Result<RegionApplyResult> ApplyRegionWithConvergence(const Context& ctx,
                                                                 const std::string& region, int polls,
                                                                 const std::string& mode);
  // Selects the group's first option and stores it, in the stored mode.
  // Fails with "api_not_ready", "settings_read_failed",
  // ApplyRegionWithConvergence's codes, "uci_write_failed" or the commit's error.
  platform::Status ApplyDefaultRegion(const Context& ctx);
  std::string GetRuntimeMode(const Context& ctx);
  // Fails with "mode_apply_failed" or "mode_reload_failed" (detail: the
  // status), "mode_verify_failed" (detail: the kernel's mode) or the
  // profile's SetConfigMode codes.
  platform::Status EnsureModeApplied(const Context& ctx, const std::string& profile_path,
                                     const std::string& mode);
  // Fails with "global_group_apply_failed" (detail: the status, or GLOBAL's selection).
  platform::Status EnsureGlobalGroupTarget(const Context& ctx, const std::string& target, int polls);
  // Fails with "connections_interrupt_failed" (detail: the status; empty when no reply came).
  platform::Status InterruptConnections(const Context& ctx);
  // The status of the first 2xx reply. A failure's detail is the last status
  // seen ("0" when no reply came); its code is "http_status_<N>", or the
  // transport's error when a try got no reply.
  platform::Result<int> HTTPPutJSONRetry(const Context& ctx, const std::string& path, const std::string& body,
                                         int tries);

 private:
  using Decode = std::function<void(const platform::JsonPull& body)>;
  // One request through the outbound client to `base_ + path`, with the
  // bearer secret when there is one; `body` (JSON) makes it a request with a
  // body. The reply's status; its body goes to `decode` as it is read.
  platform::Result<int> Request(const Context& ctx, const std::string& method, const std::string& path,
                                const std::string* body, const Decode& decode = nullptr);

  transport::Client* client_;
  platform::Clock& clock_;
  SettingsStore& settings_;
  ProfileStore& profiles_;
  std::string base_;
  std::string secret_;
};

// The controller at the address and secret the settings hold now (api_addr,
// api_secret); "settings_read_failed" when they cannot be read.
platform::Result<ControllerClient> ControllerFromSettings(const Context& ctx, transport::Client* client,
                                                          platform::Clock& clock, SettingsStore& settings,
                                                          ProfileStore& profiles);

}  // namespace vexa::router::service
