#include "src/deploy/rollback.h"

#include <sys/stat.h>

#include "src/router_ops/device_detection.h"
#include "src/packages/ipk_file.h"
#include "src/packages/pkg_operations.h"
#include "src/ssh/remote_command.h"
#include "src/ssh/scp_upload.h"
#include "src/text/shell_quote.h"
#include "src/ssh/ssh_session.h"
#include "src/text/utf8.h"

namespace vexa::desktop {
namespace {

Error tar_failed(const CommandOutput& output) {
  return fail("rollback_failed: " + status_and_stderr(output, false));
}

}  // namespace

Result<StepResult> rollback_impl(const RollbackRequest& request, CommandTraces& traces) {
  auto session = connect_session(request.host, request.username, request.password, traces);
  if (!session) return fail(session.error());
  const std::string local(trim(request.backup_path));
  if (local.empty()) return fail("backup_path_empty");
  struct stat info {};
  if (::stat(local.c_str(), &info) != 0) return fail("backup_path_missing");

  auto made = run_command_impl(*session, "mkdir -p " + std::string(packages::kScratchDir), true);
  if (!made) return fail(made.error());
  const std::string archive(kRollbackArchive);
  if (auto sent = upload_file_scp(*session, local, archive, kPrivateFileMode); !sent) return fail(sent.error());
  const std::string quoted = shell_escape_single(archive);
  auto remove_archive = [&] { (void)run_command_impl(*session, "rm -f " + quoted, true); };

  // An archive tar cannot read would leave the router without the package and
  // with nothing restored: check it whole before anything is removed.
  auto listed = run_command_impl(*session, "tar -tzf " + quoted + " >/dev/null", true);
  if (!listed || listed->status != 0) {
    remove_archive();
    if (!listed) return fail(listed.error());
    return tar_failed(*listed);
  }

  std::string remove_error;
  if (auto manager = detect_pkg_manager(*session); !manager) {
    remove_error = manager.error();
  } else {
    // opkg and apk both answer 0 for a package that is not there: the removal
    // of a package the router does not have is reported as failed all the same.
    auto installed = packages::pkg_is_installed(*session, *manager, packages::kRouterPackageName);
    if (auto removed = packages::pkg_remove(*session, *manager, packages::kRouterPackageName); !removed) {
      remove_error = removed.error();
    } else if (!installed) {
      remove_error = installed.error();
    } else if (!*installed) {
      remove_error = "pkg_remove_failed: manager=" + std::string(package_manager_text(*manager)) +
                     " package_not_installed";
    }
  }

  auto unpacked = run_command_impl(*session, "tar -xzf " + quoted + " -C /", true);
  remove_archive();
  if (!unpacked) return fail(unpacked.error());
  if (unpacked->status != 0) return tar_failed(*unpacked);
  std::string message = "rollback_restored";
  if (!remove_error.empty()) {
    // The removal's own text already names it: the prefix once, not twice.
    constexpr std::string_view kRemoveFailed = "pkg_remove_failed:";
    std::string_view detail = remove_error;
    if (detail.starts_with(kRemoveFailed)) detail = trim(detail.substr(kRemoveFailed.size()));
    message += "," + std::string(kRemoveFailed) + std::string(detail);
  }
  return StepResult::success(message);
}

}  // namespace vexa::desktop
