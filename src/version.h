// The desktop programs' version text, shown in the window and logged. Its one
// home is the project's version in CMakeLists.txt, which the build writes into
// src/build_settings.h in the desktop's form.
#pragma once

#include <string_view>

#include "src/build_settings.h"

namespace vexa::desktop {

inline constexpr std::string_view kInstallerVersion = build_settings::kVersion;

}  // namespace vexa::desktop
