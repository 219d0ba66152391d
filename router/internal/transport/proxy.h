// ProxyConfig: the standard proxy environment variables of the outbound
// client (HTTP_PROXY, HTTPS_PROXY, NO_PROXY, in upper or lower case).
#pragma once

#include <optional>
#include <string>

#include "router/internal/transport/url.h"

namespace vexa::router::transport {

struct ProxyConfig {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;

  // Read once, when the client is made. HTTP_PROXY is ignored in a CGI
  // environment (REQUEST_METHOD set), where a client's "Proxy:" header would land in it.
  static ProxyConfig FromEnvironment();

  // The proxy for a request to `target`, or nothing for a direct connection.
  // The loopback host is never proxied. Only http:// proxies are spoken; any
  // other scheme is an error rather than a silent direct connection.
  Result<std::optional<Url>> ProxyFor(const Url& target) const;
};

}  // namespace vexa::router::transport
