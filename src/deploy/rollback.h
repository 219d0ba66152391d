// Rollback: puts a local /etc archive made by the /etc backup back onto the
// router after removing the router package. The archive holds /etc/shadow and
// the router program's settings key, so on the router it is readable by root
// only and removed once unpacked; an archive that tar cannot read is refused
// before the package is touched.
#pragma once

#include <string>

#include "src/records.h"
#include "src/result.h"
#include "src/ssh/command_trace.h"

namespace vexa::desktop {

struct RollbackRequest {
  std::string host;
  std::string username;
  std::string password;
  std::string backup_path;  // local archive; trimmed before use
};

// The archive's place on the router.
inline constexpr std::string_view kRollbackArchive = "/tmp/vexa-deployer/etc-backup.tar.gz";

// "backup_path_empty", "backup_path_missing", the login's and upload's errors,
// "rollback_failed: status={} stderr={}" (the archive cannot be read, or its
// unpacking failed). Success: "rollback_restored", with
// ",pkg_remove_failed:{}" when the package could not be removed, also when the
// router did not have it (",pkg_remove_failed:manager={} package_not_installed"):
// the removal's error after that prefix, without its own.
Result<StepResult> rollback_impl(const RollbackRequest& request, CommandTraces& traces);

}  // namespace vexa::desktop
