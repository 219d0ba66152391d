#include "tests/fuzz/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vexa::fuzz {
namespace {

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::abort();
}

using Clock = std::chrono::steady_clock;

// Waits for `events` on `fd` until `deadline`; false when the time is up.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

bool send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    if (!wait_for(fd, POLLOUT, deadline)) return false;
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The request's Content-Length, in any letter case; 0 without one.
std::size_t content_length(const std::string& head) {
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t at = lower.find("\ncontent-length:");
  if (at == std::string::npos) return 0;
  return std::strtoul(lower.c_str() + at + 16, nullptr, 10);
}

}  // namespace

std::optional<std::string> tcp_exchange(std::uint16_t port, std::string_view request,
                                        std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect");
  // The server may answer and close before it read everything: that is its right.
  (void)send_all(fd, request, deadline);
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  bool closed = false;
  while (wait_for(fd, POLLIN, deadline)) {
    char buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closed = true;
      break;
    }
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!closed) return std::nullopt;
  return reply;
}

ReplyPeer::ReplyPeer(std::string unix_path, bool wait_for_request)
    : unix_path_(std::move(unix_path)), wait_for_request_(wait_for_request) {
  if (unix_path_.empty()) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  } else {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (unix_path_.size() >= sizeof addr.sun_path) die("unix socket path too long");
    std::memcpy(addr.sun_path, unix_path_.c_str(), unix_path_.size() + 1);
    ::unlink(unix_path_.c_str());
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
  }
  if (::listen(listener_, 64) != 0) die("listen");
  thread_ = std::thread([this] { serve(); });
}

ReplyPeer::~ReplyPeer() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
  if (!unix_path_.empty()) ::unlink(unix_path_.c_str());
}

void ReplyPeer::set_handler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void ReplyPeer::set_reply(std::string reply) {
  set_handler([reply = std::move(reply)](const std::string&) { return reply; });
}

void ReplyPeer::serve() {
  while (!stopping_) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    answer(fd);
    ::close(fd);
  }
}

void ReplyPeer::answer(int fd) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  std::string request;
  std::size_t head_end = std::string::npos;
  std::size_t want = 0;
  while (wait_for_request_) {
    if (head_end == std::string::npos) {
      head_end = request.find("\r\n\r\n");
      if (head_end != std::string::npos) want = head_end + 4 + content_length(request.substr(0, head_end));
    }
    if (head_end != std::string::npos && request.size() >= want) break;
    if (!wait_for(fd, POLLIN, deadline)) return;
    char buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
  }
  Handler handler;
  {
    std::lock_guard lock(mu_);
    handler = handler_;
  }
  const std::string reply = handler ? handler(request) : std::string();
  (void)send_all(fd, reply, deadline);
  ::shutdown(fd, SHUT_WR);
  // Whatever the client still sends is read to its end, so closing sends an
  // orderly end rather than a reset that could cost the client the reply.
  while (!wait_for_request_ && wait_for(fd, POLLIN, deadline)) {
    char buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
}

}  // namespace vexa::fuzz
