// Name resolution with fallback: the system resolver first, then three fixed
// public DNS servers, each asked on its own. Every lookup goes through c-ares:
// the router program never calls getaddrinfo, which a static glibc cannot
// serve on the router's musl system.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "router/internal/platform/result.h"
#include "router/internal/transport/wait.h"

namespace vexa::router::transport {

struct ResolverLimits {
  std::chrono::milliseconds lookup{4000};       // one lookup, system resolver or one fallback server
  std::chrono::milliseconds dns_connect{3000};  // connecting to a DNS server over TCP
};

struct ResolverConfig {
  // Empty: the router's own configuration (/etc/resolv.conf, /etc/hosts).
  // Otherwise the servers stand in for it (tests point it at a local responder).
  std::vector<std::string> system_servers;
  // Asked in this order when the system resolver gives no address.
  std::vector<std::string> fallback_servers = {"119.29.29.29", "223.5.5.5", "1.1.1.1"};
  ResolverLimits limits;
};

// One resolver: the system configuration when `servers` is empty, else only those servers.
struct ResolverSpec {
  std::vector<std::string> servers;
};

// "host:port" for a DNS server: unchanged when it carries a port, else port 53
// (an IPv6 address in square brackets).
std::string DNSServerAddress(std::string_view server);

// A UDP reply that does not parse as DNS (too short, a name or record running
// past its end) or that answers with an address record whose data is no
// address. c-ares ignores the first kind and skips such records, so a server
// answering only that way would look like a silent server or a name without
// addresses, and its failure would be missing from the error text. A
// truncated reply is left to the retry over TCP.
bool IsMalformedDNSReply(std::string_view reply);

// Every IPv4 address (IPv4-mapped IPv6 included) in the order given, then the rest.
std::vector<std::string> PreferIPv4(const std::vector<std::string>& addresses);

// One lookup of IPv4 and IPv6 addresses within limits.lookup (and `outer`). A name that
// exists but has no address gives an empty list, not an error.
Result<std::vector<std::string>> LookupWithResolver(const Budget& outer, const ResolverSpec& resolver,
                                                    std::string_view host, const ResolverLimits& limits);

// The system resolver, then each fallback server in order; the first lookup
// with an address wins. Errors: "dns_lookup_failed: <server>: <error> | ..."
// or "dns_no_address: <host>".
Result<std::vector<std::string>> LookupHostWithFallback(const Budget& outer, const ResolverConfig& config,
                                                        std::string_view host);

}  // namespace vexa::router::transport
