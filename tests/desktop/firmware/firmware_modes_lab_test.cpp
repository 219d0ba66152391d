// Flash and upgrade of the NanoPi R6S firmware against lab routers: the lab's
// eMMC tool and sysupgrade check the images they get, and reboot the router
// into the firmware they wrote.
#include "src/firmware/firmware_modes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/app/command_surface.h"
#include "src/deploy/world.h"
#include "src/router_ops/device_detection.h"
#include "src/local/env.h"
#include "src/packages/payload_files.h"
#include "src/ssh/command_trace.h"
#include "tests/desktop/fake_env.h"
#include "tests/desktop/recording_handle.h"
#include "tests/desktop/temp_dir.h"
#include "tests/lab/firmware_image.h"
#include "tests/lab/lab_router.h"

namespace vexa::desktop::firmware {
namespace {

using lab::Router;

class FirmwareLab : public lab::LabTest {};

std::vector<std::string> step_names(const FlashResponse& r) {
  std::vector<std::string> names;
  for (const DeployStep& s : r.steps) names.push_back(s.name);
  return names;
}

FlashRequest request_for(const Router& r, const std::string& image, std::optional<DetectDeviceResponse> device = {}) {
  return {r.address(), "root", r.password(), image, std::move(device)};
}

DetectDeviceResponse detected(const Router& r, CommandTraces& traces) {
  return detect_device_impl({r.address(), "root", r.password()}, ProgramFolders::from_process(), traces)
      .value();
}

// The real eMMC tool of FriendlyWrt, which detection then finds.
void install_emmc_tool(const Router& r, const std::string& hook = "") {
  ASSERT_EQ(r.exec("cp /usr/libexec/lab/emmctools-cli /usr/bin/emmctools-cli").status, 0);
  if (hook.empty()) {
    r.exec("rm -f /usr/share/lab/hooks/emmctools-cli");
  } else {
    r.write_file("/usr/share/lab/hooks/emmctools-cli", "#!/bin/sh\n" + hook + "\n", 0755);
  }
}

// The router's scp receives a file whole and then loses the second half of it
// to zeros: the size the upload checks is right, the bytes are not.
void cut_uploads_in_half(const Router& r) {
  ASSERT_EQ(r.exec("mv /usr/bin/scp /usr/bin/scp.real").status, 0);
  r.write_file("/usr/bin/scp",
               "#!/bin/sh\n/usr/bin/scp.real \"$@\"; rc=$?\nfor last; do :; done\n"
               "s=$(stat -c %s \"$last\") && truncate -s $((s / 2)) \"$last\" && truncate -s \"$s\" \"$last\"\n"
               "exit $rc\n",
               0755);
}

TEST_F(FirmwareLab, FlashWritesTheEmmcAndTheBoardBootsTheProductFirmware) {
  CommandTraces traces;
  Router r = Router::start({.flavour = "nanopi-r6s-friendlywrt"});
  // The tool takes two seconds; the operation waits for it whatever it takes.
  install_emmc_tool(r, "sleep 2");
  r.write_file("/etc/config/friendlywrt-only", "x\n");
  test::TempDir dir;
  const std::string image = (dir.path() / "vexa image's v2.img.gz").string();
  lab::write_firmware_image(image, "nanopi-r6s-vexa");

  testing::RecordingHandle handle;
  const auto started = Env::system().monotonic_now();
  auto flash = std::async(std::launch::async, [&] {
    return flash_friendlywrt(&handle, request_for(r, image), ProgramFolders::from_process(), traces);
  });
  if (flash.wait_for(std::chrono::minutes(3)) != std::future_status::ready) {
    ADD_FAILURE() << "the flash did not return within 3 minutes of a tool that takes 2 s";
    r.stop();  // ends the session, so the flash returns
  }
  auto result = flash.get();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_GE(Env::system().monotonic_now() - started, std::chrono::seconds(2));

  EXPECT_TRUE(result->ok);
  EXPECT_EQ(result->message, "flash_ok");
  EXPECT_EQ(step_names(*result), (std::vector<std::string>{"device_info", "detect_device", "flash_mode_check",
                                                           "upload_firmware", "flash_tool_check", "flash_firmware",
                                                           "flash_notice"}));
  EXPECT_EQ(result->steps[0].message,
            "model=FriendlyElec NanoPi R6S system=ARMv8 Processor rev 0 release=23.05.4 arch=aarch64 glinet=false");
  EXPECT_EQ(result->steps[2].message, "friendlywrt:emmctools");
  EXPECT_EQ(result->steps[3].message, "uploaded:/tmp/vexa image's v2.img.gz");
  EXPECT_EQ(result->steps[4].message, "/usr/bin/emmctools-cli");
  EXPECT_EQ(result->steps[5].message, "flash_command_completed");
  EXPECT_EQ(result->steps[6].message, "power-cycle the device after 3 minutes");
  EXPECT_EQ(result->remote_image_path, "/tmp/vexa image's v2.img.gz");
  EXPECT_EQ(result->device_model, "FriendlyElec NanoPi R6S");
  EXPECT_EQ(result->device_release_version, "23.05.4");

  // The name with its blank and quote reached the tool as one argument.
  EXPECT_EQ(r.read_file("/tmp/lab-emmctools.log"),
            "args: [-b] [-d] [/dev/mmcblk2] [-a] [/tmp/vexa image's v2.img.gz] [-e] [-K] [-j] [/tmp/sd_update.json]\n");
  EXPECT_EQ(test::read_file(r.root() + "/usr/share/lab/emmc/mmcblk2"), test::read_file(image));
  // Without live lines first, the page could not show the run.
  std::vector<testing::RecordingHandle::Event> events = handle.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().payload, "\"Detecting device info...\"");
  EXPECT_EQ(events.back().payload, "\"✓ flash_notice: power-cycle the device after 3 minutes\"");

