// The base packages a deploy needs on the router: LuCI (set up first through
// GL.iNet's own script where the firmware has it) and the kernel modules of
// the dependency mode.
#pragma once

#include "src/packages/payload_files.h"
#include "src/router_ops/package_manager.h"
#include "src/records.h"
#include "src/result.h"
#include "src/ssh/ssh_session.h"

namespace vexa::desktop::packages {

// Installs what is missing after one list update: "packages_installed: a,b"
// with " (skip_luci)" or " (init_luci)"; nothing missing: "packages_ok",
// "packages_ok:skip_luci" or "packages_ok:init_luci" without any update.
// Errors: "init_luci_failed: status={} stderr={}", and those of the package
// operations.
Result<StepResult> ensure_base_packages(const SshSession& session, PackageManager manager, bool skip_luci_setup,
                                        DependencyMode mode);

}  // namespace vexa::desktop::packages
