// Conn: one outbound connection, plain TCP or TLS over it, whose every read
// and write is bounded by the caller's budget.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <string>

#include "router/internal/transport/fd.h"
#include "router/internal/transport/hello_profile.h"
#include "router/internal/transport/wait.h"

namespace vexa::router::transport {

class Conn {
 public:
  explicit Conn(UniqueFd fd) : fd_(std::move(fd)) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs the TLS handshake over this connection with the given context.
  Result<void> Handshake(const Budget& budget, std::shared_ptr<SSL_CTX> ctx,
                         std::shared_ptr<HelloState> state, const ClientHelloProfile& profile,
                         const std::string& host);

  // Reads up to n bytes; 0 means the peer closed the connection.
  Result<size_t> ReadSome(void* buf, size_t n, const Budget& budget);
  Result<void> WriteAll(const void* buf, size_t n, const Budget& budget);

  // For an idle pooled connection: true when nothing (no close, no stray
  // bytes) has arrived since its last reply, so it can carry a new request.
  bool IdleUsable();

  // Hands the socket of a plain connection on (to run TLS over a proxy tunnel).
  UniqueFd ReleaseFd() { return std::move(fd_); }

  bool IsTls() const { return ssl_ != nullptr; }
  SSL* ssl() const { return ssl_; }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::shared_ptr<SSL_CTX> ctx_;
  std::shared_ptr<HelloState> hello_;
  SSL* ssl_ = nullptr;
};

// The error text of the TLS library's current error queue, then cleared.
std::string TLSErrorText();

}  // namespace vexa::router::transport