  // The power cycle: the board comes up on what the tool wrote to the eMMC.
  EXPECT_EQ(r.read_file("/usr/share/lab/emmc/next-boot"), "--wipe-etc --root nanopi-r6s-vexa\n");
  r.reboot(true, "nanopi-r6s-vexa");
  DetectDeviceResponse after = detected(r, traces);
  EXPECT_EQ(after.device_mode, "upgrade");
  EXPECT_EQ(after.flash_reason, "vexa:distribution");
  EXPECT_EQ(after.release_version, "23.05.5");
  EXPECT_EQ(r.exec("ls /etc/config/friendlywrt-only /usr/bin/emmctools-cli 2>&1 >/dev/null | wc -l").out, "2\n");
}

TEST_F(FirmwareLab, FlashFailuresNameTheirCause) {
  CommandTraces traces;
  Router r = Router::start({.flavour = "nanopi-r6s-friendlywrt"});
  test::TempDir dir;
  const std::string image = (dir.path() / "fw.img.gz").string();
  lab::write_firmware_image(image);
  const DetectDeviceResponse device = detected(r, traces);
  ASSERT_EQ(device.device_mode, "flash");
  auto flash = [&](const std::string& path = "") {
    return flash_friendlywrt(nullptr, request_for(r, path.empty() ? image : path, device),
                             ProgramFolders::from_process(), traces);
  };

  // No eMMC tool on the router.
  auto missing = flash().value();
  EXPECT_EQ(missing.message, "flash_tool_missing");
  EXPECT_EQ(missing.steps.back(), (DeployStep{"flash_tool_check", false, "emmctools_missing"}));
  EXPECT_EQ(missing.remote_image_path, "/tmp/fw.img.gz");

  EXPECT_EQ(flash(" \t ").error(), "local_image_path_empty");
  EXPECT_EQ(flash(dir.path().string() + "/..").error(), "invalid_flash_image_filename");
  // A folder has a name, but is no image.
  EXPECT_EQ(flash(dir.path().string() + "/").error(), "image_read_failed: " + dir.path().string() + "/: not a regular file");

  // The tool fails: its log's tail, or the status alone when it printed nothing.
  struct Case {
    std::string hook;
    std::string message;
  } cases[] = {
      {"exit 3", "flash_command_failed: status=3"},
      {"printf '  \\n'; exit 3", "flash_command_failed: status=3"},
      {"echo 'write error at 0x1000'; echo 'aborted'; exit 7",
       "flash_command_failed: status=7 log_tail=write error at 0x1000\\naborted"},  // one line, as printed
  };
  for (const Case& c : cases) {
    install_emmc_tool(r, c.hook);
    auto failed = flash().value();
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.message, "flash_failed") << c.hook;
    EXPECT_EQ(failed.steps.back(), (DeployStep{"flash_firmware", false, c.message})) << c.hook;
  }
  EXPECT_NE(r.exec("test -e /usr/share/lab/emmc/mmcblk2").status, 0);

