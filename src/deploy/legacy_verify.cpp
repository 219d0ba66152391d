#include "src/deploy/legacy_verify.h"

#include "src/ssh/command_trace.h"
#include "src/deploy/package_install.h"
#include "src/deploy/verify_install.h"
#include "src/legacy_upgrade/legacy_recovery.h"
#include "src/legacy_upgrade/legacy_restore.h"
#include "src/legacy_upgrade/legacy_snapshot.h"
#include "src/packages/router_job.h"
#include "src/ssh/remote_command.h"
#include "src/router_ops/kernel_processes.h"
#include "src/router_ops/mihomo_commit.h"
#include "src/router_ops/router_package.h"
#include "src/text/shell_quote.h"
#include "src/text/text_words.h"

namespace vexa::desktop {
namespace {

constexpr std::string_view kWarningPrefix = "legacy_critical_uci_warning:keys=";
constexpr std::string_view kRetained = ":legacy_upgrade_snapshot_retained";

std::string prologue(std::string_view snapshot_dir) {
  return "snapshot_dir=" + shell_escape_single(snapshot_dir) + "\ncritical_keys='" +
         std::string(legacy_upgrade::kCriticalUciKeys) + "'\n";
}

// A check that applies, or the command true.
std::string check(bool applies, std::string_view command, int status) {
  return std::string(applies ? command : "true") + " >/dev/null 2>&1 || exit " + std::to_string(status) + "\n";
}

std::string digit(bool on) { return on ? "1" : "0"; }

}  // namespace

std::string legacy_check_script(const LegacyUpgradeSnapshot& snapshot, std::string_view resolver_host) {
  const std::string on = digit(snapshot.enabled);
  const std::string status_url = "http://127.0.0.1" + std::string(router::kStatusPath);
  const std::string status_url_8080 = "http://127.0.0.1:8080" + std::string(router::kStatusPath);
  const std::string curl = "curl -fsS --connect-timeout 3 --max-time 8 ";
  return prologue(snapshot.snapshot_dir) + "account_keys='" + std::string(legacy_upgrade::kAccountUciKeys) + "'\n" +
         mihomo_committed_function() + kernel_pids_function() + R"sh(fingerprint() {
  for key in $critical_keys; do
    if value=$(uci -q get "mihomo.main.$key"); then
      printf '%s\0present\0%s\0' "$key" "$value"
    else
      printf '%s\0missing\0' "$key"
    fi
  done | sha256sum | cut -d' ' -f1
}
changed_keys() {
  list=
  for key in $critical_keys; do
    if [ -f "$snapshot_dir/critical_uci_expected/$key.present" ]; then
      if value=$(uci -q get "mihomo.main.$key") &&
          [ "$value" = "$(cat "$snapshot_dir/critical_uci_expected/$key.value" 2>/dev/null)" ]; then continue; fi
    elif ! uci -q get "mihomo.main.$key" >/dev/null 2>&1; then
      continue
    fi
    list="${list:+$list,}$key"
  done
  printf '%s' "$list"
}
test -f /etc/config/mihomo || exit 11
)sh" + check(snapshot.local_key,
             R"sh(test -s /etc/mihomo/.local.key && cmp -s "$snapshot_dir/local_key" /etc/mihomo/.local.key)sh", 25) +
         check(snapshot.encrypted_config,
               R"sh({ config_path=$(cat "$snapshot_dir/config_path.value" 2>/dev/null); [ -n "$config_path" ] && test -s "$config_path"; })sh",
               13) +
         check(snapshot.state,
               R"sh({ test -s "$snapshot_dir/state_restored_ok" && test -d /etc/mihomo/state && ! find /etc/mihomo/state -type l | grep -q .; })sh",
               14) +
         check(snapshot.state_config_last, "test -s /etc/mihomo/state/config.last", 26) +
         check(true, "uci -q show mihomo.main", 15) +
         // A changed account option is only reported; any other changed
         // critical option means the started service rewrote what was restored.
         R"sh(if [ "$(fingerprint)" != "$(cat "$snapshot_dir/critical_uci.sha256" 2>/dev/null)" ]; then
  changed=$(changed_keys)
  echo "legacy_critical_uci_warning:keys=$changed"
  for key in $(echo "$changed" | tr ',' ' '); do
    case " $account_keys " in *" $key "*) ;; *) exit 27 ;; esac
  done
