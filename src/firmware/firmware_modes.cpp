#include "src/firmware/firmware_modes.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/router_ops/device_detection.h"
#include "src/firmware/firmware_image.h"
#include "src/diagnostics/progress_steps.h"
#include "src/ssh/remote_command.h"
#include "src/router_ops/router_package.h"
#include "src/router_ops/router_queries.h"
#include "src/ssh/scp_upload.h"
#include "src/text/redaction.h"
#include "src/text/shell_quote.h"
#include "src/ssh/ssh_session.h"
#include "src/text/utf8.h"

namespace vexa::desktop::firmware {
namespace {

// What tells the two modes apart up to the upload.
struct Mode {
  std::string_view device_mode;       // the device record's device_mode that fits
  std::string_view check_step;        // the mode check's step name
  std::string_view not_in_mode;       // its message when the record does not fit
  std::string_view not_matched;       // the outcome code then
  std::string_view default_reason;    // its message when the record has no flash_reason
  std::string_view invalid_filename;  // error text for an image path without a usable name
};

constexpr Mode kFlash{"flash", "flash_mode_check", "device_not_in_flash_mode", "flash_mode_not_matched",
                      "friendlywrt_detected", "invalid_flash_image_filename"};
constexpr Mode kUpgrade{"upgrade", "upgrade_mode_check", "device_not_in_upgrade_mode", "upgrade_mode_not_matched",
                        "vexa_distribution_detected", "invalid_upgrade_image_filename"};

// One flash or upgrade from its start to the uploaded image: the steps so far,
// the device record and, once uploaded, the session and the image's place.
class Run {
 public:
  Run(ApplicationHandle* handle, const Mode& mode, CommandTraces& traces)
      : handle_(handle), mode_(mode), traces_(traces) {}

  // What both modes do first: the device record, the mode check, the login and
  // the upload. A response when the run ends there, nothing when the image is
  // on the router and the mode's own steps follow.
  Result<std::optional<FlashResponse>> prepare(const FlashRequest& request, const ProgramFolders& folders,
                                               CommandTraces& traces) {
    const RouterCredentials login{request.host, request.username, request.password};
    held_back_.emplace(traces_, std::vector<std::string>{request.password});
    if (!device_needs_detection(request.device_info)) {
      device_ = *request.device_info;
    } else {
      line("Detecting device info...");
      auto detected = detect_device_raw(login, folders, traces);
      if (!detected) return fail(detected.error());
      device_ = std::move(*detected);
    }

    std::optional<bool> glinet;
    if (device_.model) glinet = is_glinet_model(device_.model);
    writable_device_texts(device_, current_redaction(traces_));
    if (auto info = format_device_info_step(device_.model, device_.system, device_.release_version, device_.arch,
                                            glinet)) {
      step(std::move(info->name), info->ok, std::move(info->message));
    }

    step("detect_device", device_.ok, device_.message);
    if (!device_.ok) return std::optional(finish(false, "detect_failed"));

    // Exactly the mode word: "Flash" is not "flash".
    if (device_.device_mode != mode_.device_mode) {
      step(std::string(mode_.check_step), false, std::string(mode_.not_in_mode));
      return std::optional(finish(false, std::string(mode_.not_matched)));
    }
    step(std::string(mode_.check_step), true, device_.flash_reason.value_or(std::string(mode_.default_reason)));

    line("Connecting to device...");
    auto session = connect_session(request.host, request.username, request.password, traces);
    if (!session) return fail(session.error());
    session_ = std::move(*session);

    std::string local_path(trim(request.local_image_path));
    if (local_path.empty()) return fail("local_image_path_empty");
    auto name = image_file_name(local_path);
    if (!name) return fail(std::string(mode_.invalid_filename));
    const std::string remote = std::string(kUploadDir) + "/" + *name;

    // The digest is taken before the upload: what the router must hold is the
    // file as it was when it was sent.
    auto digest = local_image_digest(local_path);
    if (!digest) return fail(digest.error());
    local_digest_ = std::move(*digest);

    line("Uploading firmware image to /tmp...");
    if (auto uploaded = upload_file_scp(session_, local_path, remote); !uploaded) return fail(uploaded.error());
    remote_image_path_ = remote;
    step("upload_firmware", true, "uploaded:" + remote);
    return std::optional<FlashResponse>();
  }

  // Nothing when the router's copy of the image is the local file; else the
  // failed step's message. Errors: a command that could not be run.
  Result<std::optional<std::string>> image_differs() {
    auto router = router_image_digest(session_, *remote_image_path_);
    if (!router) return fail(router.error());
    return image_mismatch(local_digest_, *router);
  }

  // Runs a traced command on the run's session.
  Result<CommandOutput> run(const std::string& command) { return run_command_impl(session_, command, true); }

  void line(std::string_view text) { log_step(handle_, text, current_redaction(traces_)); }
  void step(std::string name, bool ok, std::string message) {
    push_step(steps_, handle_, std::move(name), ok, std::move(message), current_redaction(traces_));
  }

  FlashResponse finish(bool ok, std::string message) {
    return FlashResponse{ok,
                         std::move(message),
                         std::move(steps_),
                         remote_image_path_,
                         device_.model,
                         device_.release_version};
  }

