#include "src/router_ops/device_detection.h"

#include <nlohmann/json.hpp>

#include "src/router_ops/glinet_whitelist.h"
#include "src/router_ops/mihomo_commit.h"
#include "src/ssh/remote_command.h"
#include "src/router_ops/router_package.h"
#include "src/router_ops/router_queries.h"
#include "src/text/shell_quote.h"
#include "src/text/text_format.h"
#include "src/text/text_words.h"
#include "src/text/utf8.h"

namespace vexa::desktop {
namespace {

constexpr std::string_view kBannerPath = "/etc/banner";
constexpr std::string_view kUninitLuci = "/usr/bin/uninit_luci.sh";

// The words detection writes of its own, by the member that holds them.
constexpr std::string_view kModes[] = {"flash", "upgrade", "install"};
constexpr std::string_view kEmmcReason = "friendlywrt:emmctools";
constexpr std::string_view kBannerReason = "friendlywrt:banner";
constexpr std::string_view kDistributionReason = "vexa:distribution";
constexpr std::string_view kReasons[] = {kEmmcReason, kBannerReason, kDistributionReason};
constexpr std::string_view kCheckedPaths[] = {"/overlay", "/"};
constexpr std::string_view kWarnings[] = {kModelParseFailed, kModelNotWhitelisted,
                                          kUnsupportedDeviceFlagFailed, kArchParseFailed, kDiskParseFailed};

template <std::size_t N>
bool one_of(const std::string_view (&words)[N], std::string_view value) {
  for (std::string_view word : words)
    if (word == value) return true;
  return false;
}

// "ok", or warnings joined by commas.
bool is_detection_message(std::string_view message) {
  if (message == "ok") return true;
  while (true) {
    const std::size_t comma = message.find(',');
    if (!one_of(kWarnings, message.substr(0, comma))) return false;
    if (comma == std::string_view::npos) return true;
    message.remove_prefix(comma + 1);
  }
}

std::optional<std::string> string_at(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string failed_text(std::string_view code, const CommandOutput& output) {
  return std::string(code) + ": " + status_and_stderr(output, false);
}

// The firmware mode of a NanoPi R6S: flash over FriendlyWrt, upgrade of the
// product firmware, otherwise an ordinary install.
void decide_mode(DetectDeviceResponse& device, const std::optional<std::string>& distribution,
                 bool emmc_tool, bool friendlywrt_banner) {
  bool eligible = device.model && *device.model == kNanoPiR6sModel;
  if (eligible && emmc_tool) {
    device.device_mode = "flash";
    device.flash_reason = std::string(kEmmcReason);
  } else if (eligible && friendlywrt_banner) {
    device.device_mode = "flash";
    device.flash_reason = std::string(kBannerReason);
  } else if (eligible && distribution && *distribution == "VEXA") {
    device.device_mode = "upgrade";
    device.flash_reason = std::string(kDistributionReason);
  } else {
    device.device_mode = "install";
  }
  if (emmc_tool) device.flash_tool_path = std::string(router::kEmmcTool);
}

}  // namespace

BoardInfo parse_ubus_board(std::string_view text) {
  BoardInfo board;
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return board;
  board.model = string_at(j, "model");
  board.system = string_at(j, "system");
  auto release = j.find("release");
  if (release != j.end() && release->is_object()) {
    board.release_version = string_at(*release, "version");
    board.distribution = string_at(*release, "distribution");
  }
  return board;
}

void writable_device_texts(DetectDeviceResponse& device, const Redaction& redaction) {
  for (std::optional<std::string>* text : {&device.model, &device.system, &device.release_version, &device.arch})
    if (*text) **text = bounded_text(redaction.apply(**text));
}

std::optional<std::uint64_t> parse_df_available(std::string_view df_output) {
  int seen = 0;
  for (std::string_view line : split_lines(df_output)) {
    if (trim(line).empty()) continue;
    if (seen++ == 0) continue;  // the header
    auto fields = split_words(line);
    if (fields.size() < 4) return std::nullopt;
    return parse_u64_decimal(fields[3]);
  }
  return std::nullopt;
}

namespace {

// What detection noticed on the way; the record's message joins them.
using Warnings = std::vector<std::string_view>;

// The board's model, system and release; a model off the GL.iNet list marks the
// router as unsupported.
Result<BoardInfo> read_board(const SshSession& session,
                             const std::optional<std::vector<std::string>>& whitelist,
                             DetectDeviceResponse& device, Warnings& warnings) {
  auto board_output = run_command_impl(session, "ubus call system board", true);
  if (!board_output) return fail(board_output.error());
  BoardInfo board = parse_ubus_board(trim(board_output->stdout_text));
  device.model = board.model;
  device.system = board.system;
  device.release_version = board.release_version;

  if (!board.model) {
    warnings.push_back(kModelParseFailed);
  } else if (whitelist && !model_whitelisted(*board.model, *whitelist)) {
    warnings.push_back(kModelNotWhitelisted);
    if (!set_unsupported_device_flag(session)) warnings.push_back(kUnsupportedDeviceFlagFailed);
  }
  return board;
}

// The machine's architecture: a record without it is not ok.
Result<void> read_arch(const SshSession& session, DetectDeviceResponse& device, Warnings& warnings) {
  auto uname = run_command_impl(session, "uname -m", true);
  if (!uname) return fail(uname.error());
  std::string_view arch = trim(uname->stdout_text);
  if (arch.empty()) {
    warnings.push_back(kArchParseFailed);
  } else {
    device.arch = std::string(arch);
    device.ok = true;
  }
  return {};
}

// Free space on /overlay, or on / when the router has no overlay.
Result<void> read_free_space(const SshSession& session, DetectDeviceResponse& device, Warnings& warnings) {
  auto df = run_command_impl(session, "df -m /overlay", true);
  if (df && df->status == 0) {
    device.checked_path = "/overlay";
  } else {
    df = run_command_impl(session, "df -m /", true);
    if (!df) return fail(df.error());
    device.checked_path = "/";
  }
  device.free_mb = parse_df_available(df->stdout_text);
  if (!device.free_mb) warnings.push_back(kDiskParseFailed);
  return {};
}

// Whether the login banner names FriendlyWrt.
Result<bool> friendlywrt_banner(const SshSession& session) {
  auto banner = run_command_impl(session, "cat " + shell_escape_single(kBannerPath) + " 2>/dev/null", true);
  if (!banner) return fail(banner.error());
  return banner->status == 0 &&
         lower_ascii(trim(banner->stdout_text)).find("friendlywrt") != std::string::npos;
}

// "ok", or the warnings in the order they arose, joined by commas.
std::string detection_message(const Warnings& warnings) {
  if (warnings.empty()) return "ok";
  std::string message;
  for (std::size_t i = 0; i < warnings.size(); ++i) {
    if (i > 0) message += ",";
    message += warnings[i];
  }
  return message;
}

}  // namespace

Result<DetectDeviceResponse> detect_device_raw(const RouterCredentials& request,
                                               const ProgramFolders& folders, CommandTraces& traces) {
  auto session = connect_session(request.host, request.username, request.password, traces);
  if (!session) return fail(session.error());
  auto whitelist = load_glinet_whitelist(folders);

  DetectDeviceResponse device;
  Warnings warnings;
  auto board = read_board(*session, whitelist, device, warnings);
  if (!board) return fail(board.error());
  if (auto arch = read_arch(*session, device, warnings); !arch) return fail(arch.error());
  if (auto space = read_free_space(*session, device, warnings); !space) return fail(space.error());
  auto banner = friendlywrt_banner(*session);
  if (!banner) return fail(banner.error());
  auto emmc_tool = remote_path_is_executable(*session);
  if (!emmc_tool) return fail(emmc_tool.error());

  decide_mode(device, board->distribution, *emmc_tool, *banner);
  device.message = detection_message(warnings);
  return device;
}

Result<DetectDeviceResponse> detect_device_impl(const RouterCredentials& request,
                                                const ProgramFolders& folders, CommandTraces& traces) {
  auto device = detect_device_raw(request, folders, traces);
  if (device) writable_device_texts(*device, current_redaction(traces));
  return device;
}

bool is_detection_word(std::string_view key, std::string_view value) {
  if (key == "device_mode") return one_of(kModes, value);
  if (key == "flash_reason") return one_of(kReasons, value);
  if (key == "checked_path") return one_of(kCheckedPaths, value);
  if (key == "flash_tool_path") return value == router::kEmmcTool;
  if (key == "message") return is_detection_message(value);
  return false;
}

bool device_needs_detection(const std::optional<DetectDeviceResponse>& device) {
  if (!device) return true;
  auto marked = [](const std::optional<std::string>& text) {
    return text && text->find(kRedacted) != std::string::npos;
  };
  return device->message.find(kRedacted) != std::string::npos || marked(device->model) ||
         marked(device->system) || marked(device->release_version) || marked(device->arch) ||
         marked(device->checked_path) || marked(device->device_mode) || marked(device->flash_reason) ||
         marked(device->flash_tool_path);
}

Result<PackageManager> detect_pkg_manager(const SshSession& session) {
  auto opkg = run_command_impl(session, "command -v opkg", true);
  if (!opkg) return fail(opkg.error());
  if (opkg->status == 0) return PackageManager::opkg;
  auto apk = run_command_impl(session, "command -v apk", true);
  if (!apk) return fail(apk.error());
  if (apk->status == 0) return PackageManager::apk;
  return fail("pkg_manager_not_found");
}

Result<bool> has_uninit_luci(const SshSession& session) {
  auto output = run_command_impl(session, "test -r " + std::string(kUninitLuci), true);
  if (!output) return fail(output.error());
  return output->status == 0;
}

Result<void> run_uninit_luci(const SshSession& session) {
  auto output = run_command_impl(session, "/bin/sh " + std::string(kUninitLuci), true);
  if (!output) return fail(output.error());
  if (output->status != 0) return fail(failed_text("uninit_luci_failed", *output));
  return {};
}

Result<void> set_unsupported_device_flag(const SshSession& session) {
  // Committed alone: a user's unsaved change of mihomo is neither published
  // nor, where the commit fails, joined by a line of ours left staged.
  auto output = run_command_impl(
      session, mihomo_commit_function() + "commit_mihomo " + router::uci_option_path(router::option::kUnsupportedDevice) + "=1",
      true);
  if (!output) return fail(output.error());
  if (output->status != 0) return fail(failed_text(kUnsupportedDeviceFlagFailed, *output));
  return {};
}

std::optional<DeployStep> format_device_info_step(const std::optional<std::string>& model,
                                                  const std::optional<std::string>& system,
                                                  const std::optional<std::string>& release_version,
                                                  const std::optional<std::string>& arch,
                                                  std::optional<bool> glinet) {
  if (!model && !system && !release_version && !arch && !glinet) return std::nullopt;
  auto or_dash = [](const std::optional<std::string>& value) { return value ? *value : std::string("-"); };
  std::string flag = glinet ? (*glinet ? "true" : "false") : "-";
  return DeployStep{"device_info", true,
                    "model=" + or_dash(model) + " system=" + or_dash(system) + " release=" +
                        or_dash(release_version) + " arch=" + or_dash(arch) + " glinet=" + flag};
}

bool is_glinet_model(const std::optional<std::string>& model, bool also_glinet_word) {
  if (!model) return false;
  std::string lowered = lower_ascii(*model);
  if (lowered.find("gl.inet") != std::string::npos) return true;
  return also_glinet_word && lowered.find("glinet") != std::string::npos;
}

}  // namespace vexa::desktop
