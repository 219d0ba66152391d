// Update, Retry, Profile and ProfileRetry: the kernel's profile from the
// account's subscription, hot-reloaded with a rollback to the last good copy,
// and the plan figures from the account service, each retried while its last
// run failed or grew old.
#include <unistd.h>

#include <optional>

#include "router/internal/platform/event_log.h"
#include "router/internal/platform/files.h"
#include "router/internal/secureconfig/secure_config.h"
#include "router/internal/service/kernel_binary.h"
#include "router/internal/service/kernel_process.h"
#include "router/internal/service/lifecycle.h"
#include "router/internal/service/profile_patch.h"
#include "router/internal/service/state_file.h"
#include "router/internal/transport/client.h"

namespace vexa::router::service {

// The subscription downloaded, checked, patched and stored (also as the last
// good copy during an account migration). The download is the one copy of
// the profile held: the patched profile is checked as it is made, then made
// again straight into the sealed files, never held beside it.
LifecycleResult Lifecycle::storeSubscription(const Context& ctx, const lifecycleConfig& c) {
  auto failed = [&](const char* code) -> LifecycleResult {
    updater_.markFailed(c.FailFlag, c.FailTimeFile);
    return {false, code};
  };
  auto downloaded = updater_.downloadSubscription(ctx, c);
  if (!downloaded) return failed("subscription_download_failed");
  const std::string& profile = *downloaded;
  if (!isProfileText(profile) || !writeUsableConfig(profile, c, [](std::string_view) {}))
    return failed("subscription_profile_invalid");

  // During an account migration the stored profile is the previous
  // account's: it must not become the copy a rollback brings back.
  if (!c.AccountMigrationPending) (void)updater_.backupConfigFile(c);
  if (!platform::MakeDirs(platform::DirOf(c.ConfigPath), 0755)) return {false, "config_dir_failed"};
  secureconfig::FileWriter stored(c.ConfigPath, c.ConfigPath, c.Token);
  std::optional<secureconfig::FileWriter> backup;
  if (c.AccountMigrationPending) backup.emplace(c.BackupFile, c.ConfigPath, c.Token);
  (void)writeUsableConfig(profile, c, [&](std::string_view piece) {
    stored.Append(piece);
    if (backup) backup->Append(piece);
  });
  if (!stored.Commit()) return {false, "config_write_failed"};
  if (backup && !backup->Commit()) {
    ::unlink(c.ConfigPath.c_str());
    ::unlink(c.BackupFile.c_str());
    return {false, "config_backup_write_failed"};
  }
  return {true, ""};
}

LifecycleResult Lifecycle::Update(const Context& ctx, bool force) {
  auto loaded = load(ctx);
  if (!loaded) return readFailed();
  const lifecycleConfig& c = *loaded;
  // Ensure brings the DNS takeover and the firewall into line first; where
  // it brought them up, the reload below does not run them a second time.
  const LifecycleResult ensured = steps_.Ensure(ctx);
  const bool network_up = c.Enabled && !c.AccountMigrationPending && ensured.ok && ensured.message.empty();
  if (!c.Enabled && !force) return {true, "update_skipped_disabled"};
  if (c.SubURL.empty()) return {false, "sub_url_not_set"};
  if (!restoreBinaryIfNeeded(ctx, runner_, clock_, c)) return {false, "binary_not_found"};
  if (!ensureStateDir(c.StateDir)) return {false, "state_dir_failed"};
  if (auto stored = storeSubscription(ctx, c); !stored.ok) return stored;
  // The download took its time: what another writer changed meanwhile (the
  // switch above all) counts from here on.
  settings_.refresh();
  if (auto stored = profiles_.updateAPIFromConfig(ctx, c); !stored) return failedWith("uci_write_failed", stored.err());
  auto reloaded = load(ctx);
  if (!reloaded) return readFailed();
  const lifecycleConfig& c2 = *reloaded;
  if (c2.Enabled) {
    if (!KernelRunning()) {
      (void)steps_.DNSOff(ctx);
      (void)steps_.FWOff(ctx);
      updater_.markSuccess(c.LastUpdateFile, c.FailFlag, c.FailTimeFile);
      return {true, "subscription_prepared"};
    }
    if (!network_up && !steps_.DNSOn(ctx).ok) return {false, "dns_apply_failed"};
    if (!network_up && !steps_.FWOn(ctx).ok) return {false, "fw_apply_failed"};
    if (auto reload = updater_.reloadWithRetry(ctx, c2); !reload) {
      auto answer = failedWith("reload_failed_after_retries", reload.err());
      (void)updater_.rollbackConfigFile(c2);
      if (auto back = updater_.hotReload(ctx, c2); !back) platform::AppendFailure(clock_, "reload_failed", back.err());
      updater_.markFailed(c.FailFlag, c.FailTimeFile);
      return answer;
    }
  }
  updater_.markSuccess(c.LastUpdateFile, c.FailFlag, c.FailTimeFile);
  return {true, c2.Enabled ? "subscription_updated" : "subscription_updated_service_disabled"};
}

LifecycleResult Lifecycle::Retry(const Context& ctx) {
  auto loaded = load(ctx);
  if (!loaded) return readFailed();
  const lifecycleConfig& c = *loaded;
  (void)steps_.Ensure(ctx);
  if (!c.Enabled) return {true, ""};
  if (stateFileExists(c.FailFlag) || updater_.shouldForceUpdate(c.LastUpdateFile, kRetryMaxAgeSeconds))
    return steps_.Update(ctx, false);
  return {true, ""};
}

LifecycleResult Lifecycle::Profile(const Context& ctx) {
  auto loaded = load(ctx);
  if (!loaded) return readFailed();
  const lifecycleConfig& c = *loaded;
  (void)steps_.Ensure(ctx);
  if (!c.Enabled) return {true, ""};
  if (c.Email.empty() || c.Token.empty() || c.UserID.empty() || c.PlanID.empty())
    return {false, "profile_missing_credentials_or_plan"};

  auto failed = [&](const char* code) -> LifecycleResult {
    updater_.markFailed(c.ProfileFailFlag, c.ProfileFailTime);
    return {false, code};
  };
  if (!client_) return failed("profile_fetch_failed");
  auto reply = client_->Services(ctx, c.UserID, c.Email, c.Token);
  if (!reply || !reply->record.status) return failed("profile_fetch_failed");
  if (auto stored = updater_.updateProfileFromServices(ctx, reply->record.data.services, c.PlanID); !stored) {
    platform::AppendFailure(clock_, "profile_parse_failed", stored.err());
    return failed("profile_parse_failed");
  }
  updater_.markSuccess(c.ProfileLastFile, c.ProfileFailFlag, c.ProfileFailTime);
  return {true, "profile_updated"};
}

LifecycleResult Lifecycle::ProfileRetry(const Context& ctx) {
  auto loaded = load(ctx);
  if (!loaded) return readFailed();
  const lifecycleConfig& c = *loaded;
  (void)steps_.Ensure(ctx);
  if (!c.Enabled) return {true, ""};
  if (stateFileExists(c.ProfileFailFlag) || updater_.shouldForceUpdate(c.ProfileLastFile, kRetryMaxAgeSeconds))
    return steps_.Profile(ctx);
  return {true, ""};
}

}  // namespace vexa::router::service
