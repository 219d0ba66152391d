// A semantic version text (major.minor.patch, an optional -pre-release and an
// optional +build suffix). The application context checks its version with it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "src/result.h"

namespace vexa::desktop::app {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build;
};

Result<SemanticVersion> parse_semantic_version(std::string_view text);

}  // namespace vexa::desktop::app
