// The fixed identity of vexa-deployer and the description of its one window.
// Every value is set at build time; the application context carries them.
#pragma once

#include <string_view>

#include "src/version.h"

namespace vexa::desktop::app {

inline constexpr std::string_view kProductName = "VEXA Firmware Installer";
inline constexpr std::string_view kVersion = kInstallerVersion;
inline constexpr std::string_view kIdentifier = "com.vexa.deployer";
inline constexpr std::string_view kAuthors = "VEXA";
inline constexpr std::string_view kDescription = "VEXA deployment assistant";
inline constexpr std::string_view kPackageName = "vexa-deployer";

struct WindowSpec {
  std::string_view label = "main";
  std::string_view page = "index.html";
  std::string_view title = kProductName;
  double width = 350;
  double height = 600;
  bool resizable = true;
  bool fullscreen = false;
  bool focused = true;
  bool visible = true;
};

}  // namespace vexa::desktop::app
