#include "src/ssh/ssh_session.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/ssh/command_trace.h"
#include "src/text/host_port.h"
#include "src/local/os_error.h"
#include "src/local/tcp_connect.h"
#include "src/local/unique_fd.h"

namespace vexa::desktop {
namespace {

constexpr int kConnectTimeoutMs = 30'000;
constexpr int kSocketTimeoutSeconds = 15;
// How long one wait on the socket lasts before libssh2 is asked again. The wait
// itself has no end: a router command takes as long as it takes.
constexpr int kPollSliceMs = 1'000;
// Bounded waits while saying goodbye to a router that may already be gone.
constexpr int kShutdownWaits = 5;

void init_libssh2_once() {
  static std::once_flag once;
  std::call_once(once, [] { libssh2_init(0); });
}

std::string session_error_text(LIBSSH2_SESSION* session) {
  char* message = nullptr;
  int length = 0;
  int code = libssh2_session_last_error(session, &message, &length, 0);
  return "[Session(" + std::to_string(code) + ")] " +
         std::string(message ? message : "", length > 0 ? length : 0);
}

void wait_fd(int fd, int directions, int timeout_ms) {
  pollfd p{fd, 0, 0};
  if (directions & LIBSSH2_SESSION_BLOCK_INBOUND) p.events |= POLLIN;
  if (directions & LIBSSH2_SESSION_BLOCK_OUTBOUND) p.events |= POLLOUT;
  if (p.events == 0) p.events = POLLIN;
  ::poll(&p, 1, timeout_ms);
}

Result<void> set_socket_timeouts(int fd) {
  timeval limit{kSocketTimeoutSeconds, 0};
  for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
    if (::setsockopt(fd, SOL_SOCKET, option, &limit, sizeof limit) != 0) {
      return fail("connect_failed: " + os_error_text(errno));
    }
  }
  return {};
}

// Each SSH request goes out in small packets, and the next one often waits on
// the router's answer: with Nagle's algorithm a packet could wait for the
// acknowledgement of the one before, which the router delays, up to some 40 ms
// per command (a deploy runs hundreds). Not being able to switch it off only
// costs time.
void no_write_delay(int fd) {
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

struct SshSession::State {
  UniqueFd socket;
  LIBSSH2_SESSION* session = nullptr;
  CommandTraces* traces = nullptr;
  // The login's password, kept out of every trace while the session lives.
  std::optional<HoldBack> password;

  ~State() {
    if (session == nullptr) return;
    for (int i = 0; i < kShutdownWaits; ++i) {
      if (libssh2_session_disconnect(session, "bye") != LIBSSH2_ERROR_EAGAIN) break;
      wait_fd(socket.get(), libssh2_session_block_directions(session), kPollSliceMs);
    }
    // Freeing must not be left half done: a blocking free cannot answer EAGAIN.
    libssh2_session_set_blocking(session, 1);
    libssh2_session_free(session);
  }
};

LIBSSH2_SESSION* SshSession::raw() const { return state_ ? state_->session : nullptr; }

std::string SshSession::last_error() const { return session_error_text(raw()); }

void SshSession::wait_socket() const {
  wait_fd(state_->socket.get(), libssh2_session_block_directions(state_->session), kPollSliceMs);
}

CommandTraces& SshSession::traces() const { return *state_->traces; }

Result<SshSession> connect_session(std::string_view host, std::string_view username,
                                   std::string_view password, CommandTraces& traces) {
  init_libssh2_once();
  HostPort target = parse_host_port(host);
  auto socket = connect_tcp(target, kConnectTimeoutMs);
  if (!socket) return fail(socket.error());
  if (auto set = set_socket_timeouts(socket->get()); !set) return fail(set.error());
  no_write_delay(socket->get());

  SshSession ssh;
  ssh.state_ = std::make_shared<SshSession::State>();
  ssh.state_->socket = std::move(socket).value();
  ssh.state_->traces = &traces;
  ssh.state_->password.emplace(traces, std::vector<std::string>{std::string(password)});
  ssh.state_->session = libssh2_session_init();
  if (ssh.state_->session == nullptr) {
    return fail("session_create_failed: [Session(" + std::to_string(LIBSSH2_ERROR_ALLOC) +
                ")] Unable to allocate a session");
  }
  LIBSSH2_SESSION* session = ssh.state_->session;
  libssh2_session_set_blocking(session, 0);

  int fd = ssh.state_->socket.get();
  if (ssh.retry([&] { return libssh2_session_handshake(session, fd); }) != 0) {
    return fail("handshake_failed: " + ssh.last_error());
  }
  // No host key is compared: see the declaration.

  std::string user(username);
  std::string secret(password);
  if (secret.empty()) {
    // A router without a root password (fresh from the factory) lets the user
    // in on the "none" method, which asking for the method list tries; the SSH
    // server refuses an empty password on the password method itself.
    ssh.retry(
        [&] { return libssh2_userauth_list(session, user.data(), static_cast<unsigned>(user.size())); });
  }
  if (!secret.empty() || !libssh2_userauth_authenticated(session)) {
    int rc = ssh.retry([&] {
      return libssh2_userauth_password_ex(session, user.data(), static_cast<unsigned>(user.size()),
                                          secret.data(), static_cast<unsigned>(secret.size()), nullptr);
    });
    if (rc != 0) return fail("auth_failed: " + ssh.last_error());
  }
  if (!libssh2_userauth_authenticated(session)) return fail("auth_failed");
  return ssh;
}

bool login_refused(std::string_view connect_error) {
  if (connect_error == "auth_failed") return true;
  for (int code : {LIBSSH2_ERROR_AUTHENTICATION_FAILED, LIBSSH2_ERROR_PASSWORD_EXPIRED}) {
    if (connect_error.starts_with("auth_failed: [Session(" + std::to_string(code) + ")]")) return true;
  }
  return false;
}

}  // namespace vexa::desktop
