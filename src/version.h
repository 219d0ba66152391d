// The desktop programs' version text, shown in the window and logged.
#pragma once

#include <string_view>

namespace vexa::deploy {

inline constexpr std::string_view kInstallerVersion = "2026.7.25+1";

}  // namespace vexa::deploy
