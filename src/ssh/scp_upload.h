// Copying a local file to the router: by SCP, and when that fails (a router
// without an scp program), by "cat > path" on a plain channel.
#pragma once

#include <filesystem>
#include <string>

#include "src/result.h"
#include "src/ssh/ssh_session.h"

namespace vexa::desktop {

inline constexpr int kPublicFileMode = 0644;
// For files that hold secrets: readable by root only from their first byte on.
inline constexpr int kPrivateFileMode = 0600;

// Streams the file to `remote_path` with permissions `mode`: the file arrives
// under a temporary name created with that mode (the fallback's cat under
// umask 077) and is set to `mode` before it takes its name. Neither attempt is
// traced. When both fail the error is "scp_failed:{}; fallback_failed:{}" with
// both errors.
Result<void> upload_file_scp(const SshSession& session, const std::filesystem::path& local_path,
                             const std::string& remote_path, int mode = kPublicFileMode);

}  // namespace vexa::desktop
