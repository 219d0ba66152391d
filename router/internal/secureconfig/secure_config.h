// Encrypted files: "VEXACFGv1:", the sealed content in base64 on one line,
// and a newline. The key is derived from the seed next to the key reference
// (SeedPath) and the plain account token, so a file opens only on this device
// and under the account that wrote it.
//
// Reading is lenient: content without the prefix is plain text and is
// returned unchanged, so files written by other tools stay readable.
#pragma once

#include <string>
#include <string_view>

#include "router/internal/platform/result.h"

namespace vexa::router::secureconfig {

inline constexpr std::string_view kFilePrefix = "VEXACFGv1:";

// The seed file of encrypted files: ".local.key" in the key reference's folder.
std::string SeedPath(const std::string& key_ref);

platform::Result<std::string> Encrypt(std::string_view data, const std::string& key_ref, const std::string& token);
platform::Result<std::string> Decrypt(std::string_view data, const std::string& key_ref, const std::string& token);

// The file's content through Decrypt; a read error (a missing file included) as it is.
platform::Result<std::string> ReadFile(const std::string& path, const std::string& key_ref, const std::string& token);
// Encrypt, then an atomic replacement with mode 0644.
platform::Status WriteFile(const std::string& path, const std::string& key_ref, const std::string& token,
                           std::string_view data);

}  // namespace vexa::router::secureconfig
