#include "router/internal/service/account_session.h"

#include <cstdio>
#include <optional>

#include "router/internal/platform/json_raw.h"
#include "router/internal/platform/json_reader.h"
#include "router/internal/platform/text.h"
#include "router/internal/secureconfig/file_removal.h"
#include "router/internal/service/kernel_process.h"
#include "router/internal/service/lifecycle_config.h"
#include "router/internal/service/operation_scope.h"
#include "router/internal/service/service_secrets.h"
#include "router/internal/service/status.h"
#include "router/internal/service/value_text.h"
#include "router/internal/transport/client.h"

namespace vexa::router::service {

using namespace contract;
using platform::TrimSpace;

namespace {

LoginResponse LoginFailed(std::string message) {
  LoginResponse r;
  r.message = std::move(message);
  return r;
}

}  // namespace

std::optional<std::string> UsableUserID(const std::string& raw) {
  auto kind = platform::KindOfJson(raw);
  if (raw.empty() || (kind != platform::JsonKind::kString && kind != platform::JsonKind::kNumber)) return std::nullopt;
  std::string text = ValueText(raw);
  if (TrimSpace(text).empty()) return std::nullopt;
  return text;
}

std::pair<std::string, std::string> ProfileNames(const std::string& profile) {
  std::string first, last;
  const platform::JsonTextField fields[] = {{"firstname", &first}, {"lastname", &last}};
  if (!platform::ReadJsonObject(profile, "profile", fields)) return {};
  return {first, last};
}

LoginResponse AccountSession::Login(const Context& ctx, const std::string& email_in, const std::string& token_in) {
  const std::string email = TrimSpace(email_in), token = TrimSpace(token_in);
  if (email.empty() || token.empty()) return LoginFailed("missing_credentials");
  platform::CancellableLock transition(transition_mu_, ctx);
  if (!transition.held()) return LoginFailed("request_cancelled");

  if (!client_) return LoginFailed("login_failed");
  auto reply = client_->Login(ctx, email, token);
  if (!reply) return LoginFailed(reply.error());
  if (!reply->record.status) {
    std::string message = TrimSpace(reply->record.message);
    return LoginFailed(message.empty() ? "login_failed" : message);
  }
  auto userid = UsableUserID(reply->record.data.userid);
  if (!userid) return LoginFailed("login_failed");

  auto stored = ReadLoginState(ctx, email, token);
  if (!stored) return LoginFailed(kSettingsReadFailed);
  const Pairs& snapshot = stored->snapshot;
  const bool changed = stored->changed;
  auto removal = secureconfig::FileRemoval::Prepare({stored->profile, stored->backup});
  if (!removal) return LoginFailed("credential_transition_failed");
  if (changed && !removal->Apply()) return LoginFailed("credential_transition_failed");

  // Every way out after the first write puts back the files and the options.
  auto rollback = [&](const char* message) {
    bool files = static_cast<bool>(removal->Rollback());
    bool options = static_cast<bool>(settings_.RestoreLoginState(ctx, snapshot));
    return LoginFailed(files && options ? message : "credential_rollback_failed");
  };
  if (!settings_.WriteUCI(ctx, {"email", email, "token", token, "userid", *userid})) return rollback("uci_write_failed");
  if (changed && (!settings_.ClearPlanFields(ctx) || !settings_.WriteUCI(ctx, {"account_migration_pending", "1"})))
    return rollback("uci_write_failed");
  if (!settings_.CommitUCI(ctx)) return rollback("uci_commit_failed");

  if (changed) {
    (void)StopMihomoRuntime(ctx, runner_);
    if (!LaunchAccountTransitionCleanup(ctx)) {
      // Not tied to the request: the old account's rules must come down even
      // when the client has gone.
      auto cleanup = platform::WithTimeout(Context::Background(), std::chrono::seconds(60));
      steps_.FWOff(cleanup);
      steps_.DNSOff(cleanup);
      steps_.NetTuneOff(cleanup);
    }
  }

  LoginResponse r;
  r.ok = true;
  r.userid = *userid;
  r.requires_plan = changed || stored->plan_id.empty();
  return r;
}

platform::Result<AccountSession::LoginState> AccountSession::ReadLoginState(const Context& ctx,
                                                                            const std::string& email,
                                                                            const std::string& token) {
  SettingsReads read(settings_, ctx);
  auto snapshot = settings_.SnapshotLoginState(ctx);
  if (!snapshot) return snapshot.err();
  LoginState s{std::move(*snapshot)};
  s.changed = read("email", "") != email || read.Token() != token;
  s.profile = read("config_path", kDefaultConfigPath);
  s.backup = JoinPath(read("data_dir", kDefaultDataDir), "state/config.last");
  // The login writes no plan: read with the rest, it is the plan stored after the commit.
  s.plan_id = read("plan_id", "");
  if (auto ok = read.status(); !ok) return ok.err();
  return s;
}

platform::Status AccountSession::LaunchAccountTransitionCleanup(const Context& ctx) {
  return runner_.Run(ctx, "sh",
                     {"-c",
                      "(/usr/bin/vexa-core lifecycle fw-off; /usr/bin/vexa-core lifecycle dns-off; "
                      "/usr/bin/vexa-core lifecycle net-tune-off) >/tmp/mihomo-account-cleanup.log 2>&1 &"});
}

OKResponse AccountSession::Logout(const Context& ctx) {
  auto failed = [](const char* message) {
    OKResponse r;
    r.message = message;
    return r;
  };
  platform::CancellableLock transition(transition_mu_, ctx);
  if (!transition.held()) return failed("request_cancelled");
  const auto c = OpenLifecycleConfig(ctx, settings_, tproxy_);
  if (!c) return failed(kSettingsReadFailed);
  if (!settings_.WriteUCI(ctx, {"enabled", "0"})) return failed("uci_write_failed");
  if (!settings_.CommitUCI(ctx)) return failed("uci_commit_failed");
  RemoveDeploySwitchRecord();
  (void)StopMihomoRuntime(ctx, runner_);
  (void)runner_.CombinedOutput(ctx, "/usr/lib/mihomo/ctl", {"dns-off"});
  (void)runner_.CombinedOutput(ctx, "/usr/lib/mihomo/ctl", {"fw-off"});
  (void)std::remove(c->config_path.c_str());
  (void)std::remove(c->backup_file.c_str());
  if (!settings_.WriteUCI(ctx, {"email", "", "token", "", "userid", "", "first_name", "", "last_name", "",
                                "last_update", ""}))
    return failed("uci_write_failed");
  if (!settings_.ClearPlanFields(ctx)) return failed("uci_write_failed");
  if (!settings_.CommitUCI(ctx)) return failed("uci_commit_failed");
  OKResponse r;
  r.ok = true;
  return r;
}

ServicesResponse AccountSession::Services(const Context& ctx, const std::string& requested_userid) {
  auto failed = [](std::string message) {
    ServicesResponse r;
    r.message = std::move(message);
    return r;
  };
  SettingsReads read(settings_, ctx);
  const std::string email = read("email", ""), token = read("token", "");
  std::string userid = read("userid", "");
  if (!read.ok()) return failed(kSettingsReadFailed);
  if (userid.empty()) userid = TrimSpace(requested_userid);
  if (email.empty() || token.empty() || userid.empty()) return failed("missing_credentials");

  if (!client_) return failed("fetch_failed");
  auto reply = client_->Services(ctx, userid, email, token);
  if (!reply) return failed(reply.error());
  if (!reply->record.status) {
    std::string message = TrimSpace(reply->record.message);
    return failed(message.empty() ? "fetch_failed" : message);
  }
  const std::string& profile = reply->record.data.profile;
  if (!profile.empty()) {
    auto [first, last] = ProfileNames(profile);
    if (!first.empty() || !last.empty()) {
      if (!settings_.WriteUCI(ctx, {"first_name", first, "last_name", last})) return failed("uci_write_failed");
      if (!settings_.CommitUCI(ctx)) return failed("uci_commit_failed");
    }
  }
  ServicesResponse r;
  r.ok = true;
  r.profile = profile;
  r.services = RedactServiceSecrets(reply->record.data.services);
  return r;
}

}  // namespace vexa::router::service
