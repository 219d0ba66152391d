#include "src/legacy_upgrade/legacy_restore.h"

#include "src/packages/router_job.h"
#include "src/ssh/remote_command.h"
#include "src/router_ops/kernel_processes.h"
#include "src/router_ops/mihomo_commit.h"
#include "src/router_ops/router_package.h"
#include "src/router_ops/switch_marker.h"
#include "src/text/shell_quote.h"
#include "src/text/text_words.h"
#include "src/text/utf8.h"

namespace vexa::desktop::legacy_upgrade {
namespace {

constexpr std::string_view kRestoreOk = "legacy_upgrade_restore_ok";
constexpr std::string_view kRecordKept = "switch_marker_kept=";

std::string init_action(bool boot_enable) {
  return std::string(router::kInitScript) + (boot_enable ? " enable" : " disable");
}

// One job of the service steps: exit code 0 is success.
Result<void> run_service_job(const RouterCredentials& login, const SshSession& session,
                             const packages::RouterJob& job, const std::string& chain,
                             std::string_view failed, std::string_view timeout, Env& env,
                             CommandTraces& traces) {
  auto outcome = packages::run_router_job(session, login, job, chain, env, traces);
  if (!outcome.exit_code) return fail(std::string(timeout));
  if (*outcome.exit_code != 0) return fail(std::string(failed) + ":status=" + std::to_string(*outcome.exit_code));
  return {};
}

// A folder without its manifest (a snapshot lost to a reboot) ends the script
// before anything is written; then the helpers that put one item back.
constexpr std::string_view kRestoreHelpers = R"sh(manifest="$snapshot_dir/manifest"
if [ ! -d "$snapshot_dir" ] || [ ! -f "$manifest" ]; then
  echo "snapshot=missing"
  echo "legacy_upgrade_restore_failed"
  exit 1
fi
failed=0
if [ -x /etc/init.d/mihomo ]; then /etc/init.d/mihomo stop >/dev/null 2>&1; fi
has() { grep -qxF "$1" "$manifest"; }
marker() { printf '1\n' > "$snapshot_dir/$1" && chmod 0600 "$snapshot_dir/$1"; }
restore_file() {
  mode=$(cat "$1.mode" 2>/dev/null)
  case "$mode" in [0-7][0-7][0-7]|[0-7][0-7][0-7][0-7]) ;; *) mode=600 ;; esac
  case "$2" in */*) parent=${2%/*} ;; *) parent= ;; esac
  [ -n "$parent" ] || parent=/
  tmp="$parent/.vexa-restore-${2##*/}.$$"
  if mkdir -p "$parent" && cp -p "$1" "$tmp" && chmod "$mode" "$tmp" && mv -f "$tmp" "$2"; then return 0; fi
  rm -f "$tmp"
  return 1
}
restore_item() {
  if ! has "$1=present"; then echo "$1=missing_skipped"; return 0; fi
  if ! restore_file "$snapshot_dir/$1" "$2"; then echo "$1=write_failed"; failed=1; return 0; fi
  if cmp -s "$snapshot_dir/$1" "$2"; then echo "$1=ok"; else echo "$1=verify_failed"; failed=1; fi
}
)sh";

