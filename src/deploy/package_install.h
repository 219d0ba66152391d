// What installing the router package will be on a given router, and carrying
// it out: the installed version against the target settles the mode (install,
// upgrade, reinstall, downgrade); on opkg an installed package is snapshotted
// first and the snapshot kept only for a protected legacy upgrade. The opkg
// install runs as the detached router job main-install; apk installs in one
// command. Every remote command is traced.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "src/legacy_upgrade/legacy_snapshot.h"
#include "src/local/env.h"
#include "src/packages/package_records.h"
#include "src/records.h"
#include "src/result.h"
#include "src/router_ops/package_manager.h"
#include "src/router_ops/switch_marker.h"
#include "src/ssh/command_trace.h"
#include "src/ssh/ssh_session.h"

namespace vexa::desktop {

using packages::InstallIpkRequest;
using packages::OpenWrtPackageVersion;
using packages::PackageOperationPlan;

// The installed luci-app-mihomo version; none when not installed.
// "installed_package_version_query_failed", "installed_package_version_not_found"
// (apk), "package_version_not_found" (opkg).
Result<std::optional<OpenWrtPackageVersion>> installed_mihomo_version(const SshSession& session,
                                                                      PackageManager manager);

// The version in "opkg status" output: the paragraph whose package field is
// exactly luci-app-mihomo (field names in any case).
Result<OpenWrtPackageVersion> opkg_status_version(std::string_view output);

// The version in "apk info -v luci-app-mihomo" output: its first line, trimmed,
// is the package's name, a hyphen and the version. Errors:
// "installed_package_version_not_found", or the version's own parse error.
Result<OpenWrtPackageVersion> apk_info_version(std::string_view output);

Result<PackageOperationPlan> prepare_package_operation_with_target(const SshSession& session, PackageManager manager,
                                                                   const OpenWrtPackageVersion& target);

// The mode, and the fresh snapshot kept (its target version written in) only
// for a protected legacy upgrade; deleted otherwise.
// "legacy_upgrade_snapshot_target_write_failed:legacy_upgrade_snapshot_retained:{}".
Result<PackageOperationPlan> finalize_package_operation(const SshSession& session,
                                                        const std::optional<OpenWrtPackageVersion>& installed,
                                                        const OpenWrtPackageVersion& target,
                                                        const std::optional<legacy_upgrade::SnapshotFacts>& snapshot);

// The opkg dry run of the package file. "package_preflight_skipped:non_opkg",
// "package_preflight_ok", "package_preflight_ok:version_not_reported"; errors
// "target_package_preflight_failed:status={}",
// "target_package_preflight_version_mismatch:expected={}:actual={}".
Result<std::string> preflight_target_package(const SshSession& session, PackageManager manager,
                                             std::string_view remote_path, const OpenWrtPackageVersion& expected);

// "installed:mode={}" with ":pkg_update_skipped:{}", ":legacy_upgrade_restore_ok"
// (a kept legacy snapshot put back after the install),
// ":switch_left_off_beside_record" (that restore kept the switch off beside a
// deploy's record it could not remove, as an ordinary deploy does; why, in
// `record_kept` when given) and ":postinst_contention_recovered" as they
// apply. Errors:
// "main_package_install_poll_timeout", "main_package_install_exit_failed", and
// those of the login, the manager detection and the list update; with a kept
// snapshot a failed install is recovered from it
// ("legacy_upgrade_install_failed:legacy_upgrade_restore_ok" or "..._failed")
// and a failed restore after it is
// "legacy_upgrade_restore_failed:legacy_upgrade_snapshot_retained:{folder}".
Result<StepResult> install_prepared_package_operation(const InstallIpkRequest& request,
                                                      const PackageOperationPlan& plan, Env& env,
                                                      CommandTraces& traces,
                                                      std::optional<std::string>* record_kept = nullptr);

// The UCI switch mihomo.main.enabled as committed (what anyone staged over it
// aside), and the service steps around an install.
Result<bool> mihomo_uci_enabled(const SshSession& session);
// Switch off with the record of a switch that was on (switch_off_recording:
// both or neither), stop, then 5 s for the service's processes to go.
// `switched` says what the switch-off did once it answered, also when the stop
// fails after it or when it left the switch off without its record (the
// error, record_failed); it stays empty when the switch-off failed otherwise,
// the switch as it was.
Result<void> prepare_mihomo_service_for_package_ops(const SshSession& session, Env& env,
                                                    std::optional<SwitchedOff>& switched);
Result<void> cleanup_mihomo_service_state(const SshSession& session);

inline constexpr std::chrono::seconds kServiceStopPause{5};

}  // namespace vexa::desktop
