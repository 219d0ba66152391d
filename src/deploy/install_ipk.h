// The stand-alone install of a router package file that is already on the
// router: the signing key first when one is given, the plan from the version
// the opkg dry run reports, then the install of that plan (and, for a protected
// legacy upgrade, its verification).
#pragma once

#include <string>

#include "src/local/application_handle.h"
#include "src/local/env.h"
#include "src/local/program_files.h"
#include "src/packages/package_records.h"
#include "src/records.h"
#include "src/result.h"
#include "src/ssh/command_trace.h"

namespace vexa::desktop {

// "remote_ipk_path_empty"; a dry-run failure after a snapshot was taken becomes
// "{}:legacy_upgrade_snapshot_retained:{}"; otherwise the errors of the steps.
// A protected legacy upgrade switches the service off first (a failure there is
// recovered from the snapshot: "{}:legacy_upgrade_restore_ok" or
// "{}:legacy_upgrade_restore_failed") and ends with the legacy verification,
// whose failure message becomes the error.
Result<StepResult> install_ipk_impl(const packages::InstallIpkRequest& request, Env& env,
                                    CommandTraces& traces);

// The command: the signing key key-build.pub beside the bundled router package
// ("opkg_key_missing:bundled/key-build.pub" when it is not there, before
// anything runs on the router), then install_ipk_impl without a forced list update.
Result<StepResult> install_ipk(ApplicationHandle& app, const std::string& host, const std::string& username,
                               const std::string& password, const std::string& remote_ipk_path,
                               const ProgramFolders& folders, Env& env,
                               CommandTraces& traces);

}  // namespace vexa::desktop
