// The parts of device detection that need no router: the board description,
// df output, the whitelist file and the device_info step. Detection against
// routers of each flavour is in device_detection_lab_test.cpp.
#include "src/router_ops/device_detection.h"

#include <gtest/gtest.h>

#include "src/router_ops/glinet_whitelist.h"
#include "tests/desktop/temp_dir.h"

namespace vexa::desktop {
namespace {

namespace fs = std::filesystem;

TEST(DeviceDetection, BoardDescriptionTakesOnlyStrings) {
  BoardInfo board = parse_ubus_board(
      R"({"model": "GL.iNet GL-MT6000 ", "system": "ARMv8", "release": {"version": "21.02-SNAPSHOT",
          "distribution": "OpenWrt"}})");
  EXPECT_EQ(board, (BoardInfo{"GL.iNet GL-MT6000 ", "ARMv8", "21.02-SNAPSHOT", "OpenWrt"}));
  EXPECT_EQ(parse_ubus_board(R"({"model": 6000, "system": null, "release": "23.05"})"), BoardInfo{});
  EXPECT_EQ(parse_ubus_board(R"({"release": {"version": 23, "distribution": "VEXA"}})").distribution, "VEXA");
  EXPECT_EQ(parse_ubus_board(""), BoardInfo{});
  EXPECT_EQ(parse_ubus_board("Command failed: Not found"), BoardInfo{});
  EXPECT_EQ(parse_ubus_board(R"(["model"])"), BoardInfo{});
}

TEST(DeviceDetection, FreeSpaceIsTheFourthFieldOfTheFirstDataLine) {
  EXPECT_EQ(parse_df_available("Filesystem 1M-blocks Used Available Use% Mounted on\n"
                               "/dev/loop0 93 2 84 3% /overlay\n"),
            84u);
  EXPECT_EQ(parse_df_available("\r\n  \nFilesystem 1M-blocks Used Available\r\n\r\noverlay 93 2 +17 3% /\r\n"), 17u);
  EXPECT_EQ(parse_df_available("Filesystem 1M-blocks Used Available Use% Mounted on\n"), std::nullopt);
  EXPECT_EQ(parse_df_available("Filesystem\n/dev/root 93 2\n"), std::nullopt);
  EXPECT_EQ(parse_df_available("Filesystem\n/dev/root 93 2 -1 0% /\n"), std::nullopt);
  EXPECT_EQ(parse_df_available("Filesystem\n/dev/root 93 2 18446744073709551616 0% /\n"), std::nullopt);
  EXPECT_EQ(parse_df_available(""), std::nullopt);
}

TEST(DeviceDetection, DeviceInfoStepAndGlinetTest) {
  EXPECT_FALSE(format_device_info_step(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  auto step = format_device_info_step("GL.iNet GL-MT6000", std::nullopt, "21.02", "aarch64", true);
  ASSERT_TRUE(step);
  EXPECT_EQ(*step, (DeployStep{"device_info", true, "model=GL.iNet GL-MT6000 system=- release=21.02 arch=aarch64 glinet=true"}));
  EXPECT_EQ(format_device_info_step(std::nullopt, std::nullopt, std::nullopt, std::nullopt, false)->message,
            "model=- system=- release=- arch=- glinet=false");

  EXPECT_TRUE(is_glinet_model(std::string("GL.INET gl-mt6000")));
  EXPECT_FALSE(is_glinet_model(std::string("GLiNet X")));
  EXPECT_TRUE(is_glinet_model(std::string("GLiNet X"), true));
  EXPECT_FALSE(is_glinet_model(std::nullopt, true));
}

TEST(GlinetWhitelist, FileFormsAndCandidates) {
  EXPECT_EQ(parse_glinet_whitelist(R"({"models": ["a", " b "], "note": 1})"),
            (std::vector<std::string>{"a", " b "}));
  EXPECT_EQ(parse_glinet_whitelist(R"([["a"]])"), std::vector<std::string>{"a"});
  EXPECT_FALSE(parse_glinet_whitelist(R"({"model": ["a"]})"));
  EXPECT_FALSE(parse_glinet_whitelist(R"({"models": "a"})"));
  EXPECT_FALSE(parse_glinet_whitelist(R"({"models": [1]})"));
  EXPECT_FALSE(parse_glinet_whitelist(R"(["a"])"));

  test::TempDir dir;
  fs::path exe_dir = dir.path() / "MacOS", cwd = dir.path() / "cwd";
  ProgramFolders folders{exe_dir / "vexa-deployer", cwd};
  auto candidates = glinet_whitelist_candidates(folders);
  ASSERT_EQ(candidates.size(), 5u);
  EXPECT_EQ(candidates[0], exe_dir / ".." / "Resources" / "config" / "glinet-whitelist.json");
  EXPECT_EQ(candidates[1], exe_dir / ".." / "Resources" / "_up_" / "config" / "glinet-whitelist.json");
  EXPECT_EQ(candidates[4], cwd / "config" / "glinet-whitelist.json");
  EXPECT_EQ(glinet_whitelist_candidates({fs::path("vexa"), cwd}).size(), 1u);  // no parent folder

  auto put = [](const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    test::write_file(path, text);
  };
  EXPECT_FALSE(load_glinet_whitelist(folders));
  put(candidates[4], R"({"models": [" GL.iNet GL-MT6000 ", ""]})");
  EXPECT_EQ(load_glinet_whitelist(folders), std::vector<std::string>{"GL.iNet GL-MT6000"});
  put(candidates[3], "{broken");  // passed over
  put(candidates[2], R"({"models": ["  ", ""]})");  // used, and leaves no model: no check
  EXPECT_FALSE(load_glinet_whitelist(folders));

  const std::vector<std::string> models = {" gl.inet GL-MT6000 "};
  EXPECT_TRUE(model_whitelisted("GL.iNet gl-mt6000", models));
  EXPECT_TRUE(model_whitelisted("  GL.iNet GL-MT6000\t", models));
  EXPECT_FALSE(model_whitelisted("GL.iNet GL-MT6000 Pro", models));
  EXPECT_FALSE(model_whitelisted("   ", {"", " "}));
}

TEST(GlinetWhitelist, ShippedFileListsTheModelsTheLabFlavoursUse) {
  auto models = load_glinet_whitelist({std::nullopt, test::source_dir()});
  ASSERT_TRUE(models);
  EXPECT_TRUE(model_whitelisted("GL.iNet GL-MT6000", *models));
  EXPECT_FALSE(model_whitelisted("GL.iNet GL-AXT1800", *models));
}

}  // namespace
}  // namespace vexa::desktop
