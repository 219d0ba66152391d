// Copying a local file to the router: by SCP, and when that fails (a router
// without an scp program), by "cat > path" on a plain channel.
#pragma once

#include <filesystem>
#include <string>

#include "src/result.h"
#include "src/ssh_session.h"

namespace vexa::deploy {

// Streams the file to `remote_path` (mode 0644 by SCP; whatever cat creates by
// the fallback). Neither attempt is traced. When both fail the error is
// "scp_failed:{}; fallback_failed:{}" with both errors.
Result<void> upload_file_scp(const SshSession& session, const std::filesystem::path& local_path,
                             const std::string& remote_path);

}  // namespace vexa::deploy
