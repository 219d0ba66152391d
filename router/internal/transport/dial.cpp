#include "router/internal/transport/dial.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

namespace vexa::router::transport {

namespace {

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
};

bool ToSockAddr(const std::string& ip, const std::string& port, SockAddr* out) {
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || p < 0 || p > 65535) return false;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out->storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out->storage);
  if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(p));
    out->len = sizeof(sockaddr_in);
    return true;
  }
  if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(p));
    out->len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

Result<UniqueFd> ConnectOne(const Budget& budget, const DialConfig& config, const std::string& ip,
                            const std::string& port) {
  std::string where = JoinHostPort(ip, port);
  SockAddr sa;
  if (!ToSockAddr(ip, port, &sa)) return Fail("connect_failed: " + where + ": invalid address");
  UniqueFd fd(::socket(sa.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Fail("connect_failed: " + where + ": " + platform::ErrnoText(errno), errno);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa.storage), sa.len) != 0) {
    if (errno != EINPROGRESS)
      return Fail("connect_failed: " + where + ": " + platform::ErrnoText(errno), errno);
    auto waited = WaitFd(fd.get(), POLLOUT, budget.Capped(config.connect_limit, "timeout"));
    if (!waited) {
      if (budget.ctx->Done()) return waited.err();
      return Fail("connect_failed: " + where + ": " + waited.error());
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) return Fail("connect_failed: " + where + ": " + platform::ErrnoText(soerr), soerr);
  }
  int one = 1;
  int period = static_cast<int>(config.keepalive.count());
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
  return fd;
}

}  // namespace

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  std::string a(address);
  if (!a.empty() && a.front() == '[') {
    auto close = a.find(']');
    if (close == std::string::npos) return Fail("invalid_address: missing ']' in " + a);
    if (close + 1 >= a.size() || a[close + 1] != ':') return Fail("invalid_address: missing port in " + a);
    return std::make_pair(a.substr(1, close - 1), a.substr(close + 2));
  }
  auto colon = a.rfind(':');
  if (colon == std::string::npos) return Fail("invalid_address: missing port in " + a);
  if (a.find(':') != colon) return Fail("invalid_address: too many colons in " + a);
  return std::make_pair(a.substr(0, colon), a.substr(colon + 1));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

bool IsIPLiteral(std::string_view host) {
  std::string h(host);
  in6_addr buf{};
  return inet_pton(AF_INET, h.c_str(), &buf) == 1 || inet_pton(AF_INET6, h.c_str(), &buf) == 1;
}

Result<UniqueFd> DialContext(const Budget& budget, const DialConfig& config, std::string_view address) {
  auto parts = SplitHostPort(address);
  if (!parts) return parts.err();
  const auto& [host, port] = parts.value();
  if (IsIPLiteral(host)) return ConnectOne(budget, config, host, port);

  auto found = LookupHostWithFallback(budget, config.dns, host);
  if (!found) return found.err();
  std::optional<Error> last;
  for (const auto& ip : PreferIPv4(found.value())) {
    auto conn = ConnectOne(budget, config, ip, port);
    if (conn) return conn;
    last = conn.err();
    if (budget.ctx->Done()) break;
  }
  if (!last) return Fail("dns_no_address: " + host);
  return *last;
}

}  // namespace vexa::router::transport
