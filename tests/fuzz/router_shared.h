// What several router targets share: a kernel controller's HTTP reply, a
// client that dials only the loopback controller, a peer that is one end of a
// socket pair, and the check that the services list holds no secret.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "router/internal/transport/client.h"
#include "tests/fuzz/fuzz_support.h"

namespace vexa::fuzz {

inline std::string controller_reply(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

inline std::unique_ptr<vexa::router::transport::Client> loopback_client() {
  vexa::router::transport::ClientOptions options;
  // Only the loopback controller is ever dialled; no name is resolved anywhere.
  options.dial.dns.system_servers = {"127.0.0.1:9"};
  options.dial.dns.fallback_servers = {};
  options.http.timeout = std::chrono::seconds(10);
  options.tls_log_path = scratch_dir() + "/tls.log";
  return std::make_unique<vexa::router::transport::Client>("fuzz", "fuzz", std::move(options));
}

// The client's end of a socket pair whose other end holds `reply` and then
// ends; that other end goes into `peers`, for the caller to close.
inline int socket_with_reply(const std::string& reply, std::vector<int>& peers) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  if (!reply.empty() && ::write(fds[1], reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()))
    std::abort();
  ::shutdown(fds[1], SHUT_WR);
  peers.push_back(fds[1]);
  return fds[0];
}

// True when an object at any depth of `value` holds a key the services list
// must not carry off the router.
template <typename Json>
bool holds_service_secret(const Json& value) {
  if (value.is_object())
    for (const char* key : {"password", "passwd", "token", "sub_url", "subscription_url"})
      if (value.contains(key)) return true;
  if (value.is_structured())
    for (const auto& member : value)
      if (holds_service_secret(member)) return true;
  return false;
}

}  // namespace vexa::fuzz