fi
)sh" + check(true, "[ \"$(committed_mihomo mihomo.main.enabled)\" = " + on + " ]", 16) +
         check(true, "pidof vexa-core", 17) +
         check(true, std::string("[ ") + (snapshot.enabled ? "-n" : "-z") + " \"$(kernel_pids)\" ]", 18) +
         check(true, "{ " + curl + status_url + " || " + curl + status_url_8080 + "; }", 19) +
         check(true, "nslookup " + shell_escape_single(resolver_host) + " 127.0.0.1", 20) +
         check(true, "[ \"$(committed_mihomo mihomo.main.dns_applied)\" = " + on + " ]", 21) +
         check(true, "[ \"$(committed_mihomo mihomo.main.fw_applied)\" = " + on + " ]", 22) +
         check(true, R"sh(test -s "$snapshot_dir/files_restored_ok")sh", 23) +
         check(true, std::string(snapshot.init_enabled ? "" : "! ") + "/etc/init.d/mihomo enabled", 24) + "exit 0\n";
}

std::string legacy_details_script(std::string_view snapshot_dir) {
  return prologue(snapshot_dir) + R"sh(for key in $critical_keys; do
  echo "key=$key"
  if [ -f "$snapshot_dir/critical_uci_expected/$key.present" ]; then
    echo expected=present
    echo expected_value_begin
    cat "$snapshot_dir/critical_uci_expected/$key.value"
    echo
    echo expected_value_end
  else
    echo expected=missing
  fi
  if value=$(uci -q get "mihomo.main.$key"); then
    echo current=present
    echo current_value_begin
    printf '%s\n' "$value"
    echo current_value_end
  else
    echo current=missing
  fi
done
)sh";
}

std::optional<std::string> warning_keys(std::string_view output) {
  for (std::string_view line : split_lines(output))
    if (line.substr(0, kWarningPrefix.size()) == kWarningPrefix) return std::string(line.substr(kWarningPrefix.size()));
  return std::nullopt;
}

CheckLoopResult run_check_loop(const std::function<CheckAttempt(int attempt)>& attempt, bool update_ok, Env& env) {
  CheckLoopResult result;
  for (int i = 1; i <= kCheckAttempts; ++i) {
    const bool last = i == kCheckAttempts;
    auto pause = [&](std::chrono::seconds duration) {
      if (!last) env.sleep_for(duration);
    };
    CheckAttempt seen = attempt(i);
    if (seen.kind == CheckAttempt::no_session || seen.kind == CheckAttempt::no_version) {
      pause(kCheckRetryPause);
      continue;
    }
    result.version_ok = seen.version_ok;
    if (seen.kind == CheckAttempt::transport_error) {
      result.passes = 0;
      pause(kCheckRetryPause);
      continue;
    }
    result.last_status = seen.status;
    if (auto keys = warning_keys(seen.output)) result.changed_keys = std::move(*keys);
    if (seen.status == 0 && seen.version_ok && update_ok) {
      if (result.passes < UINT8_MAX) ++result.passes;
      if (result.passes >= 2) {
        result.verified = true;
        return result;
      }
      pause(kCheckPassPause);
    } else {
      result.passes = 0;
      pause(kCheckRetryPause);
    }
  }
  return result;
}

namespace {

// One verification, step by step: the started service, the profile login, the
// check loop and its verdict. A step that ends the verification answers its
// response; the service's session stays open until the verification is over.
class LegacyVerification {
 public:
  LegacyVerification(const RouterCredentials& login, const LegacyUpgradeSnapshot& snapshot, Env& env,
                     CommandTraces& traces)
      : login_(login), snapshot_(snapshot), env_(env), traces_(traces) {}

  Result<VerifyResponse> run() {
    if (auto ended = start_service()) return std::move(*ended);
    if (auto ended = profile_login()) return std::move(*ended);
    script_ = legacy_check_script(snapshot_);
    const CheckLoopResult loop =
        run_check_loop([this](int) { return attempt(); }, ctl_updated_ || !subscribed_, env_);
    return verdict(loop);
  }

 private:
  // The service as the snapshot recorded it, and the profile brought up to date
  // when a subscription is set.
  std::optional<Result<VerifyResponse>> start_service() {
    auto service = legacy_upgrade::wait_for_legacy_service_state(login_, snapshot_.enabled, env_, traces_);
    if (!service) return Result<VerifyResponse>(fail(service.error()));
    service_ = std::move(*service);
    auto subscription = run_command_impl(*service_, std::string(kSubscriptionSetCommand), true);
    if (!subscription) return Result<VerifyResponse>(fail(subscription.error()));
    subscribed_ = subscription->status == 0;
    if (subscribed_) {
      if (!ctl_update_with_reconnect_poll(login_, *service_, env_, traces_))
        return VerifyResponse{false, "ctl_update_failed" + std::string(kRetained), true, true, false};
      ctl_updated_ = true;
    }
    return std::nullopt;
  }

