// What several router targets share: a kernel controller's HTTP reply, a
// client that dials only the loopback controller, peers that are one end of a
// socket pair, and the check that the services list holds no secret.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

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

// Peers that are one end of a socket pair each: the other end, the client's,
// reads the peer's reply and then its end. A reply larger than the pair's
// buffer (some 208 KB; replies may reach 256 KiB) is written from a thread of
// its own, which ends when all is written or the client closes its end. The
// peers are closed when this goes: after the client, whose ends it closes.
class ReplyPairs {
 public:
  ReplyPairs() = default;
  ReplyPairs(const ReplyPairs&) = delete;
  ReplyPairs& operator=(const ReplyPairs&) = delete;
  ~ReplyPairs() {
    for (Peer& peer : peers_) {
      // A client that is still there and reads no more must not hold the writer.
      if (peer.writer.joinable()) ::shutdown(peer.fd, SHUT_RDWR);
      if (peer.writer.joinable()) peer.writer.join();
      ::close(peer.fd);
    }
  }

  // The client's end of a new pair whose peer holds `reply` and then ends.
  int dial(const std::string& reply) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    // What fits the buffer goes at once; only the rest needs a writer.
    std::size_t sent = 0;
    while (sent < reply.size()) {
      const ssize_t n = ::send(fds[1], reply.data() + sent, reply.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    Peer& peer = peers_.emplace_back(Peer{fds[1], {}});
    if (sent == reply.size()) {
      ::shutdown(fds[1], SHUT_WR);
    } else {
      peer.writer = std::thread([fd = fds[1], rest = reply.substr(sent)] {
        for (std::size_t at = 0; at < rest.size();) {
          const ssize_t n = ::send(fd, rest.data() + at, rest.size() - at, MSG_NOSIGNAL);
          if (n <= 0) break;  // the client closed its end
          at += static_cast<std::size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
      });
    }
    return fds[0];
  }

 private:
  struct Peer {
    int fd;
    std::thread writer;
  };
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