  const std::string& remote_image_path() const { return *remote_image_path_; }
  const SshSession& session() const { return session_; }

 private:
  ApplicationHandle* handle_;
  const Mode& mode_;
  CommandTraces& traces_;
  std::optional<HoldBack> held_back_;  // the login's password, for the whole run
  DetectDeviceResponse device_;
  std::vector<DeployStep> steps_;
  SshSession session_;
  ImageDigest local_digest_;
  std::optional<std::string> remote_image_path_;
};

// "<code>: status=N stderr=<text>", without " stderr=" when the trimmed text is empty.
std::string stderr_message(std::string_view code, const CommandOutput& output) {
  std::string message = std::string(code) + ": status=" + std::to_string(output.status);
  if (std::string text = router_stderr(output, true); !text.empty()) message += " stderr=" + text;
  return message;
}

}  // namespace

std::optional<std::string> image_file_name(std::string_view path) {
  std::string_view last;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view component = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (!component.empty() && component != ".") last = component;
  }
  // A NUL would cut the name short as a C string, a line break scp's line
  // that names the file to the router.
  if (last.empty() || last == ".." || !utf8_valid(last) ||
      last.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos)
    return std::nullopt;
  return std::string(last);
}

Result<FlashResponse> flash_friendlywrt(ApplicationHandle* handle, const FlashRequest& request,
                                        const ProgramFolders& folders, CommandTraces& traces) {
  Run run(handle, kFlash, traces);
  auto prepared = run.prepare(request, folders, traces);
  if (!prepared) return fail(prepared.error());
  if (*prepared) return std::move(**prepared);

  run.line("Checking FriendlyWrt flash tool...");
  auto tool = remote_path_is_executable(run.session());
  if (!tool) return fail(tool.error());
  if (!*tool) {
    run.step("flash_tool_check", false, "emmctools_missing");
    return run.finish(false, "flash_tool_missing");
  }
  run.step("flash_tool_check", true, std::string(router::kEmmcTool));

  auto differs = run.image_differs();
  if (!differs) return fail(differs.error());
  if (*differs) {
    run.step("flash_firmware", false, std::move(**differs));
    return run.finish(false, "flash_failed");
  }

  run.line("Starting emmctools flash command...");
  // No time limit: writing the eMMC takes minutes, and stopping the tool half
  // way would leave the board with neither firmware.
  auto flashed = run.run(std::string(router::kEmmcTool) + " -b -d " + std::string(kEmmcDevice) + " -a " +
                         shell_escape_single(run.remote_image_path()) + " -e -K -j " + std::string(kFlashReport) +
                         " >" + std::string(kFlashLog) + " 2>&1");
  if (!flashed) return fail(flashed.error());
  auto tail = run.run("tail -n 40 " + std::string(kFlashLog) + " 2>/dev/null || true");
  if (!tail) return fail(tail.error());

  if (flashed->status != 0) {
    std::string message = "flash_command_failed: status=" + std::to_string(flashed->status);
    if (std::string_view log = trim(tail->stdout_text); !log.empty())
      message += " log_tail=" + hide_sensitive_lines(log);
    run.step("flash_firmware", false, std::move(message));
    return run.finish(false, "flash_failed");
  }
  run.step("flash_firmware", true, "flash_command_completed");
  run.step("flash_notice", true, "power-cycle the device after 3 minutes");
  return run.finish(true, "flash_ok");
}

Result<FlashResponse> upgrade_vexa_firmware(ApplicationHandle* handle, const FlashRequest& request,
                                            const ProgramFolders& folders, CommandTraces& traces) {
  Run run(handle, kUpgrade, traces);
  auto prepared = run.prepare(request, folders, traces);
  if (!prepared) return fail(prepared.error());
  if (*prepared) return std::move(**prepared);

  run.line("Validating sysupgrade image...");
  auto differs = run.image_differs();
  if (!differs) return fail(differs.error());
  if (*differs) {
    run.step("upgrade_validate", false, std::move(**differs));
    return run.finish(false, "upgrade_validate_failed");
  }
  const std::string image = shell_escape_single(run.remote_image_path());
  auto validated = run.run("sysupgrade -T -v " + image);
  if (!validated) return fail(validated.error());
  if (validated->status != 0) {
    run.step("upgrade_validate", false, stderr_message("sysupgrade_image_invalid", *validated));
    return run.finish(false, "upgrade_validate_failed");
  }
  run.step("upgrade_validate", true, "sysupgrade_image_valid");

  run.line("Starting background sysupgrade...");
  // sysupgrade ends every process, this session's shell included: it starts a
  // second after the command has returned, with its output in a file.
  const std::string script =
      "(sleep 1; sysupgrade -v " + image + ") >" + std::string(kUpgradeLog) + " 2>&1 &";
  auto started = run.run("sh -c " + shell_escape_single(script));
  if (!started) return fail(started.error());
  if (started->status != 0) {
    run.step("upgrade_start", false, stderr_message("sysupgrade_start_failed", *started));
    return run.finish(false, "upgrade_start_failed");
  }
  run.step("upgrade_start", true, "sysupgrade_started");
  run.step("upgrade_notice", true, "device_will_reboot_and_may_switch_to_a_new_management_address");
  return run.finish(true, "upgrade_started");
}

}  // namespace vexa::desktop::firmware
