/*
 * Binds an IPv4 socket on a port the kernel picks and runs an acceptor thread that gives each
 * connection a thread of its own calling serve(). stop() wakes the acceptor, then the workers,
 * joins them and closes the connection descriptors last. A derived class calls start() once its
 * members are ready and stop() in its own destructor, because the threads use the derived object.
 */
#include "tests/lab/net/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

namespace vexa::lab {

namespace {
// The peers write with OpenSSL's socket BIO; a client that hangs up early
// must not end the test process.
const bool kIgnoreSigpipe = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();
}  // namespace

Listener::Listener(const std::string& address) : address_(address) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("listener: cannot listen on " + address);
  socklen_t len = sizeof sa;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
}

Listener::~Listener() { stop(); }

std::string Listener::HostPort() const { return address_ + ":" + std::to_string(port_); }

void Listener::start() {
  acceptor_ = std::thread([this] {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0 || stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      int n = ++accepted_;
      std::lock_guard<std::mutex> lock(mu_);
      // Recorded before the worker starts; stop() closes every recorded descriptor, so serve()
      // must not.
      open_fds_.push_back(fd);
      workers_.emplace_back([this, fd, n] { serve(fd, n); });
    }
  });
}

void Listener::stop() {
  if (stopping_.exchange(true)) return;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Shutting down, not closing, unblocks the workers while their descriptor numbers stay
    // reserved until the joins are done.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  for (int fd : open_fds_) ::close(fd);
}

}  // namespace vexa::lab
