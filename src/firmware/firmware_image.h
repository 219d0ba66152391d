// Whether the router holds the firmware image exactly as this computer has it.
// A flash or an upgrade writes whatever file lies on the router; an image cut
// short or damaged on its way would leave the board without a working system,
// so its size and SHA-256 are compared with the local file's before it is used.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/result.h"
#include "src/ssh/ssh_session.h"

namespace vexa::desktop::firmware {

struct ImageDigest {
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hex digits
  bool operator==(const ImageDigest&) const = default;
};

// Reads the local file whole. Only a regular file is read (a FIFO or a device
// would never end). Errors: "image_read_failed: {path}: {reason}".
Result<ImageDigest> local_image_digest(const std::filesystem::path& path);

// Size and SHA-256 of `remote_path` on the router (one traced command); nothing
// when the router cannot tell (no such file, a tool missing, output that does
// not read as both). Errors: transport failures of the command.
Result<std::optional<ImageDigest>> router_image_digest(const SshSession& session, const std::string& remote_path);

// Reads what the router's command printed: the size on the first line and
// sha256sum's line after it.
std::optional<ImageDigest> parse_router_digest(std::string_view output);

// Nothing when the router's copy is the local file; else the failed step's
// message: "image_mismatch: size={router} expected={local} sha256={router}
// expected={local}", "-" for what the router could not tell.
std::optional<std::string> image_mismatch(const ImageDigest& local, const std::optional<ImageDigest>& router);

}  // namespace vexa::desktop::firmware
