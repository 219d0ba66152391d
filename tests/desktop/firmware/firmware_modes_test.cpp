// The mode checks of the flash and the upgrade, which end a run on the device
// record the page kept, before any login: the router address here is one that
// nothing answers on.
#include "src/firmware/firmware_modes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tests/desktop/recording_handle.h"

namespace vexa::desktop::firmware {
namespace {

std::vector<std::string> step_names(const FlashResponse& r) {
  std::vector<std::string> names;
  for (const DeployStep& s : r.steps) names.push_back(s.name);
  return names;
}

// The image's name is the path's last component, as a file name: trailing
// slashes and "." do not make one, ".." is none, nor is a name that a NUL or
// a line break would cut short on its way to the router.
TEST(FirmwareModes, ImageFileNameIsTheLastComponent) {
  struct Case {
    std::string path;
    std::optional<std::string> name;
  } cases[] = {
      {"/home/u/bundled/vexa-r6s.img.gz", "vexa-r6s.img.gz"},
      {"vexa.bin", "vexa.bin"},
      {"/a/good.bin/", "good.bin"},
      {"/a/good.bin//.", "good.bin"},
      {"/a/my image.bin", "my image.bin"},
      {"/a/dir/..", std::nullopt},
      {"..", std::nullopt},
      {"/", std::nullopt},
      {".", std::nullopt},
      {"/a/bad\xff.bin", std::nullopt},
      {"/a/two\nlines.bin", std::nullopt},
      {"/a/cr\r.bin", std::nullopt},
      {std::string("/a/nul\0.bin", 11), std::nullopt},
      {"/a/tab\t.bin", "tab\t.bin"},
  };
  for (const Case& c : cases) EXPECT_EQ(image_file_name(c.path), c.name) << c.path;
}

TEST(FirmwareModes, ModeChecksAreExact) {
  CommandTraces traces;
  DetectDeviceResponse device{true, "ok", "FriendlyElec NanoPi R6S"};
  FlashRequest nowhere{"127.0.0.1:1", "root", "pw", "/none", device};
  struct Case {
    std::optional<std::string> mode;
    bool flash;
    std::string message;
  } cases[] = {
      {"install", true, "flash_mode_not_matched"},  {"Flash", true, "flash_mode_not_matched"},
      {std::nullopt, true, "flash_mode_not_matched"}, {"flash", false, "upgrade_mode_not_matched"},
      {"install", false, "upgrade_mode_not_matched"},
  };
  for (const Case& c : cases) {
    nowhere.device_info->device_mode = c.mode;
    auto result = (c.flash ? flash_friendlywrt : upgrade_vexa_firmware)(
        nullptr, nowhere, ProgramFolders::from_process(), traces);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->message, c.message);
    EXPECT_EQ(step_names(*result),
              (std::vector<std::string>{"device_info", "detect_device", c.flash ? "flash_mode_check" : "upgrade_mode_check"}));
  }
  // A record that says detection failed: nothing more.
  nowhere.device_info = DetectDeviceResponse{false, "arch_parse_failed"};
  auto failed = flash_friendlywrt(nullptr, nowhere, ProgramFolders::from_process(), traces).value();
  EXPECT_EQ(failed.message, "detect_failed");
  EXPECT_EQ(failed.steps, (std::vector<DeployStep>{{"detect_device", false, "arch_parse_failed"}}));
  EXPECT_EQ(failed.remote_image_path, std::nullopt);
}

// In the right mode the run goes on to log in, which fails here; its steps so
// far reached the page as live lines only.
TEST(FirmwareModes, MatchingModeGoesOnToTheLogin) {
  struct Case {
    std::string model;
    std::string mode;
    std::vector<std::string> lines;
  } cases[] = {
      // Only "gl.inet" makes a GL.iNet model here; the default reason when the
      // record has none.
      {"Foo glinet 1", "flash",
       {"\u2713 device_info: model=Foo glinet 1 system=- release=- arch=- glinet=false",
        "\u2713 detect_device: ok", "\u2713 flash_mode_check: friendlywrt_detected", "Connecting to device..."}},
      {"GL.iNet GL-MT6000", "upgrade",
       {"\u2713 device_info: model=GL.iNet GL-MT6000 system=- release=- arch=- glinet=true",
        "\u2713 detect_device: ok", "\u2713 upgrade_mode_check: vexa_distribution_detected",
        "Connecting to device..."}},
  };
  CommandTraces traces;
  for (const Case& c : cases) {
    DetectDeviceResponse device{true, "ok", c.model};
    device.device_mode = c.mode;
    testing::RecordingHandle handle;
    FlashRequest nowhere{"127.0.0.1:1", "root", "pw", "/none", device};
    auto result = (c.mode == "flash" ? flash_friendlywrt : upgrade_vexa_firmware)(
        &handle, nowhere, ProgramFolders::from_process(), traces);
    EXPECT_EQ(result.ok() ? "<response>" : result.error().substr(0, 14), "connect_failed") << c.model;
    std::vector<std::string> lines;
    for (const auto& event : handle.events()) lines.push_back(nlohmann::json::parse(event.payload).get<std::string>());
    EXPECT_EQ(lines, c.lines);
  }
}

}  // namespace
}  // namespace vexa::desktop::firmware
