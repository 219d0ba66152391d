// LifecycleSteps: the lifecycle actions that other operations run as steps of
// their own: the network's switches (DNS takeover, firewall, tuning), the
// profile's re-patch, and Ensure and Update, which the lifecycle's retries
// and its health check run. The operation objects (Lifecycle, StatusSwitch,
// AccountSession, Diagnostics) call these through this interface and nothing
// else of the API: APIService implements it by running each as the operation
// of that name (within the caller's scope), and a test's stand-in can watch
// or replace one step.
#pragma once

#include <string>

#include "router/internal/platform/context.h"

namespace vexa::router::service {

// The outcome of a lifecycle action: ok and a short snake_case code.
struct LifecycleResult {
  bool ok = false;
  std::string message;
};

class LifecycleSteps {
 public:
  virtual ~LifecycleSteps() = default;

  // network_steps.h lists their codes.
  virtual LifecycleResult DNSOn(const platform::Context& ctx) = 0;
  virtual LifecycleResult DNSOff(const platform::Context& ctx) = 0;
  virtual LifecycleResult FWOn(const platform::Context& ctx) = 0;
  virtual LifecycleResult FWOff(const platform::Context& ctx) = 0;
  virtual LifecycleResult NetTuneOn(const platform::Context& ctx) = 0;
  virtual LifecycleResult NetTuneOff(const platform::Context& ctx) = 0;
  // lifecycle.h lists their codes.
  virtual LifecycleResult Patch(const platform::Context& ctx) = 0;
  virtual LifecycleResult Ensure(const platform::Context& ctx) = 0;
  virtual LifecycleResult Update(const platform::Context& ctx, bool force) = 0;
};

}  // namespace vexa::router::service
