// The two firmware modes of the FriendlyElec NanoPi R6S. A board that runs
// FriendlyWrt gets the product firmware written to its eMMC with the vendor's
// tool (flash); a board that already runs the product firmware installs a newer
// image with sysupgrade (upgrade). Both upload the bundled image to /tmp, report
// every step live as a deploy_log line and collect them in the result; neither
// writes a deploy log file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "src/local/application_handle.h"
#include "src/local/program_files.h"
#include "src/records.h"
#include "src/result.h"
#include "src/ssh/command_trace.h"

namespace vexa::desktop::firmware {

// Router paths of the two modes.
inline constexpr std::string_view kUploadDir = "/tmp";
inline constexpr std::string_view kEmmcDevice = "/dev/mmcblk2";
inline constexpr std::string_view kFlashReport = "/tmp/sd_update.json";
inline constexpr std::string_view kFlashLog = "/tmp/sd_update.log";
inline constexpr std::string_view kUpgradeLog = "/tmp/vexa-sysupgrade.log";

struct FlashRequest {
  std::string host;  // "host" or "host:port"
  std::string username;
  std::string password;
  std::string local_image_path;
  std::optional<DetectDeviceResponse> device_info;  // none: detected here
};

// The image's file name: the last component of `path` ("/" separated; empty and
// "." components do not count, so "dir/good.bin/" names good.bin). Nothing when
// there is none, when it is "..", when it is not UTF-8, or when it holds a NUL
// or a line break (it goes into scp's file line and into commands).
std::optional<std::string> image_file_name(std::string_view path);

// Outcome codes (FlashResponse::message): "detect_failed",
// "flash_mode_not_matched", "flash_tool_missing", "flash_failed", "flash_ok".
// The image on the router must match the local file in size and SHA-256, else
// the flash step fails ("flash_failed") and the tool never runs.
// Errors: detection's, the login's, "local_image_path_empty",
// "invalid_flash_image_filename", "image_read_failed: ...", the upload's, and
// any command that could not be run.
Result<FlashResponse> flash_friendlywrt(ApplicationHandle* handle, const FlashRequest& request,
                                        const ProgramFolders& folders, CommandTraces& traces);

// Outcome codes: "detect_failed", "upgrade_mode_not_matched",
// "upgrade_validate_failed" (also for an image that differs from the local
// file: then sysupgrade is not even asked), "upgrade_start_failed",
// "upgrade_started". Errors as for the flash, with
// "invalid_upgrade_image_filename".
Result<FlashResponse> upgrade_vexa_firmware(ApplicationHandle* handle, const FlashRequest& request,
                                            const ProgramFolders& folders, CommandTraces& traces);

}  // namespace vexa::desktop::firmware
