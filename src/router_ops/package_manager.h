// PackageManager: the router's package manager, found by detect_pkg_manager
// (src/router_ops/device_detection.h) and handed to every package operation.
#pragma once

#include <string_view>

namespace vexa::desktop {

enum class PackageManager { opkg, apk };

// "opkg" or "apk", as messages name it.
constexpr std::string_view package_manager_text(PackageManager manager) {
  return manager == PackageManager::opkg ? "opkg" : "apk";
}

}  // namespace vexa::desktop
