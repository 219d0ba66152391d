#include "router/internal/config/backend.h"

namespace vexa::router::config {

Backend NormalizeBackend(std::string_view text) {
  return Backend(text == kBackendTun ? kBackendTun : kBackendTProxy);
}

bool TProxyProbe::Supported(const platform::Context& ctx) {
  std::lock_guard lock(mu_);
  if (supported_) return *supported_;
  auto passes = [&](const char* program, std::vector<std::string> args) {
    return runner_.Output(ctx, program, args).ok();
  };
  bool supported;
  if (passes("fw4", {"-q", "print"})) {
    supported = passes("nft", {"--version"});
  } else {
    supported = passes("iptables", {"-j", "TPROXY", "-h"}) && passes("ip", {"-Version"});
  }
  // A probe cut short by a cancelled caller tells nothing about the router.
  if (!ctx.Done()) supported_ = supported;
  return supported;
}

void TProxyProbe::Forget() {
  std::lock_guard lock(mu_);
  if (supported_ == false) supported_.reset();
}

}  // namespace vexa::router::config