// The settings file, the local key and the encrypted profile, each where it was.
constexpr std::string_view kRestoreFiles = R"sh(restore_item config /etc/config/mihomo
restore_item local_key /etc/mihomo/.local.key
if has encrypted_config=present; then
  dest=$(cat "$snapshot_dir/config_path.value" 2>/dev/null)
  case "$dest" in
    /*) restore_item encrypted_config "$dest" ;;
    *) echo "encrypted_config=path_invalid"; failed=1 ;;
  esac
else
  echo "encrypted_config=missing_skipped"
fi
)sh";

// The state folder: put in place by renames, checked against its hashes, the
// previous one kept until the check passes.
constexpr std::string_view kRestoreState =
    R"sh(state_hashes() { (cd "$1" && find . -type f -exec sha256sum {} \; | sort); }
if has state=present; then
  new="/etc/mihomo/.vexa-state-restore.$$"
  old="/etc/mihomo/.vexa-state-previous.$$"
  rm -rf "$new" "$old"
  if ! { mkdir -p /etc/mihomo && mkdir -m 0700 "$new" && cp -pR "$snapshot_dir/state/." "$new/"; }; then
    rm -rf "$new"
    echo "state=write_failed"
    failed=1
  else
    if [ -e /etc/mihomo/state ] || [ -L /etc/mihomo/state ]; then mv /etc/mihomo/state "$old"; fi
    if [ -e /etc/mihomo/state ] || ! mv -T "$new" /etc/mihomo/state; then
      rm -rf "$new"
      if [ -e "$old" ] && [ ! -e /etc/mihomo/state ]; then mv "$old" /etc/mihomo/state; fi
      echo "state=rename_failed"
      failed=1
    elif state_hashes /etc/mihomo/state > "$snapshot_dir/state.restored.sha256" &&
        chmod 0600 "$snapshot_dir/state.restored.sha256" &&
        cmp -s "$snapshot_dir/state.restored.sha256" "$snapshot_dir/state.sha256" &&
        marker state_restored_ok; then
      rm -rf "$old"
      echo "state=ok"
    else
      rm -rf /etc/mihomo/state
      if [ -e "$old" ]; then mv "$old" /etc/mihomo/state; fi
      echo "state=verify_failed"
      failed=1
    fi
  fi
else
  echo "state=missing_skipped"
fi
)sh";

// The switches only once every item is back; the marker says the files are.
// A switch that goes on again takes a deploy's record of its switch-off with
// it, the record first; one that cannot be removed is trusted by no deploy, so
// the switch stays off beside it, and the line switch_marker_kept= says why
// (router_ops/switch_marker.h). The switches are committed alone.
constexpr std::string_view kRestoreEnding = R"sh(if [ "$failed" = 0 ] && [ "$enabled_value" = 1 ] && ! kept=$(remove_switch_marker 2>&1); then
  enabled_value=0
  echo "switch_marker_kept=$(printf '%s\n' "$kept" | head -n 1)"
fi
if [ "$failed" = 0 ]; then
  commit_mihomo "mihomo.main.enabled=$enabled_value" mihomo.main.dns_applied=0 mihomo.main.fw_applied=0 || failed=1
fi
if [ "$failed" = 0 ] && marker files_restored_ok; then
  echo "legacy_upgrade_restore_ok"
  exit 0
fi
echo "legacy_upgrade_restore_failed"
exit 1
)sh";

}  // namespace

std::string restore_script(std::string_view snapshot_dir, bool enabled) {
  // set +e: every item is tried, and a failure flag decides the ending. A
  // folder without its manifest (a snapshot lost to a reboot) must not go on
  // to rewrite the switches and report success.
  std::string script = "set +e\nset -u\nsnapshot_dir=" + shell_escape_single(snapshot_dir) +
                       "\nenabled_value='" + (enabled ? "1" : "0") + "'\nremove_switch_marker() { " +
                       remove_switch_marker_command() + "; }\n" + mihomo_commit_function();
  for (std::string_view part : {kRestoreHelpers, kRestoreFiles, kRestoreState, kRestoreEnding})
    script += part;
  return script;
}

Result<RestoredSwitch> restore_legacy_files_and_uci(const SshSession& session,
                                                    const LegacyUpgradeSnapshot& snapshot) {
  if (auto valid = packages::validate_legacy_snapshot_path(snapshot.snapshot_dir); !valid) return fail(valid.error());
  auto output = run_command_impl(session, restore_script(snapshot.snapshot_dir, snapshot.enabled), true);
  if (!output) return fail(output.error());
  if (output->status != 0) return fail("legacy_upgrade_restore_failed");
  RestoredSwitch restored{snapshot.enabled, std::nullopt};
  bool confirmed = false;
  for (std::string_view line : split_lines(output->stdout_text)) {
    confirmed = confirmed || line == kRestoreOk;
    if (line.starts_with(kRecordKept) && !restored.record_kept) {
      restored.on = false;
      restored.record_kept = "switch_marker_remove_failed: stderr=" + std::string(line.substr(kRecordKept.size()));
    }
  }
  if (!confirmed) return fail("legacy_upgrade_restore_failed");
  return restored;
}

Result<void> prepare_legacy_service_for_install(const RouterCredentials& login, const SshSession& session,
                                                Env& env, CommandTraces& traces) {
  // The record of a switch that was on goes in the same job, after the commit;
  // one that cannot be written puts the switch back on and ends the job.
  const std::string chain = mihomo_commit_function() + mihomo_committed_function() +
                            "was=$(committed_mihomo mihomo.main.enabled); " +
                            commit_switch_off() + " && " +
                            record_switch_off_or_switch_back_on("was") + " && " +
                            std::string(router::kInitScript) + " stop && sleep 5 && " +
                            std::string(router::kCtlScript) + " ensure";
  return run_service_job(login, session, packages::kLegacyPrepareJob, chain,
                         "legacy_upgrade_service_prepare_failed",
                         "legacy_upgrade_service_prepare_poll_timeout", env, traces);
}

Result<void> restore_legacy_service_state(const RouterCredentials& login, const SshSession& session,
                                          bool boot_enable, Env& env, CommandTraces& traces) {
  const std::string chain = init_action(boot_enable) + " && " + std::string(router::kInitScript) + " start";
  return run_service_job(login, session, packages::kLegacyStartJob, chain,
                         "legacy_upgrade_service_restore_failed",
                         "legacy_upgrade_service_restore_poll_timeout", env, traces);
}

std::string service_state_check_command(bool kernel_runs) {
  return kernel_pids_function() + "pidof vexa-core >/dev/null 2>&1 && [ " + (kernel_runs ? "-n" : "-z") +
         " \"$(kernel_pids)\" ]";
}

Result<SshSession> wait_for_legacy_service_state(const RouterCredentials& login, bool kernel_runs, Env& env,
                                                 CommandTraces& traces) {
  const std::string check = service_state_check_command(kernel_runs);
  for (int i = 0; i < kServiceStateChecks; ++i) {
    env.sleep_for(kServiceStatePause);
    auto session = connect_session(login.host, login.username, login.password, traces);
    if (!session) continue;
    auto output = run_command_impl(*session, check, true);
    if (output && output->status == 0) return std::move(*session);
  }
  return fail("legacy_upgrade_service_state_timeout");
}

std::string safe_state_script(bool boot_enable) {
  std::string lifecycle;
  for (std::string_view action : router::kSafeStateLifecycleActions)
    lifecycle += "  /usr/bin/vexa-core lifecycle " + std::string(action) + " >/dev/null 2>&1\n";
  // A switch it turns off leaves a deploy's record, after the commit. The
  // kernel's processes are ended by their ids: an init script of its name
  // (one starting or stopping the service) is not the kernel.
  return mihomo_commit_function() + mihomo_committed_function() + kernel_pids_function() +
         R"sh(if [ -e /etc/config/mihomo ]; then
  was=$(committed_mihomo mihomo.main.enabled)
  commit_mihomo mihomo.main.enabled=0 mihomo.main.dns_applied=0 mihomo.main.fw_applied=0 && )sh" + record_switch_off_if_on("was") + R"sh( 2>/dev/null
fi
if [ -x /etc/init.d/mihomo ]; then
  /etc/init.d/mihomo stop >/dev/null 2>&1
  )sh" + init_action(boot_enable) + R"sh( >/dev/null 2>&1
  /etc/init.d/mihomo start >/dev/null 2>&1
fi
if [ -x /usr/bin/vexa-core ]; then
)sh" + lifecycle + R"sh(fi
pids=$(kernel_pids)
if [ -n "$pids" ]; then
  kill $pids >/dev/null 2>&1
  # A signalled process takes a moment to go.
  i=0
  while [ -n "$(kernel_pids)" ] && [ $i -lt 20 ]; do sleep 0.1; i=$((i + 1)); done
fi
if [ -n "$(kernel_pids)" ]; then exit 1; fi
if [ -e /etc/config/mihomo ]; then
  for opt in enabled dns_applied fw_applied; do
    [ "$(committed_mihomo "mihomo.main.$opt")" = 0 ] || exit 1
  done
fi
exit 0
)sh";
}

Result<void> ensure_legacy_safe_state(const SshSession& session, bool boot_enable) {
  auto output = run_command_impl(session, safe_state_script(boot_enable), true);
  if (!output) return fail(output.error());
  if (output->status != 0) return fail("legacy_upgrade_safe_state_failed");
  return {};
}

}  // namespace vexa::desktop::legacy_upgrade
