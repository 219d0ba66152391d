// SshSession: one password-authenticated SSH session to a router, over one TCP
// connection. Copies share the session; the connection closes when the last
// copy is released. Every library operation opens its own session and lets it go
// at its end; commands on one session run one after another. A session is opened
// with the program's trace lists (src/ssh/command_trace.h): its traced commands
// are recorded there, and its password is held back from everything the
// program writes while the session lives.
//
// The session runs libssh2 in non-blocking mode: each call that would block
// waits on the socket and is repeated. That lets one loop read a command's
// standard output and standard error together, so neither can stall the other.
#pragma once

#include <libssh2.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "src/result.h"

namespace vexa::desktop {

struct CommandTraces;

class SshSession {
 public:
  SshSession() = default;

  LIBSSH2_SESSION* raw() const;

  // "[Session(<code>)] <message>": libssh2's last error on this session.
  std::string last_error() const;

  // Calls `fn` until it answers something other than "would block", waiting for
  // the socket in between. Works for calls that return an error code and for
  // calls that return a pointer (null with last errno EAGAIN means "again").
  template <class Fn>
  auto retry(Fn&& fn) const -> decltype(fn()) {
    for (;;) {
      auto rc = fn();
      if constexpr (std::is_pointer_v<decltype(rc)>) {
        if (rc != nullptr || libssh2_session_last_errno(raw()) != LIBSSH2_ERROR_EAGAIN) return rc;
      } else {
        if (rc != LIBSSH2_ERROR_EAGAIN) return rc;
      }
      wait_socket();
    }
  }

  // Waits until the socket is ready in the direction libssh2 last blocked on.
  void wait_socket() const;

  // The lists the session was opened with.
  CommandTraces& traces() const;

 private:
  struct State;
  std::shared_ptr<State> state_;

  friend Result<SshSession> connect_session(std::string_view host, std::string_view username,
                                            std::string_view password, CommandTraces& traces);
};

// Resolves the host text ("host" or "host:port", port 22 by default), connects
// (30 s per address, the addresses in order), runs the SSH handshake and logs in
// with the password method. Every host key is accepted: routers change keys on a
// firmware flash, an upgrade or a reset, and the flows reconnect to them after.
// Errors: "resolve_failed: {}", "connect_failed: {}", "connect_failed: no_address",
// "session_create_failed: {}", "handshake_failed: {}", "auth_failed: {}", "auth_failed".
Result<SshSession> connect_session(std::string_view host, std::string_view username,
                                   std::string_view password, CommandTraces& traces);

// Whether an error of connect_session is the router's answer that it does not
// take this user name and password (or that the password has expired), as
// opposed to a router that could not be reached or asked: waiting for it to
// come back changes nothing.
bool login_refused(std::string_view connect_error);

}  // namespace vexa::desktop
