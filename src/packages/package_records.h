// The records that the package operation plan, the legacy-upgrade protection,
// the stand-alone install and the deployment pass between them: the kind of
// package operation, the plan of one install, the request of an install of a
// package already on the router, and the kept router snapshot of a protected
// legacy upgrade. Plain values.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "src/packages/package_version.h"
#include "src/router_ops/package_manager.h"
#include "src/result.h"

namespace vexa::desktop::packages {

enum class PackageOperationMode { install, upgrade, reinstall, downgrade };

// "install", "upgrade", "reinstall" or "downgrade".
std::string_view mode_text(PackageOperationMode mode);

// The opkg command of the mode for the package file at `remote_path` (trimmed,
// quoted): "opkg install {}", "opkg --force-reinstall install {}",
// "opkg --force-downgrade install {}".
std::string opkg_install_command(PackageOperationMode mode, std::string_view remote_path);

// install without an installed version; on apk reinstall whenever one is
// installed; on opkg upgrade, reinstall or downgrade by the version order.
PackageOperationMode package_operation_mode(PackageManager manager,
                                            const std::optional<OpenWrtPackageVersion>& installed,
                                            const OpenWrtPackageVersion& target);

// The router package versions whose upgrade needs the legacy protection: from
// before 2026.7.22.5-r1 to 2026.7.22.6-r1 or later (opkg only; the caller
// checks the manager).
bool legacy_protection_applies(const std::optional<OpenWrtPackageVersion>& installed,
                               const OpenWrtPackageVersion& target);

// On, off or unset: a UCI switch the router program sets to "1" or "0".
enum class AppliedFlag { on, off, unset };

struct LegacyUpgradeSnapshot {
  std::string snapshot_dir;  // passes validate_legacy_snapshot_path
  OpenWrtPackageVersion installed;
  OpenWrtPackageVersion target;
  bool config = false;             // /etc/config/mihomo was there
  bool local_key = false;          // /etc/mihomo/.local.key was there
  bool encrypted_config = false;   // the file of mihomo.main.config_path was there
  bool state = false;              // /etc/mihomo/state was there
  bool state_config_last = false;  // /etc/mihomo/state/config.last was there
  bool enabled = false;            // mihomo.main.enabled was "1"
  bool init_enabled = false;       // the init script was enabled at boot
  bool daemon_running = false;     // a vexa-core process ran
  bool runtime_running = false;    // a mihomo process ran
  AppliedFlag dns_applied = AppliedFlag::unset;
  AppliedFlag fw_applied = AppliedFlag::unset;
};

// The snapshot from the facts the router's snapshot script printed (name to
// value); a missing fact counts as false or unset.
LegacyUpgradeSnapshot snapshot_from_facts(std::string snapshot_dir, OpenWrtPackageVersion installed,
                                          OpenWrtPackageVersion target,
                                          const std::map<std::string, std::string>& facts);

struct PackageOperationPlan {
  OpenWrtPackageVersion target;
  std::optional<OpenWrtPackageVersion> installed;  // absent: not installed
  std::optional<LegacyUpgradeSnapshot> legacy;     // present only for a protected legacy upgrade
  PackageOperationMode mode = PackageOperationMode::install;
};

// An install of a package file that is already on the router.
struct InstallIpkRequest {
  std::string host;
  std::string username;
  std::string password;
  std::string remote_ipk_path;                  // trimmed before use
  std::optional<std::string> trusted_key_path;  // local public key to install first
  bool force_index_update = false;              // update the lists even when installed
};

// The folders that snapshots live in: "/tmp/vexa-mihomo-installer-upgrade-"
// and at least six more bytes (mktemp's), no line break, and no ".."
// component, since the folder is later removed with rm -rf.
// "legacy_upgrade_snapshot_path_invalid".
Result<void> validate_legacy_snapshot_path(std::string_view path);

inline constexpr std::string_view kLegacySnapshotPrefix = "/tmp/vexa-mihomo-installer-upgrade-";

}  // namespace vexa::desktop::packages
