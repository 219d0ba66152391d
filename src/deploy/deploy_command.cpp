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
  // The page gets the response whatever became of its log.
  std::optional<RunningDeployLog> running;
  try {
    running = RunningDeployLog::start(app, world.env);
  } catch (...) {
  }
  StepSink on_step;
  if (running) on_step = [&running](const DeployStep& step) { running->append(step); };
  auto response = deploy_impl_with_backup_dir(std::move(request), deploy_backup_folder(app), &app, world, on_step);
  bool written = false;
  if (response) {
    try {
      written = write_deploy_log(app, *response, world.env, world.traces).ok();
    } catch (...) {
    }
  }
  // The whole log replaces the running one; an error text leaves no log.
  if (running && (written || !response)) running->remove();
  return response;
}

}  // namespace vexa::desktop
