// The deploy log: after a deploy that returned a result, its summary, its steps
// and every remote command's redacted trace are written to
// logs/deploy-<unix seconds>.log under the application data folder. The plan
// listing appends its profile line to the newest log and the support pack packs
// one.
#pragma once

#include <filesystem>

#include "src/application_handle.h"
#include "src/result.h"

namespace vexa::deploy {

// The application data folder with "logs" appended, created when missing.
// "app_data_dir_failed: ...", "log_dir_failed: ...".
Result<std::filesystem::path> log_dir(ApplicationHandle& app);

// The entry with the extension "log" (exactly) and the latest modification
// time; among equals, the one listed last. "log_not_found" when there is none,
// "log_read_failed: ..." when the folder or an entry cannot be read.
Result<std::filesystem::path> latest_log_file(const std::filesystem::path& folder);

}  // namespace vexa::deploy
