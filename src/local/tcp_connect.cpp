#include "src/local/tcp_connect.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>

#include "src/local/os_error.h"

namespace vexa::desktop {
namespace {

// One TCP connection attempt with a time limit; the error is the platform's text.
Result<UniqueFd> connect_with_timeout(const addrinfo& address, int timeout_ms) {
  UniqueFd fd(::socket(address.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, address.ai_protocol));
  if (!fd.valid()) return fail(os_error_text(errno));
  if (::connect(fd.get(), address.ai_addr, address.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return fail(os_error_text(errno));
    pollfd p{fd.get(), POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return fail(os_error_text(errno));
    if (ready == 0) return fail(os_error_text(ETIMEDOUT));
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return fail(os_error_text(errno));
    if (err != 0) return fail(os_error_text(err));
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

Result<UniqueFd> connect_tcp(const HostPort& target, int timeout_ms) {
  // A bracketed IPv6 address is looked up without its brackets.
  std::string host = target.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(target.port).c_str(), &hints, &found);
  if (rc != 0)
    return fail("resolve_failed: " + std::string(rc == EAI_SYSTEM ? os_error_text(errno) : gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);

  std::string last_error;
  for (const addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
    auto fd = connect_with_timeout(*a, timeout_ms);
    if (fd) return std::move(fd).value();
    last_error = fd.error();
  }
  if (last_error.empty()) return fail("connect_failed: no_address");
  return fail("connect_failed: " + last_error);
}

}  // namespace vexa::desktop
