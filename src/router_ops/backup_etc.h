// The /etc backup: the router's whole /etc as the gzip-compressed tar archive
// that its own tar writes, streamed into a local file. Not traced.
#pragma once

#include <filesystem>

#include "src/local/application_handle.h"
#include "src/local/env.h"
#include "src/records.h"
#include "src/result.h"
#include "src/ssh/command_trace.h"

namespace vexa::desktop {

inline constexpr const char* kBackupFolderName = "vexa-deployer-backups";

// Streams "tar -czf - -C / etc" into etc-backup-<unix seconds>.tar.gz in
// `backup_dir` (created when missing; see BackupFile for the file's rules).
// Errors: the session's, "backup_dir_failed: {}", "time_failed: {}",
// "channel_failed: {}", "exec_failed: {}", "backup_create_failed: {}",
// "backup_write_failed: {}", "read_stderr_failed: {}", "wait_close_failed: {}",
// "exit_status_failed: {}", "backup_failed: status={} stderr={}".
Result<BackupEtcResponse> backup_etc_impl(RouterCredentials request, const std::filesystem::path& backup_dir,
                                          Env& env, CommandTraces& traces);

// The command body: backs up into "vexa-deployer-backups" under the shell's
// temporary directory.
Result<BackupEtcResponse> backup_etc(ApplicationHandle* handle, RouterCredentials request, Env& env,
                                     CommandTraces& traces);

}  // namespace vexa::desktop
