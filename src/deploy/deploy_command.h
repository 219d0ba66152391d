// The body of the desktop program's deploy command: it runs the deployment
// sequence and, when the sequence answers a response (successful or not),
// writes the deploy log before answering it. While the run goes, a running
// log holds its steps so far (RunningDeployLog), so that a program killed
// mid-run leaves them; the whole log replaces it at the end. A log that cannot
// be written, or whose writing throws, changes nothing in the answer (the
// running log then stays). An error text of the sequence is the command's
// error, and no log is left then.
#pragma once

#include <filesystem>

#include "src/local/application_handle.h"
#include "src/deploy/deploy_sequence.h"
#include "src/records.h"
#include "src/result.h"

namespace vexa::desktop {

inline constexpr std::string_view kDeployBackupFolder = "vexa-deployer-backups";

// The system temporary folder (as the handle names it) joined with
// kDeployBackupFolder; neither created nor looked at.
std::filesystem::path deploy_backup_folder(ApplicationHandle& app);

// Runs on the caller's thread (the blocking pool) until the deploy is over.
Result<DeployResponse> deploy_command(ApplicationHandle& app, DeployRequest request, World& world);

}  // namespace vexa::desktop
