// The transparent-proxy backend: "tproxy" (the default) or "tun".
#pragma once

#include <string>
#include <string_view>

namespace vexa::router::config {

using Backend = std::string;

inline constexpr std::string_view kBackendTProxy = "tproxy";
inline constexpr std::string_view kBackendTun = "tun";

// "tun" only for exactly "tun" (no trimming, case-sensitive); anything else is "tproxy".
Backend NormalizeBackend(std::string_view text);

}  // namespace vexa::router::config
