#include "src/legacy_upgrade/legacy_snapshot.h"

#include "src/packages/package_records.h"
#include "src/router_ops/kernel_processes.h"
#include "src/router_ops/mihomo_commit.h"
#include "src/ssh/remote_command.h"
#include "src/text/shell_quote.h"
#include "src/text/text_words.h"
#include "src/text/utf8.h"

namespace vexa::desktop::legacy_upgrade {

namespace {

// Every fact goes to the manifest and the output; private values only to the folder.
constexpr std::string_view kSnapshotHelpers = R"sh(fact() { echo "$1=$2" >> "$dir/manifest"; echo "$1=$2"; }
private() { printf '%s\n' "$2" > "$dir/$1"; chmod 0600 "$dir/$1"; }
copy_item() {
  if [ -f "$2" ]; then
    cp -p "$2" "$dir/$1"
    chmod 0600 "$dir/$1"
    private "$1.mode" "$(stat -c '%a' "$2" 2>/dev/null || echo 600)"
    fact "$1" present
  else
    fact "$1" missing
  fi
}
)sh";

// The settings file, the local key and the encrypted profile the settings name.
constexpr std::string_view kSnapshotFiles = R"sh(copy_item config /etc/config/mihomo
copy_item local_key /etc/mihomo/.local.key
config_path=$(uci -q get mihomo.main.config_path 2>/dev/null || true)
if [ -n "$config_path" ]; then
  private config_path.value "$config_path"
  fact config_path present
  copy_item encrypted_config "$config_path"
else
  fact config_path missing
  fact encrypted_config missing
fi
)sh";

// The state folder with the hashes its restore is checked against.
constexpr std::string_view kSnapshotState = R"sh(if [ -d /etc/mihomo/state ]; then
  mkdir "$dir/state"
  chmod 0700 "$dir/state"
  cp -pR /etc/mihomo/state/. "$dir/state/"
  find "$dir/state" -type d -exec chmod 0700 {} \;
  find "$dir/state" -type f -exec chmod 0600 {} \;
  (cd "$dir/state" && find . -type f -exec sha256sum {} \; | sort) > "$dir/state.sha256"
  chmod 0600 "$dir/state.sha256"
  fact state present
  if [ -f /etc/mihomo/state/config.last ]; then fact state_config_last present; else fact state_config_last missing; fi
else
  fact state missing
  fact state_config_last missing
fi
)sh";

// The service switches and what runs now; then every item private.
constexpr std::string_view kSnapshotSwitches = R"sh(for opt in enabled dns_applied fw_applied; do
  value=$(committed_mihomo "mihomo.main.$opt" || true)
  if [ -n "$value" ]; then
    private "$opt.value" "$value"
    echo "$opt=present" >> "$dir/manifest"
    echo "$opt=$value"
  else
    fact "$opt" missing
  fi
done
if [ -x /etc/init.d/mihomo ] && /etc/init.d/mihomo enabled >/dev/null 2>&1; then init_enabled=1; else init_enabled=0; fi
if pidof vexa-core >/dev/null 2>&1; then daemon_running=1; else daemon_running=0; fi
if [ -n "$(kernel_pids)" ]; then runtime_running=1; else runtime_running=0; fi
for name in init_enabled daemon_running runtime_running; do
  eval "digit=\$$name"
  private "$name.value" "$digit"
  fact "$name" "$digit"
done
find "$dir" -type d -exec chmod 0700 {} \;
find "$dir" -type f -exec chmod 0600 {} \;
)sh";

}  // namespace

std::string snapshot_script(std::string_view installed_version) {
  std::string script = R"sh(set -eu
umask 077
dir=$(mktemp -d /tmp/vexa-mihomo-installer-upgrade-XXXXXX)
chmod 0700 "$dir"
: > "$dir/manifest"
chmod 0600 "$dir/manifest"
printf '%s\n' )sh" + shell_escape_single(installed_version) +
                       R"sh( > "$dir/installed_version"
