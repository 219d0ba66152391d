// The router service put back after an ordinary deploy that switched it off
// for the install (or found it switched off by an earlier deploy, see
// router_ops/switch_marker.h) and ended before its start: the package now
// installed runs again as the deploy's start would have started it (the
// switch on again with switch_on_removing_record, so only while a record of
// the switch-off stands, when there was one), when it is the one that
// was there before, untouched (its version and every file as they were), or
// the new one, completely installed. A package the manager does not call
// installed, or one whose files an install replaced half way, stays stopped:
// it is never started half installed. Nor is anything started while a package
// manager still works on the router (an install job the polls gave up on).
//
// The restore runs whole, on a fresh login each time, and again after
// kRestorePause while the router is away (rebooting, its SSH server
// restarting, the connection cut in the middle), up to kRestoreAttempts times;
// what the router answers ends it at once (a refused password, a switch that
// cannot be committed, a service that does not come up).
//
// Its result is the step "service_restore": "service_restarted:
// old_package_unchanged", "service_restarted:new_package_installed" (each
// followed by ":" kSwitchSetByUser when the user's own switch or logout took
// the record meanwhile: the switch stays as they left it),
// "service_left_stopped:package_state_unknown",
// "service_left_stopped:install_job_pending", "service_restore_failed: {}".
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "src/local/env.h"
#include "src/packages/package_files.h"
#include "src/packages/package_version.h"
#include "src/records.h"
#include "src/result.h"
#include "src/router_ops/package_manager.h"
#include "src/router_ops/switch_marker.h"
#include "src/ssh/command_trace.h"
#include "src/ssh/ssh_session.h"

namespace vexa::desktop {

inline constexpr int kRestoreAttempts = 45;
inline constexpr std::chrono::seconds kRestorePause{2};

// Said of a switch that a deploy leaves as its user set it while it ran.
inline constexpr std::string_view kSwitchSetByUser = "switch_set_by_user_during_deploy";

struct ServiceRestore {
  RouterCredentials login;
  PackageManager manager = PackageManager::opkg;
  std::optional<packages::OpenWrtPackageVersion> before;  // installed before the run
  packages::OpenWrtPackageVersion target;
  bool install_attempted = false;
  bool install_done = false;  // the install reported success
  bool install_job =
      false;               // the install ran as the opkg job main-install, whose exit code file tells its end
  std::optional<SwitchOnWhen> switch_on;               // the switch goes on again: a deploy switched it off
  std::optional<packages::PackageFiles> files_before;  // taken just before the install
};

struct RestoreResult {
  StepResult step;
  // The switch stayed off beside a record that could not be removed
  // (switch_on_removing_record): the record's failure.
  std::optional<std::string> marker_failed;
};

RestoreResult restore_service_state(const ServiceRestore& restore, Env& env, CommandTraces& traces);

// "/etc/init.d/mihomo enable", then "start". Errors: transport failures,
// "service_enable_failed: {stderr}", "service_start_failed: {stderr}".
Result<void> enable_and_start_service(const SshSession& session);

}  // namespace vexa::desktop
