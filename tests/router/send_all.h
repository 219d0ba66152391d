// Sends bytes on a socket to their end, or until the peer has closed it (a
// daemon may close a client while it sends, to make room): the clients of
// the daemon's tests and benchmark that send large requests.
#pragma once

#include <sys/socket.h>

#include <string_view>

namespace vexa::router::testing {

// True when every byte went out.
inline bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace vexa::router::testing
