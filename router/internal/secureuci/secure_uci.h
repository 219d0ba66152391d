// Encrypted UCI values: "VEXAUCIv1:" and the sealed value in base64. Six
// options of mihomo.main are sensitive. `token` (the account token itself) is
// sealed under the bootstrap key, which needs no token; the others under a key
// of their own derived from the option name and the plain token.
//
// Reading is lenient: a value without the prefix is plain text and returned
// unchanged, so options written in plain text by the desktop program stay
// readable until the settings store seals them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "router/internal/platform/result.h"

namespace vexa::router::secureuci {

inline constexpr std::string_view kValuePrefix = "VEXAUCIv1:";

std::vector<std::string> SensitiveKeys();
bool IsSensitiveKey(std::string_view option);
bool IsEncryptedValue(std::string_view value);

// VEXA_UCI_SEED_PATH trimmed, or /etc/mihomo/.local.key when that is blank.
std::string SeedFilePath();

platform::Result<std::string> EncryptValue(const std::string& option, const std::string& value,
                                           const std::string& token);
platform::Result<std::string> DecryptValue(const std::string& option, const std::string& stored,
                                           const std::string& token);

}  // namespace vexa::router::secureuci
