// The router-side snapshot of a legacy upgrade: before the router package is
// upgraded across the version boundary that changed its settings format, its
// settings, local key, encrypted kernel profile and state folder are copied
// into a folder of /tmp on the router (folders 0700, files 0600; it never
// leaves the router), with a fingerprint of the eleven critical UCI options.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "src/result.h"
#include "src/ssh/ssh_session.h"

namespace vexa::desktop::legacy_upgrade {

// The critical options of mihomo.main, in fingerprint order.
inline constexpr std::string_view kCriticalUciKeys =
    "email token userid plan_id sub_url config_path mode auto_update proxy_backend redirect_host redirect_path";

struct SnapshotFacts {
  std::string snapshot_dir;
  std::map<std::string, std::string> facts;  // as the snapshot script printed them
};

// The shell script that takes the snapshot, with the installed version quoted in.
std::string snapshot_script(std::string_view installed_version);

// The facts of the script's output: "name=value" lines, trimmed; a later fact
// replaces an earlier one; lines without "=" are ignored.
std::map<std::string, std::string> parse_snapshot_facts(std::string_view output);

// Runs the snapshot script and refreshes the fingerprint. Errors:
// "legacy_upgrade_snapshot_failed" (whatever was made stays),
// "legacy_upgrade_snapshot_path_missing", "legacy_upgrade_snapshot_path_invalid",
// "{fingerprint error}:legacy_upgrade_snapshot_retained:{folder}".
Result<SnapshotFacts> create_legacy_upgrade_snapshot(const SshSession& session, std::string_view installed_version);

// The account options that writing the plan settings changes on purpose; a
// change of them after the upgrade is harmless (the router program seals them
// on its next read).
inline constexpr std::string_view kAccountUciKeys = "email token userid plan_id sub_url";

// Writes the expected values of `keys` (critical_uci_expected/) from the
// router's current ones, then critical_uci.sha256 over all eleven expected
// values. The snapshot refreshes every key; after the plan settings were
// written only kAccountUciKeys are. "legacy_upgrade_critical_uci_fingerprint_failed".
Result<void> refresh_legacy_critical_uci_fingerprint(const SshSession& session, std::string_view snapshot_dir,
                                                     std::string_view keys = kCriticalUciKeys);

// "rm -rf" of a folder that passes the snapshot path rule.
// "legacy_upgrade_snapshot_delete_failed".
Result<void> delete_legacy_upgrade_snapshot(const SshSession& session, std::string_view snapshot_dir);

}  // namespace vexa::desktop::legacy_upgrade
