// The router payload shipped with the desktop program (the `bundled` folder:
// the router package, its signing key, the two compatibility packages, the
// NanoPi R6S firmware image) and the optional settings file
// config/app-config.json with the package dependency mode. Lookups only test
// whether a path exists.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/local/application_handle.h"
#include "src/local/program_files.h"
#include "src/result.h"

namespace vexa::desktop::packages {

inline constexpr std::string_view kBundledIpkName = "luci-app-mihomo.ipk";
inline constexpr std::string_view kBundledKeyName = "key-build.pub";
inline constexpr std::string_view kLuaRuntimeDummyFile = "luci-lua-runtime-dummy_0.0-r1_all.ipk";
inline constexpr std::string_view kTproxyDummyFile = "mihomo-fw3-tproxy-compat-dummy_0.0-r1_all.ipk";
inline constexpr std::string_view kFlashImageName =
    "vexa-rockchip-armv8-friendlyarm_nanopi-r6s-squashfs-sysupgrade.img.gz";

// The kernel modules a deploy brings along: those of the tproxy backend, or
// the TUN device.
enum class DependencyMode { tproxy, tun };

// The first existing path of `file_name` among the resource directory's
// bundled/, _up_/bundled/, _up_/ and itself, then the working directory's
// ../bundled/ and bundled/ (`folders.working_dir`). Errors: "resource_dir_failed: {}",
// "cwd_failed: {}" (no working directory known), or `not_found`.
Result<std::string> find_payload_file(ApplicationHandle* handle, std::string_view file_name,
                                      std::string_view not_found, const ProgramFolders& folders);

// The router package; "bundled_ipk_not_found" when there is none.
Result<std::string> resolve_bundled_ipk_path(ApplicationHandle* handle, const ProgramFolders& folders);
Result<std::string> get_bundled_ipk_path(ApplicationHandle* handle, const ProgramFolders& folders);

// The firmware image; "bundled_flash_image_not_found" when there is none.
Result<std::string> get_bundled_flash_image_path(ApplicationHandle* handle, const ProgramFolders& folders);

// The file a run reads for `page_path`, the path of the router package or of
// the firmware image that the page got from the lookups above and sends back
// to a run. Every reply leaves the program redacted with the values that the
// running operations hold back, so where one of them is a word of the path (a
// router password "mihomo" in luci-app-mihomo.ipk, "upgrade" in the image's
// "sysupgrade") the page's copy shows the redaction's mark and names no file:
// the program then looks its bundled file up again itself, with the lookup's
// errors. Any other path is the caller's own choice and stays as it is.
Result<std::string> ipk_path_from_page(std::string page_path, ApplicationHandle* handle,
                                       const ProgramFolders& folders);
Result<std::string> flash_image_path_from_page(std::string page_path, ApplicationHandle* handle,
                                               const ProgramFolders& folders);

// `file_name` in the folder of the main package file, when it exists there.
std::optional<std::filesystem::path> resolve_companion_file_from_main(const std::filesystem::path& main_package,
                                                                      std::string_view file_name);

// Reads config/app-config.json: a JSON object whose optional
// `package_dependency_mode` is a string or null (other keys ignored, none
// twice), or an array of that one value. Nothing when the text is not such a
// record; an absent value is an empty text.
std::optional<std::string> parse_app_config_mode(std::string_view text);

// The candidates, in order: under the executable's folder
// ../Resources/config/, ../Resources/_up_/config/, config/, _up_/config/; then
// the working directory's ../config/ and config/.
std::vector<std::filesystem::path> app_config_candidates(const ProgramFolders& folders);

// True for the tproxy mode, false for TUN: the first settings file that reads
// as a record decides; its value, trimmed and lowered, must be "tproxy". Never
// fails: no usable file means TUN.
bool load_package_dependency_mode(const ProgramFolders& folders);

inline DependencyMode dependency_mode(bool tproxy) { return tproxy ? DependencyMode::tproxy : DependencyMode::tun; }

}  // namespace vexa::desktop::packages