chmod 0600 "$dir/installed_version"
echo "snapshot_dir=$dir"
)sh";
  script += mihomo_committed_function() + kernel_pids_function();
  for (std::string_view part : {kSnapshotHelpers, kSnapshotFiles, kSnapshotState, kSnapshotSwitches})
    script += part;
  return script;
}

std::map<std::string, std::string> parse_snapshot_facts(std::string_view output) {
  std::map<std::string, std::string> facts;
  for (std::string_view line : split_lines(output)) {
    line = trim(line);
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    facts[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  return facts;
}

Result<SnapshotFacts> create_legacy_upgrade_snapshot(const SshSession& session, std::string_view installed_version) {
  auto output = run_command_impl(session, snapshot_script(installed_version), true);
  if (!output) return fail(output.error());
  if (output->status != 0) return fail("legacy_upgrade_snapshot_failed");
  SnapshotFacts result{"", parse_snapshot_facts(output->stdout_text)};
  auto dir = result.facts.find("snapshot_dir");
  if (dir == result.facts.end()) return fail("legacy_upgrade_snapshot_path_missing");
  result.snapshot_dir = dir->second;
  if (auto valid = packages::validate_legacy_snapshot_path(result.snapshot_dir); !valid) return fail(valid.error());
  if (auto refreshed = refresh_legacy_critical_uci_fingerprint(session, result.snapshot_dir); !refreshed)
    return fail(refreshed.error() + ":legacy_upgrade_snapshot_retained:" + result.snapshot_dir);
  return result;
}

Result<void> refresh_legacy_critical_uci_fingerprint(const SshSession& session, std::string_view snapshot_dir,
                                                     std::string_view keys) {
  if (auto valid = packages::validate_legacy_snapshot_path(snapshot_dir); !valid) return fail(valid.error());
  // The fingerprint is taken over the expected values, not the live ones: a
  // refresh of some keys must not bless a change of the others.
  const std::string script = "set -eu\nsnapshot_dir=" + shell_escape_single(snapshot_dir) + R"sh(
expected="$snapshot_dir/critical_uci_expected"
mkdir -p "$expected"
chmod 0700 "$expected"
for key in )sh" + std::string(keys) + R"sh(; do
  rm -f "$expected/$key.value" "$expected/$key.present"
  if value=$(uci -q get "mihomo.main.$key"); then
    printf '%s' "$value" > "$expected/$key.value.$$"
    chmod 0600 "$expected/$key.value.$$"
    mv -f "$expected/$key.value.$$" "$expected/$key.value"
    printf '1\n' > "$expected/$key.present"
    chmod 0600 "$expected/$key.present"
  fi
done
for key in )sh" + std::string(kCriticalUciKeys) + R"sh(; do
  if [ -f "$expected/$key.present" ]; then
    printf '%s\0present\0' "$key"
    cat "$expected/$key.value"
    printf '\0'
  else
    printf '%s\0missing\0' "$key"
  fi
done | sha256sum | cut -d' ' -f1 > "$snapshot_dir/.critical_uci.sha256.$$"
chmod 0600 "$snapshot_dir/.critical_uci.sha256.$$"
mv -f "$snapshot_dir/.critical_uci.sha256.$$" "$snapshot_dir/critical_uci.sha256"
)sh";
  auto output = run_command_impl(session, script, true);
  if (!output) return fail(output.error());
  if (output->status != 0) return fail("legacy_upgrade_critical_uci_fingerprint_failed");
  return {};
}

Result<void> delete_legacy_upgrade_snapshot(const SshSession& session, std::string_view snapshot_dir) {
  if (auto valid = packages::validate_legacy_snapshot_path(snapshot_dir); !valid) return fail(valid.error());
  auto output = run_command_impl(session, "rm -rf " + shell_escape_single(snapshot_dir), true);
  if (!output) return fail(output.error());
  if (output->status != 0) return fail("legacy_upgrade_snapshot_delete_failed");
  return {};
}

}  // namespace vexa::desktop::legacy_upgrade