  // An image that arrives cut short is never handed to the tool.
  install_emmc_tool(r);
  r.exec("rm -f /tmp/lab-emmctools.log");
  cut_uploads_in_half(r);
  auto cut = flash().value();
  EXPECT_EQ(cut.message, "flash_failed");
  EXPECT_EQ(cut.steps.back().name, "flash_firmware");
  EXPECT_EQ(cut.steps.back().message.rfind("image_mismatch: size=", 0), 0u) << cut.steps.back().message;
  EXPECT_EQ(r.exec("cat /tmp/lab-emmctools.log; ls /usr/share/lab/emmc 2>/dev/null").out, "");
}

TEST_F(FirmwareLab, UpgradeStartsOnlyForAnIntactValidImageAndTheRouterComesBack) {
  CommandTraces traces;
  Router r = Router::start({.flavour = "nanopi-r6s-vexa"});
  test::TempDir dir;
  const DetectDeviceResponse device = detected(r, traces);
  ASSERT_EQ(device.device_mode, "upgrade");
  auto upgrade = [&](const std::string& path) {
    return upgrade_vexa_firmware(nullptr, request_for(r, path, device), ProgramFolders::from_process(),
                                 traces)
        .value();
  };

  // Not a firmware image: sysupgrade's check refuses it and nothing starts.
  const std::string junk = (dir.path() / "junk.img.gz").string();
  test::write_file(junk, "not an image");
  auto invalid = upgrade(junk);
  EXPECT_EQ(invalid.message, "upgrade_validate_failed");
  EXPECT_EQ(invalid.steps.back(),
            (DeployStep{"upgrade_validate", false,
                        "sysupgrade_image_invalid: status=1 stderr=Image check failed: /tmp/junk.img.gz: not a whole "
                        "gzip image"}));
  EXPECT_EQ(r.read_file("/tmp/lab-sysupgrade.log"), "args: [-T] [-v] [/tmp/junk.img.gz]\n");

  // An image damaged on its way is not even shown to sysupgrade.
  const std::string image = (dir.path() / "vexa fw.img.gz").string();
  lab::write_firmware_image(image, "nanopi-r6s-vexa");
  r.exec("rm -f /tmp/lab-sysupgrade.log");
  cut_uploads_in_half(r);
  auto cut = upgrade(image);
  EXPECT_EQ(cut.message, "upgrade_validate_failed");
  EXPECT_EQ(cut.steps.back().message.rfind("image_mismatch: ", 0), 0u) << cut.steps.back().message;
  EXPECT_EQ(r.exec("cat /tmp/lab-sysupgrade.log 2>/dev/null").out, "");
  ASSERT_EQ(r.exec("mv /usr/bin/scp.real /usr/bin/scp").status, 0);

  // A whole, valid image: sysupgrade starts in the background and reboots the
  // router into the new firmware, which keeps /etc.
  r.write_file("/etc/config/kept", "x\n");
  r.write_file("/usr/share/lab/outside-etc", "x\n");
  auto started = upgrade(image);
  EXPECT_TRUE(started.ok);
  EXPECT_EQ(started.message, "upgrade_started");
  EXPECT_EQ(step_names(started), (std::vector<std::string>{"device_info", "detect_device", "upgrade_mode_check",
                                                           "upload_firmware", "upgrade_validate", "upgrade_start",
                                                           "upgrade_notice"}));
  EXPECT_EQ(started.steps[2].message, "vexa:distribution");
  EXPECT_EQ(started.steps[4].message, "sysupgrade_image_valid");
  EXPECT_EQ(started.steps[5].message, "sysupgrade_started");
  EXPECT_EQ(started.steps[6].message, "device_will_reboot_and_may_switch_to_a_new_management_address");
  EXPECT_EQ(started.remote_image_path, "/tmp/vexa fw.img.gz");

  EXPECT_TRUE(lab::answers_after_reboot(r, "ls /tmp/lab-sysupgrade.log /etc/config/kept /usr/share/lab/outside-etc 2>/dev/null",
                                        "/etc/config/kept\n"));
  EXPECT_EQ(detected(r, traces).device_mode, "upgrade");
}

