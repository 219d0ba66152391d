// PolicyRouting: the routing-policy rules that send packets carrying the
// firewall's mark to a table of their own, and that table's route: a local
// route through lo for tproxy (the kernel's TPROXY listener is on the router
// itself), a default route into the TUN device for tun. Nothing is stored:
// the rules live in the kernel only, so the cleanup removes every copy of
// both backends' rules whatever the current backend is.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "router/internal/platform/context.h"
#include "router/internal/platform/result.h"
#include "router/internal/platform/routing_rules.h"
#include "router/internal/platform/runner.h"
#include "router/internal/service/lifecycle_config.h"

namespace vexa::router::service {

class PolicyRouting {
 public:
  // Lists the kernel's routing-policy rules (platform::ListRoutingRules).
  using RuleLister = std::function<platform::Result<std::vector<platform::RoutingRule>>(const platform::Context&)>;

  explicit PolicyRouting(platform::Runner& runner, RuleLister list = platform::ListRoutingRules)
      : runner_(runner), list_(std::move(list)) {}

  // Adds the rules and route of the effective backend; results are ignored.
  void PolicyRoutingApply(const platform::Context& ctx, const LifecycleConfig& cfg);
  // Removes the rules and routes of both backends; results are ignored.
  // Where `recorded` (what was last put in place) names a table the
  // settings no longer do, the rules of its preference there and its own
  // routes go too: the rest of that table is no longer the program's.
  void PolicyRoutingCleanup(const platform::Context& ctx, const LifecycleConfig& cfg,
                            const LifecycleConfig* recorded = nullptr);
  // Whether a rule the cleanup would remove is in place: one of either
  // family that looks up a table of either backend of `cfg`, whatever its
  // preference or mark, or a table only `recorded` names at its preference
  // there. A listing that fails counts as one in place.
  bool InPlace(const platform::Context& ctx, const LifecycleConfig& cfg, const LifecycleConfig* recorded = nullptr);

 private:
  platform::Runner& runner_;
  RuleLister list_;
};

// The routing table to use for a stored table number: its decimal form when
// it is a table of its own (1-252 or 256-4294967295), else `def`. Tables 0
// (every table, to a flush), 253 (default), 254 (main) and 255 (local)
// belong to the system.
std::string RoutingTable(std::string_view stored, std::string_view def);

}  // namespace vexa::router::service
