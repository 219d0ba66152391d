// What several router targets share: a kernel controller's HTTP reply, a
// client that dials only the loopback controller, peers that are one end of a
// socket pair, and the check that the services list holds no secret.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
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

// Peers that are one end of a socket pair each, as the client meets a server:
// the client's end is non-blocking, as the dialer makes its sockets, and each
// peer has a thread that writes its reply (then ends its side) and reads and
// drops whatever the client sends, so neither side's buffer (some 208 KB)
// can hold the other: replies reach 256 KiB, and a chain of redirects on one
// kept connection sends request after request. A peer's thread ends when the
// client closes its end; the peers are closed when this goes.
class ReplyPairs {
 public:
  ReplyPairs() = default;
  ReplyPairs(const ReplyPairs&) = delete;
  ReplyPairs& operator=(const ReplyPairs&) = delete;
  ~ReplyPairs() {
    for (Peer& peer : peers_) {
      // A client still there that neither reads nor closes must not hold the thread.
      ::shutdown(peer.fd, SHUT_RDWR);
      peer.thread.join();
      ::close(peer.fd);
    }
  }

  // The client's end of a new pair whose peer holds `reply` and then ends.
  int dial(const std::string& reply) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    if (::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK) != 0) std::abort();
    // What fits the buffer goes at once, so the reply is there when the client reads.
    std::size_t sent = 0;
    while (sent < reply.size()) {
      const ssize_t n = ::send(fds[1], reply.data() + sent, reply.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    if (sent == reply.size()) ::shutdown(fds[1], SHUT_WR);
    peers_.push_back(Peer{fds[1], std::thread(serve, fds[1], reply.substr(sent))});
    return fds[0];
  }

 private:
  struct Peer {
    int fd;
    std::thread thread;
  };

  // Writes `rest` and then ends the peer's side, reading all the while,
  // until the client has closed its end.
  static void serve(int fd, std::string rest) {
    std::size_t at = 0;
    bool writing = !rest.empty(), reading = true;
    char sink[16384];
    while (writing || reading) {
      pollfd p{fd, static_cast<short>((reading ? POLLIN : 0) | (writing ? POLLOUT : 0)), 0};
      if (::poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (reading && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
        const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) reading = false;
      }
      if (writing && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
        const ssize_t n = ::send(fd, rest.data() + at, rest.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) at += static_cast<std::size_t>(n);
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || at == rest.size()) {
          writing = false;
          ::shutdown(fd, SHUT_WR);
        }
      }
      // The client gone: nothing more to write to it.
      if (!reading && writing && (p.revents & (POLLHUP | POLLERR))) writing = false;
    }
  }

  std::vector<Peer> peers_;
};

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