// A router password that is one of the words the page and the runs decide by
// (a device mode, a flash reason, a warning) or a piece of the model: the
// page's detect_device reply still carries the words detection wrote, so the
// page takes the flash or upgrade notice (or sees the unsupported model), and
// the flash or upgrade it sends that reply to runs to its end. The page looks
// the bundled image up while another operation still holds the password back,
// so "upgrade" leaves the redaction's mark in the path it sends ("sysupgrade"):
// the run finds the image again itself.
TEST_F(FirmwareLab, PasswordsThatAreTheWordsOfADecisionChangeNone) {
  struct Case {
    std::string flavour, password;
    std::string device_mode, flash_reason, message;
    std::string run;  // the command the page's notice leads to, if any
  } cases[] = {
      {"nanopi-r6s-friendlywrt", "flash", "flash", "friendlywrt:emmctools", "ok", "flash_friendlywrt"},
      {"nanopi-r6s-friendlywrt", "emmctools", "flash", "friendlywrt:emmctools", "ok", "flash_friendlywrt"},
      {"nanopi-r6s-friendlywrt", "NanoPi", "flash", "friendlywrt:emmctools", "ok", "flash_friendlywrt"},
      {"nanopi-r6s-vexa", "upgrade", "upgrade", "vexa:distribution", "ok", "upgrade_vexa_firmware"},
      // A model off the GL.iNet list, on a router without the package's settings.
      {"glinet-axt1800", "install", "install", "", "model_not_whitelisted,unsupported_device_flag_failed",
       ""},
      {"glinet-axt1800", "whitelisted", "install", "", "model_not_whitelisted,unsupported_device_flag_failed",
       ""},
  };
  test::TempDir dir;
  const std::string image = (dir.path() / "fw.img.gz").string();
  lab::write_firmware_image(image, "nanopi-r6s-vexa");
  testing::FastSleeper env;
  World world{env, ProgramFolders{std::nullopt, test::source_dir()}, AccountService::built_in()};
  const app::CommandTable table = app::command_surface(world);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    Router r = Router::start({.flavour = c.flavour, .password = c.password});
    if (c.flavour == "nanopi-r6s-friendlywrt") install_emmc_tool(r);
    testing::RecordingHandle handle(dir.path() / c.password);
    const std::filesystem::path bundled = dir.path() / c.password / "resources/bundled";
    std::filesystem::create_directories(bundled);
    std::filesystem::copy_file(image, bundled / std::string(packages::kFlashImageName));
    nlohmann::json args = {{"host", r.address()}, {"username", "root"}, {"password", c.password}};
    auto detected = table.find("detect_device")->handler(args, handle);
    ASSERT_TRUE(detected.ok()) << detected.error();
    const nlohmann::json device = nlohmann::json::parse(detected->text);
    EXPECT_EQ(device["device_mode"], c.device_mode) << detected->text;
    EXPECT_EQ(device["flash_reason"],
              c.flash_reason.empty() ? nlohmann::json() : nlohmann::json(c.flash_reason));
    EXPECT_EQ(device["message"], c.message);
    if (c.password == "NanoPi") EXPECT_EQ(device["model"], "FriendlyElec <redacted_sensitive> R6S");
    if (c.run.empty()) continue;

    {
      const HoldBack running(world.traces, {c.password});
      auto looked_up = table.find("get_bundled_flash_image_path")->handler(nlohmann::json::object(), handle);
      ASSERT_TRUE(looked_up.ok()) << looked_up.error();
      args["localImagePath"] = nlohmann::json::parse(looked_up->text);
    }
    if (c.password == "upgrade")
      EXPECT_NE(args["localImagePath"].get<std::string>().find("sys<redacted_sensitive>"), std::string::npos);
    args["deviceInfo"] = device;
    auto ran = table.find(c.run)->handler(args, handle);
    ASSERT_TRUE(ran.ok()) << ran.error();
    const nlohmann::json result = nlohmann::json::parse(ran->text);
    // The reply's own words may show the password's holes ("<redacted_sensitive>_notice"); the page
    // goes by `ok`.
    EXPECT_EQ(result["ok"], true) << ran->text;
    EXPECT_EQ(result["steps"].size(), 7u) << ran->text;
    if (c.run == "upgrade_vexa_firmware") {
      EXPECT_TRUE(lab::answers_after_reboot(r, "ls /tmp/lab-sysupgrade.log 2>/dev/null; echo up", "up\n"));
    } else {
      EXPECT_EQ(test::read_file(r.root() + "/usr/share/lab/emmc/mmcblk2"), test::read_file(image));
    }
  }
}

}  // namespace
}  // namespace vexa::desktop::firmware
