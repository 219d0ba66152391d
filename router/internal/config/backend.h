// The transparent-proxy backend: "tproxy" (the default) or "tun", and whether
// this router can run the tproxy one.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "router/internal/platform/context.h"
#include "router/internal/platform/runner.h"

namespace vexa::router::config {

using Backend = std::string;

inline constexpr std::string_view kBackendTProxy = "tproxy";
inline constexpr std::string_view kBackendTun = "tun";

// "tun" only for exactly "tun" (no trimming, case-sensitive); anything else is "tproxy".
Backend NormalizeBackend(std::string_view text);

// Whether the router can do TPROXY, asked of its firewall tools: on an fw4
// router (`fw4 -q print` passes) when `nft --version` passes, otherwise when
// `iptables -j TPROXY -h` and then `ip -Version` pass. Every load of the
// settings may ask, and an operation loads them again and again: a "yes" is
// kept for the life of the object (the tools stay installed), a "no" until
// Forget, which each operation calls at its start, so a firewall
// configuration that fails to print for a moment cannot steer a long-lived
// daemon into the tun backend for good.
class TProxyProbe {
 public:
  explicit TProxyProbe(platform::Runner& runner) : runner_(runner) {}
  bool Supported(const platform::Context& ctx);
  void Forget();

 private:
  platform::Runner& runner_;
  std::mutex mu_;
  std::optional<bool> supported_;
};

}  // namespace vexa::router::config
