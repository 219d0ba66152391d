// AccountSession: binding the router to one account of the account service
// (Login) and releasing it again (Logout), and the account's services list
// with the holder's names (Services). A login of another account drops the
// previous account's profile and plan, marks an account migration pending
// and takes the old account's firewall, DNS takeover and tuning down. Logout
// switches the service off as its user's own choice: a deploy's record of a
// switch-off goes with it (kDeploySwitchRecordPath, status.h). It holds the
// helpers it needs by reference and the service's account transition lock;
// the network steps go through LifecycleSteps (lifecycle_steps.h), so each is
// the operation of that name.
//
// Login answers ok false with one of these messages: "missing_credentials",
// "login_failed", "credential_transition_failed", "uci_write_failed",
// "uci_commit_failed", "credential_rollback_failed", or the account service's
// own message or the request's error. Logout answers "uci_write_failed" or
// "uci_commit_failed". Both answer "request_cancelled" when their caller went
// away while they waited for another account transition. Services answers "missing_credentials",
// "fetch_failed", "uci_write_failed", "uci_commit_failed", or the service's
// message or the request's error. All three answer "settings_read_failed"
// when the stored settings cannot be read, having changed nothing.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "router/internal/config/backend.h"
#include "router/internal/contract/responses.h"
#include "router/internal/platform/cancellable_mutex.h"
#include "router/internal/platform/context.h"
#include "router/internal/platform/result.h"
#include "router/internal/platform/runner.h"
#include "router/internal/service/lifecycle_steps.h"
#include "router/internal/service/settings_store.h"

namespace vexa::router::transport {
class Client;
}

namespace vexa::router::service {

// The account's user id from a login reply's raw `userid` member (a JSON
// string or number), or none when the reply carries nothing usable: later
// steps (the health check, the services request) would otherwise treat a
// placeholder as a real id.
std::optional<std::string> UsableUserID(const std::string& raw);

// The holder's names from the account's raw profile, keys matched as in every
// record the router reads; a profile that does not decode (not an object, a
// name that is not text) gives neither name.
std::pair<std::string, std::string> ProfileNames(const std::string& profile);

class AccountSession {
 public:
  // None is owned. `client` may be null: every login and services request
  // then fails. `transitions` is the lock every account transition holds.
  AccountSession(LifecycleSteps& steps, platform::Runner& runner, transport::Client* client, SettingsStore& settings,
                 config::TProxyProbe& tproxy, platform::CancellableMutex& transitions)
      : steps_(steps),
        runner_(runner),
        client_(client),
        settings_(settings),
        tproxy_(tproxy),
        transition_mu_(transitions) {}

  contract::LoginResponse Login(const Context& ctx, const std::string& email, const std::string& token);
  contract::OKResponse Logout(const Context& ctx);
  contract::ServicesResponse Services(const Context& ctx, const std::string& userid);

 private:
  // What a login reads before it changes anything, in one read of the settings.
  struct LoginState {
    Pairs snapshot;
    bool changed = false;  // another e-mail or token than the stored ones
    std::string profile, backup;
    std::string plan_id;
  };
  platform::Result<LoginState> ReadLoginState(const Context& ctx, const std::string& email, const std::string& token);
  // Takes the old account's firewall, DNS takeover and tuning down in a
  // detached job of its own; the error is only that of starting it.
  platform::Status LaunchAccountTransitionCleanup(const Context& ctx);

  LifecycleSteps& steps_;
  platform::Runner& runner_;
  transport::Client* client_;
  SettingsStore& settings_;
  config::TProxyProbe& tproxy_;
  platform::CancellableMutex& transition_mu_;
};

}  // namespace vexa::router::service
