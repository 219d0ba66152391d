#include "src/deploy/deploy_command.h"

#include <utility>

#include "src/diagnostics/deploy_log.h"

namespace vexa::desktop {

std::filesystem::path deploy_backup_folder(ApplicationHandle& app) {
  std::filesystem::path temp;
  if (auto dir = app.temp_dir()) {
    temp = *dir;
  } else {
    std::error_code ec;
    temp = std::filesystem::temp_directory_path(ec);
  }
  return temp / kDeployBackupFolder;
}

Result<DeployResponse> deploy_command(ApplicationHandle& app, DeployRequest request, World& world) {
  auto response = deploy_impl_with_backup_dir(std::move(request), deploy_backup_folder(app), &app, world);
  if (!response) return response;
  // The page gets the response whatever became of its log.
  try {
    (void)write_deploy_log(app, *response, world.env, world.traces);
  } catch (...) {
  }
  return response;
}

}  // namespace vexa::desktop
