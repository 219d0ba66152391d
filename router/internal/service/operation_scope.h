// OperationScope: one operation's reads of the router, opened at the start of
// each operation on the thread that runs it. The outermost one on a thread
// reads the settings once (a SettingsStore::View) and has the backend and the
// firewall probed afresh; the operations it calls share both. It holds only the settings
// store's view; the probe is told to forget when the view is a new one.
#pragma once

#include "router/internal/config/backend.h"
#include "router/internal/platform/context.h"
#include "router/internal/service/lifecycle_config.h"
#include "router/internal/service/settings_store.h"

namespace vexa::router::service {

class OperationScope {
 public:
  OperationScope(SettingsStore& settings, config::TProxyProbe& tproxy) : view_(settings) {
    if (!view_.shared()) tproxy.Forget();
  }

 private:
  SettingsStore::View view_;
};

// A fresh snapshot of the settings, as every lifecycle operation starts with;
// within an operation, from its view of the settings, and outside one (an
// account operation, a test) as a load of its own.
inline platform::Result<LifecycleConfig> OpenLifecycleConfig(const platform::Context& ctx, SettingsStore& settings,
                                                             config::TProxyProbe& tproxy) {
  OperationScope scope(settings, tproxy);
  return LoadLifecycleConfig(ctx, settings, tproxy);
}

}  // namespace vexa::router::service
