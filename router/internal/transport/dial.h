// DialContext: the TCP dialer of the outbound client. Names are resolved with
// fallback, IPv4 addresses are tried first, each attempt has its own limit.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "router/internal/transport/fd.h"
#include "router/internal/transport/resolver.h"
#include "router/internal/transport/wait.h"

namespace vexa::router::transport {

struct DialConfig {
  ResolverConfig dns;
  std::chrono::milliseconds connect_limit{10000};  // one TCP connection attempt
  std::chrono::seconds keepalive{30};
};

// Splits "host:port" or "[v6]:port".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

// "host:port", with an IPv6 host in square brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

bool IsIPLiteral(std::string_view host);

// Connects to "host:port" within `budget` (the caller's overall limit).
Result<UniqueFd> DialContext(const Budget& budget, const DialConfig& config, std::string_view address);

}  // namespace vexa::router::transport
