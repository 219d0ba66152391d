// The deploy log: after a deploy that returned a result, its summary, its steps
// and every remote command's redacted trace are written to
// logs/deploy-<unix seconds>.log under the application data folder. The plan
// listing appends its profile line to the newest log and the support pack packs
// one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "src/local/application_handle.h"
#include "src/local/env.h"
#include "src/records.h"
#include "src/result.h"

namespace vexa::deploy {

// The application data folder with "logs" appended, created when missing.
// "app_data_dir_failed: ...", "log_dir_failed: ...".
Result<std::filesystem::path> log_dir(ApplicationHandle& app);

// The entry with the extension "log" (exactly) and the latest modification
// time; among equals, the one listed last. "log_not_found" when there is none,
// "log_read_failed: ..." when the folder or an entry cannot be read.
Result<std::filesystem::path> latest_log_file(const std::filesystem::path& folder);

// The log's text: summary, optional device line, one line per step, optional
// verify line, then each trace between command_trace_begin and command_trace_end;
// every line ends with a line feed.
std::string deploy_log_text(std::int64_t seconds, const DeployResponse& response,
                            const std::vector<std::string>& traces);

// Writes deploy-<seconds>.log into the log folder, draining the process-wide
// command-trace buffer into it, and returns its path. Errors: those of log_dir
// (the buffer is then left alone), "time_failed: ...", "log_write_failed: ...".
Result<std::filesystem::path> write_deploy_log(ApplicationHandle& app, const DeployResponse& response,
                                               Env& env = Env::system());

}  // namespace vexa::deploy
