/*
 * Checks where the deployer looks for the files it ships with and how it reads the dependency mode
 * from its settings. The search tests build a folder tree in a temporary directory and hand it
 * over as ProgramFolders, for bundled files together with a handle that supplies the resources
 * folder. Candidates are mostly created from the lowest rank upwards while the older ones stay, so
 * a new file has to win over those already there. The settings tests go from parsing one text,
 * through the candidate order, to the settings file in the source tree.
 */
#include "src/packages/payload_files.h"

#include <gtest/gtest.h>

#include "tests/desktop/recording_handle.h"
#include "tests/desktop/temp_dir.h"

namespace vexa::desktop::packages {
namespace {

namespace fs = std::filesystem;
using testing::RecordingHandle;

// Makes the parent folders first, so a test can name a path in a tree that does not exist yet. The
// default text serves tests where only the file's presence counts.
void touch(const fs::path& path, const std::string& text = "x") {
  fs::create_directories(path.parent_path());
  test::write_file(path, text);
}

TEST(PayloadFiles, BundledFilesByCandidateOrder) {
  test::TempDir dir;
  RecordingHandle handle(dir.path());
  fs::path resources = dir.path() / "resources", cwd = dir.path() / "app" / "work";
  // The folder must exist before a path through ".." is used: the system can only resolve
  // "work/.." when work is there.
  fs::create_directories(cwd);

  // Without an executable path, the places left to search are the resources folder and the working
  // directory.
  const ProgramFolders folders{std::nullopt, cwd, {}};
  // Searches afresh on each call, so the same call gives a new answer as files appear.
  auto find = [&] { return find_payload_file(&handle, kBundledIpkName, "bundled_ipk_not_found", folders); };
  EXPECT_EQ(find().error(), "bundled_ipk_not_found");

  touch(cwd / "bundled" / "luci-app-mihomo.ipk");
  EXPECT_EQ(*find(), (cwd / "bundled" / "luci-app-mihomo.ipk").string());
  touch(cwd / ".." / "bundled" / "luci-app-mihomo.ipk");
  // The ".." stays in the returned text; a normalised path would not match.
  EXPECT_EQ(*find(), (cwd / ".." / "bundled" / "luci-app-mihomo.ipk").string());
  touch(resources / "luci-app-mihomo.ipk");
  EXPECT_EQ(*find(), (resources / "luci-app-mihomo.ipk").string());
  touch(resources / "_up_" / "luci-app-mihomo.ipk");
  EXPECT_EQ(*find(), (resources / "_up_" / "luci-app-mihomo.ipk").string());
  fs::create_directories(resources / "_up_" / "bundled" / "luci-app-mihomo.ipk");  // a folder counts
  EXPECT_EQ(*find(), (resources / "_up_" / "bundled" / "luci-app-mihomo.ipk").string());
  touch(resources / "bundled" / "luci-app-mihomo.ipk");
  EXPECT_EQ(*find(), (resources / "bundled" / "luci-app-mihomo.ipk").string());

  // The files under cwd are still there, yet the failure is returned: a resources folder that
  // cannot be found out stops the search instead of falling back.
  handle.set_failing("resources");
  EXPECT_EQ(find().error(), "resource_dir_failed: no resources folder");
  EXPECT_EQ(get_bundled_ipk_path(nullptr, folders).error(), "resource_dir_failed: no application handle");
  // cwd still holds the ipk, so this also shows that it is not taken for the flash image.
  RecordingHandle empty(dir.path() / "other");
  EXPECT_EQ(get_bundled_flash_image_path(&empty, folders).error(), "bundled_flash_image_not_found");
}

TEST(PayloadFiles, CompanionsLieBesideTheMainPackage) {
  test::TempDir dir;
  touch(dir.path() / "pkg" / "key-build.pub");
  EXPECT_EQ(resolve_companion_file_from_main(dir.path() / "pkg" / "luci-app-mihomo.ipk", "key-build.pub"),
            dir.path() / "pkg" / "key-build.pub");
  EXPECT_FALSE(resolve_companion_file_from_main(dir.path() / "luci-app-mihomo.ipk", "key-build.pub"));
  // "/tmp" exists on a usual Linux system, so for "/" the empty answer comes from the main path
  // naming no file, not from an absent companion.
  EXPECT_FALSE(resolve_companion_file_from_main("/", "tmp"));
  EXPECT_FALSE(resolve_companion_file_from_main("", "tmp"));
  // A bare file name: its folder is the working directory.
  fs::path old = fs::current_path();
  fs::current_path(dir.path() / "pkg");
  EXPECT_EQ(resolve_companion_file_from_main("luci-app-mihomo.ipk", "key-build.pub"), fs::path("key-build.pub"));
  // The working directory belongs to the whole process. A failed EXPECT does not leave the test,
  // so this line is still reached, and the process has moved out before dir is removed.
  fs::current_path(old);
}

TEST(PayloadFiles, AppConfigReading) {
  // The value comes back with its blanks and capitals; load_package_dependency_mode is where they
  // stop mattering.
  EXPECT_EQ(parse_app_config_mode(R"({"package_dependency_mode": " TProxy ", "other": [1]})"), " TProxy ");
  // An empty string means a usable file that sets no mode, while no value means an unusable file.
  // The search for settings depends on this difference.
  EXPECT_EQ(parse_app_config_mode(R"({})"), "");
  EXPECT_EQ(parse_app_config_mode(R"({"package_dependency_mode": null})"), "");
  // An array with exactly one element is read as the record, its element standing for the mode.
  EXPECT_EQ(parse_app_config_mode(R"(["tun"])"), "tun");
  EXPECT_EQ(parse_app_config_mode(R"([null])"), "");
  EXPECT_FALSE(parse_app_config_mode(R"([])"));  // no record: the file is skipped
  EXPECT_FALSE(parse_app_config_mode(R"(["tun", "x"])"));
  EXPECT_FALSE(parse_app_config_mode(R"({"package_dependency_mode": 1})"));
  // A repeated key makes the file unusable; neither value is picked.
  EXPECT_FALSE(parse_app_config_mode(R"({"package_dependency_mode": "a", "package_dependency_mode": "b"})"));
  EXPECT_FALSE(parse_app_config_mode("not json"));
}

TEST(PayloadFiles, DependencyModeFromTheFirstReadableSettingsFile) {
  test::TempDir dir;
  fs::path exe_dir = dir.path() / "app" / "bin", cwd = dir.path() / "work" / "here";
  fs::create_directories(exe_dir);
  fs::create_directories(cwd);
  ProgramFolders folders{exe_dir / "vexa-deployer", cwd};
  auto candidates = app_config_candidates(folders);
  // Four candidates hang on the executable's folder and two on the working directory, so without
  // an executable two remain.
  ASSERT_EQ(candidates.size(), 6u);
  EXPECT_EQ(candidates[0], exe_dir / ".." / "Resources" / "config" / "app-config.json");
  EXPECT_EQ(candidates[3], exe_dir / "_up_" / "config" / "app-config.json");
  EXPECT_EQ(candidates[4], cwd / ".." / "config" / "app-config.json");
  EXPECT_EQ(candidates[5], cwd / "config" / "app-config.json");
  EXPECT_EQ(app_config_candidates({std::nullopt, cwd}).size(), 2u);

  EXPECT_FALSE(load_package_dependency_mode(folders));  // no file: TUN
  touch(cwd / "config" / "app-config.json", R"({"package_dependency_mode": " TProxy "})");
  EXPECT_TRUE(load_package_dependency_mode(folders));
  // A usable file with an unknown mode gives TUN and ends the search, although the file in
  // cwd/config still says TProxy.
  touch(cwd / ".." / "config" / "app-config.json", R"({"package_dependency_mode": "tproxy-lite"})");
  EXPECT_FALSE(load_package_dependency_mode(folders));
  touch(exe_dir / "_up_" / "config" / "app-config.json", R"({"package_dependency_mode": 7})");  // invalid: next
  // 7 is no text, so that file is skipped, and this answer comes from the "tproxy-lite" file
  // behind it.
  EXPECT_FALSE(load_package_dependency_mode(folders));
  touch(exe_dir / "config" / "app-config.json", "{}");  // valid without the key: ends the search with TUN
  // With tproxy in a later file, the false below can only come from "{}" having ended the search.
  touch(cwd / ".." / "config" / "app-config.json", R"({"package_dependency_mode": "tproxy"})");
  EXPECT_FALSE(load_package_dependency_mode(folders));
  touch(exe_dir / ".." / "Resources" / "config" / "app-config.json", R"({"package_dependency_mode": "TPROXY"})");
  EXPECT_TRUE(load_package_dependency_mode(folders));
  // An empty array holds no record: skipped like any other unusable file.
  touch(exe_dir / ".." / "Resources" / "config" / "app-config.json", "[]");
  // The true below must come from this file: the one before it is skipped, and the "{}" in
  // exe_dir/config would give false.
  touch(exe_dir / ".." / "Resources" / "_up_" / "config" / "app-config.json", R"(["tproxy"])");
  EXPECT_TRUE(load_package_dependency_mode(folders));
}

TEST(PayloadFiles, ShippedSettingsFileSelectsTproxy) {
  // The source tree plays the working directory, so its own config folder is read. A config folder
  // beside the source tree ranks higher and would be read first.
  ProgramFolders folders{std::nullopt, test::source_dir()};
  EXPECT_TRUE(load_package_dependency_mode(folders));
}

}  // namespace
}  // namespace vexa::desktop::packages
