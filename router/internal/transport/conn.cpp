#include "router/internal/transport/conn.h"

#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

namespace vexa::router::transport {

Conn::~Conn() {
  if (ssl_) SSL_free(ssl_);
}

std::string TLSErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unexpected eof";
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : "error " + std::to_string(code);
}

namespace {

// TLS runs over this socket BIO rather than OpenSSL's own: writes go out with
// MSG_NOSIGNAL, so a peer that closed early gives an error, not a SIGPIPE
// that would end the process.
int BioWrite(BIO* bio, const char* buf, int len) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  ssize_t n = ::send(fd, buf, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int BioRead(BIO* bio, char* buf, int len) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  ssize_t n = ::recv(fd, buf, static_cast<size_t>(len), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  if (n == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  return static_cast<int>(n);
}

// The TLS library asks whether a read that gave nothing met the peer's close
// (rather than an error): only then is a close without TLS's close message an
// end of stream.
long BioCtrl(BIO* bio, int cmd, long, void*) {
  if (cmd == BIO_CTRL_FLUSH) return 1;
  if (cmd == BIO_CTRL_EOF) return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
  return 0;
}

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO* NewSocketBio(int fd) {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vexa socket");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  BIO* bio = BIO_new(method);
  if (bio) BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  return bio;
}

// Waits for what the TLS library asked for; any other outcome is an error text.
Result<void> WaitForTls(SSL* ssl, int rc, int fd, const Budget& budget, const char* what) {
  int err = SSL_get_error(ssl, rc);
  if (err == SSL_ERROR_WANT_READ) return WaitFd(fd, POLLIN, budget);
  if (err == SSL_ERROR_WANT_WRITE) return WaitFd(fd, POLLOUT, budget);
  if (err == SSL_ERROR_SYSCALL && errno != 0) {
    int saved = errno;
    ERR_clear_error();
    return Fail(std::string(what) + ": " + platform::ErrnoText(saved));
  }
  return Fail(std::string(what) + ": " + TLSErrorText());
}

}  // namespace

Result<void> Conn::Handshake(const Budget& budget, std::shared_ptr<SSL_CTX> ctx,
                             std::shared_ptr<HelloState> state, const ClientHelloProfile& profile,
                             const std::string& host) {
  ctx_ = std::move(ctx);
  hello_ = std::move(state);
  ssl_ = SSL_new(ctx_.get());
  if (ssl_ == nullptr) return Fail("tls_handshake_failed: " + TLSErrorText());
  if (auto applied = ApplyHelloToSsl(ssl_, profile, host); !applied) return applied;
  BIO* bio = NewSocketBio(fd_.get());
  if (bio == nullptr) return Fail("tls_handshake_failed: " + TLSErrorText());
  SSL_set_bio(ssl_, bio, bio);
  // Many HTTPS servers end a reply by closing the connection without TLS's
  // close message. That end reads as an ordinary end of stream here, and the
  // HTTP layer decides: it ends a body delimited by the close, and is an error
  // for a body whose announced length or chunks are not complete.
  SSL_set_options(ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_set_connect_state(ssl_);
  ERR_clear_error();
  for (;;) {
    errno = 0;
    int rc = SSL_connect(ssl_);
    if (rc == 1) return {};
    auto waited = WaitForTls(ssl_, rc, fd_.get(), budget, "tls_handshake_failed");
    if (!waited) return waited;
  }
}

Result<size_t> Conn::ReadSome(void* buf, size_t n, const Budget& budget) {
  for (;;) {
    if (auto alive = BudgetLeft(budget); !alive) return alive.err();
    if (!ssl_) {
      ssize_t got = ::recv(fd_.get(), buf, n, 0);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail("read_failed: " + platform::ErrnoText(errno));
      auto waited = WaitFd(fd_.get(), POLLIN, budget);
      if (!waited) return waited.err();
      continue;
    }
    ERR_clear_error();
    errno = 0;
    size_t got = 0;
    int rc = SSL_read_ex(ssl_, buf, n, &got);
    if (rc == 1) return got;
    int err = SSL_get_error(ssl_, rc);
    if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
    auto waited = WaitForTls(ssl_, rc, fd_.get(), budget, "read_failed");
    if (!waited) return waited.err();
  }
}

Result<void> Conn::WriteAll(const void* buf, size_t n, const Budget& budget) {
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    if (auto alive = BudgetLeft(budget); !alive) return alive;
    if (!ssl_) {
      ssize_t put = ::send(fd_.get(), p, n, MSG_NOSIGNAL);
      if (put >= 0) {
        p += put;
        n -= static_cast<size_t>(put);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail("write_failed: " + platform::ErrnoText(errno));
      auto waited = WaitFd(fd_.get(), POLLOUT, budget);
      if (!waited) return waited;
      continue;
    }
    ERR_clear_error();
    errno = 0;
    size_t put = 0;
    int rc = SSL_write_ex(ssl_, p, n, &put);
    if (rc == 1) {
      p += put;
      n -= put;
      continue;
    }
    auto waited = WaitForTls(ssl_, rc, fd_.get(), budget, "write_failed");
    if (!waited) return waited;
  }
  return {};
}

bool Conn::IdleUsable() {
  pollfd p{fd_.get(), POLLIN, 0};
  int n = ::poll(&p, 1, 0);
  if (n == 0) return true;
  if (n < 0 || !ssl_ || (p.revents & (POLLERR | POLLHUP))) return false;
  // TLS 1.3 servers may send session tickets after the reply; the library
  // consumes them. Anything else (a close, stray data) makes the connection unusable.
  char byte;
  ERR_clear_error();
  int rc = SSL_peek(ssl_, &byte, 1);
  if (rc > 0) return false;
  int err = SSL_get_error(ssl_, rc);
  ERR_clear_error();
  return err == SSL_ERROR_WANT_READ;
}

}  // namespace vexa::router::transport