  // With an encrypted profile in the snapshot, the router program logs in with it.
  std::optional<Result<VerifyResponse>> profile_login() {
    if (!snapshot_.encrypted_config) return std::nullopt;
    auto profile = connect_session(login_.host, login_.username, login_.password, traces_);
    if (!profile)
      return VerifyResponse{false, "legacy_upgrade_profile_connect_failed" + std::string(kRetained), true,
                            true, ctl_updated_};
    auto job = packages::run_router_job(*profile, login_, packages::kLegacyProfileJob,
                                        std::string(router::kCtlScript) + " profile", env_, traces_);
    if (job.exit_code != 0) return post_start_mutation(kCheckProfileJobFailed, true);
    return std::nullopt;
  }

  // The started service changed what was restored: the snapshot goes back once more.
  VerifyResponse post_start_mutation(int status, bool opkg_ok) {
    const bool recovered = legacy_upgrade::recover_legacy_post_start_mutation(login_, snapshot_, traces_);
    return VerifyResponse{false,
                          "legacy_upgrade_post_start_mutation:check_status=" + std::to_string(status) +
                              (recovered ? ":safe_restore_ok" : ":safe_restore_failed") +
                              std::string(kRetained),
                          opkg_ok, recovered, ctl_updated_};
  }

  // One run of the check script over a fresh login; the first warning's values
  // go to the sensitive-diagnostics list.
  CheckAttempt attempt() {
    last_session_.reset();
    auto session = connect_session(login_.host, login_.username, login_.password, traces_);
    if (!session) return {CheckAttempt::no_session};
    auto installed = installed_mihomo_version(*session, PackageManager::opkg);
    if (!installed) return {CheckAttempt::no_version};
    const bool version_ok = *installed && **installed == snapshot_.target;
    auto output = run_command_impl(*session, script_, true);
    if (!output) return {CheckAttempt::transport_error, version_ok};
    auto keys = warning_keys(output->stdout_text);
    if (keys && !diagnostics_recorded_) record_diagnostics(*session, *keys);
    last_session_ = std::move(*session);
    return {CheckAttempt::ran, version_ok, output->status, output->stdout_text};
  }

  void record_diagnostics(const SshSession& session, const std::string& keys) {
    // The values of the critical settings: never traced, only sealed.
    auto details = run_command_impl(session, legacy_details_script(snapshot_.snapshot_dir), false);
    if (details && details->status == 0) {
      append_sensitive_diagnostic(
          traces_, "legacy_critical_uci_warning\nchanged_keys=" + keys + "\n" + details->stdout_text);
      diagnostics_recorded_ = true;
    }
  }

  // Verified: the snapshot goes; else the last check's status decides.
  Result<VerifyResponse> verdict(const CheckLoopResult& loop) {
    if (loop.verified) {
      if (auto deleted =
              legacy_upgrade::delete_legacy_upgrade_snapshot(*last_session_, snapshot_.snapshot_dir);
          !deleted)
        return fail(deleted.error());
      const std::string passes = "stable_passes=" + std::to_string(loop.passes);
      return VerifyResponse{true,
                            loop.changed_keys ? "legacy_upgrade_verified_with_warning:critical_uci_changed=" +
                                                    *loop.changed_keys + ":" + passes + ":snapshot_deleted"
                                              : "legacy_upgrade_verified:" + passes + ":snapshot_deleted",
                            true, true, ctl_updated_};
    }
    switch (loop.last_status) {
      case kCheckLocalKeyChanged:
      case kCheckConfigLastMissing:
      case kCheckCriticalSettingChanged:
      case kCheckProfileJobFailed:
        return post_start_mutation(loop.last_status, loop.version_ok);
      default:
        return VerifyResponse{false,
                              std::string("legacy_upgrade_verify_failed:version_ok=") +
                                  (loop.version_ok ? "true" : "false") +
                                  ":check_status=" + std::to_string(loop.last_status) +
                                  ":stable_passes=" + std::to_string(loop.passes) + std::string(kRetained),
                              loop.version_ok, true, ctl_updated_};
    }
  }

  const RouterCredentials& login_;
  const LegacyUpgradeSnapshot& snapshot_;
  Env& env_;
  CommandTraces& traces_;
  std::optional<SshSession> service_;
  bool subscribed_ = false;
  bool ctl_updated_ = false;
  std::string script_;
  std::optional<SshSession> last_session_;
  bool diagnostics_recorded_ = false;
};

}  // namespace

Result<VerifyResponse> verify_and_finalize_legacy_upgrade(const RouterCredentials& login,
                                                          const LegacyUpgradeSnapshot& snapshot, Env& env,
                                                          CommandTraces& traces) {
  return LegacyVerification(login, snapshot, env, traces).run();
}

}  // namespace vexa::desktop
