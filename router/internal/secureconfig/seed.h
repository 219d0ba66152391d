// The per-device seed: 32 random bytes stored as base64 and a newline, mode
// 0600. Keys of encrypted files and values are derived from it on every call.
//
// A missing seed is created on first need. Two processes may both find it
// missing: each writes its candidate to a private temporary file and links it
// to the seed path, which succeeds for exactly one of them; the other reads
// the winner's seed. So every process ends with the one seed on disk, and
// nothing is ever sealed under a seed that is then replaced.
#pragma once

#include <string>

#include "router/internal/platform/result.h"

namespace vexa::router::secureconfig {

// The seed bytes at `path`. `bad_key_text` is the error when the file decodes
// to something other than 32 bytes. A missing file fails with errno ENOENT.
platform::Result<std::string> LoadSeed(const std::string& path, const char* bad_key_text);

// LoadSeed, creating the seed (and its folder, 0755) when the file is missing.
platform::Result<std::string> EnsureSeed(const std::string& path, const char* bad_key_text);

}  // namespace vexa::router::secureconfig
