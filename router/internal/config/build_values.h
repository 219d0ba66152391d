// Build values of vexa-core, compiled in; they have no configuration source.
// The version and the user agent come from the build settings.
#pragma once

#include "router/internal/config/build_settings.h"

namespace vexa::router::config {

// Last path segment of every subscription request.
inline constexpr const char* kSubscriptionClientID = "01jxrt7mzn2pb8e3yqwvk5hd6s";
inline constexpr const char* kDefaultBackend = "tproxy";
// The public name the DNS health probe resolves.
inline constexpr const char* kDNSProbeHost = "www.cloudflare.com";

// The live report's public probes: two echo services asked for /ip in turn,
// the video service's premium page, and the text by which that page shows it
// was served from the mainland-China network.
inline constexpr const char* kPublicIPServices[] = {"https://ipinfo.io", "https://ifconfig.me"};
inline constexpr const char* kVideoPremiumPage = "https://www.youtube.com/premium";
inline constexpr const char* kMainlandSearchMarker = "www.google.cn";

// Where the daemon listens unless told otherwise; the lifecycle command line always uses it.
inline constexpr const char* kDefaultSocketPath = "/var/run/vexad.sock";

}  // namespace vexa::router::config
