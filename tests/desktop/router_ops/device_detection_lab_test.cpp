// Device detection against lab routers of every flavour: plain OpenWrt with opkg
// and with apk, GL.iNet on and off the whitelist, the NanoPi R6S on FriendlyWrt
// and on the product firmware. Needs root.
#include <gtest/gtest.h>

#include "src/ssh/command_trace.h"
#include "src/router_ops/device_detection.h"
#include "tests/desktop/temp_dir.h"
#include "tests/lab/lab_router.h"

namespace vexa::desktop {
namespace {

namespace fs = std::filesystem;
using lab::Router;

class DeviceDetectionLab : public lab::LabTest {
 protected:
  // Detection with a whitelist of `models` in the working-directory candidate.
  DetectDeviceResponse detect(const Router& r, const std::vector<std::string>& models) {
    std::string list;
    for (const auto& m : models) list += (list.empty() ? "\"" : ", \"") + m + "\"";
    fs::create_directories(dir.path() / "config");
    test::write_file(dir.path() / "config" / "glinet-whitelist.json", "{\"models\": [" + list + "]}");
    auto device = detect_device_impl({r.address(), "root", r.password()}, {std::nullopt, dir.path()}, traces);
    EXPECT_TRUE(device.ok()) << device.error();
    return device.ok() ? *device : DetectDeviceResponse{};
  }
  static std::string flag(const Router& r) { return r.exec("uci -q get mihomo.main.unsupported_device").out; }
  SshSession session(const Router& r) {
    return connect_session(r.address(), "root", r.password(), traces).value();
  }

  CommandTraces traces;
  test::TempDir dir;
};

TEST_F(DeviceDetectionLab, PlainOpenWrtWithOpkg) {
  Router r = Router::start({.flavour = "openwrt-23.05", .packages = {"mihomo"}});
  clear_command_traces(traces);
  DetectDeviceResponse d = detect(r, {" raspberry pi 4 MODEL B rev 1.4 "});
  EXPECT_EQ(d, (DetectDeviceResponse{true, "ok", "Raspberry Pi 4 Model B Rev 1.4", "ARMv8 Processor rev 3", "23.05.5",
                                     "aarch64", 84, "/overlay", "install", std::nullopt, std::nullopt}));
  EXPECT_EQ(flag(r), "0\n");  // whitelisted: the package's own value stays
  auto traces = take_command_traces(this->traces);
  ASSERT_EQ(traces.size(), 5u);  // board, uname, df /overlay, banner, tool test
  EXPECT_EQ(traces[0].rfind("command: ubus call system board\n", 0), 0u);
  EXPECT_EQ(traces[3].rfind("command: cat '/etc/banner' 2>/dev/null\n", 0), 0u);
  EXPECT_EQ(detect_pkg_manager(session(r)).value(), PackageManager::opkg);

  // Off the whitelist: the warning, and the router flagged unsupported.
  d = detect(r, {"GL.iNet GL-MT6000"});
  EXPECT_EQ(d.message, "model_not_whitelisted");
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(flag(r), "1\n");

  // No /overlay: the root file system is measured.
  r.exec("rm -rf /overlay && sed -i 's#^overlayfs:/overlay .*#overlayfs:/overlay 95616 2120 20480 /#' /usr/share/lab/df");
  d = detect(r, {});
  EXPECT_EQ(d.checked_path, "/");
  EXPECT_EQ(d.free_mb, 20u);
  EXPECT_EQ(d.message, "ok");  // a whitelist without models checks nothing

  // A board query that answers no JSON, an empty architecture, a df that
  // prints only its header.
  r.write_file("/usr/share/lab/ubus/system.board.json", "Command failed: Not found\n");
  r.write_file("/bin/uname", "#!/bin/sh\necho\n", 0755);
  r.write_file("/bin/df", "#!/bin/sh\necho 'Filesystem 1M-blocks Used Available Use% Mounted on'\n", 0755);
  d = detect(r, {"x"});
  EXPECT_EQ(d, (DetectDeviceResponse{false, "model_parse_failed,arch_parse_failed,disk_parse_failed", std::nullopt,
                                     std::nullopt, std::nullopt, std::nullopt, std::nullopt, "/overlay", "install",
                                     std::nullopt, std::nullopt}));
}

TEST_F(DeviceDetectionLab, FailedFlagWriteJoinsTheWarnings) {
  Router r = Router::start({.flavour = "openwrt-23.05"});  // no router package: no mihomo.main to flag
  r.write_file("/bin/uname", "#!/bin/sh\nprintf '  \\n'\n", 0755);
  DetectDeviceResponse d = detect(r, {"Some Other Board"});
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.message, "model_not_whitelisted,unsupported_device_flag_failed,arch_parse_failed");
  EXPECT_FALSE(d.arch);

  // A router with neither package manager.
  r.exec("rm -f /bin/opkg");
  auto manager = detect_pkg_manager(session(r));
  ASSERT_FALSE(manager.ok());
  EXPECT_EQ(manager.error(), "pkg_manager_not_found");
  // With both, opkg.
  r.exec("cp /usr/sbin/opkg-key /bin/opkg && cp /usr/sbin/opkg-key /usr/bin/apk");
  EXPECT_EQ(detect_pkg_manager(session(r)).value(), PackageManager::opkg);
}

TEST_F(DeviceDetectionLab, PlainOpenWrtWithApk) {
  Router r = Router::start({.flavour = "openwrt-25.12", .packages = {"mihomo"}});
  DetectDeviceResponse d = detect(r, {"Bananapi BPI-R4"});
  EXPECT_EQ(d, (DetectDeviceResponse{true, "ok", "Bananapi BPI-R4", "ARMv8 Processor rev 4", "25.12.0", "aarch64", 84,
                                     "/overlay", "install", std::nullopt, std::nullopt}));
  EXPECT_EQ(detect_pkg_manager(session(r)).value(), PackageManager::apk);
  auto glinet = has_uninit_luci(session(r));
  ASSERT_TRUE(glinet.ok());
  EXPECT_FALSE(*glinet);
}

TEST_F(DeviceDetectionLab, GlinetOnTheWhitelist) {
  Router r = Router::start({.flavour = "glinet-mt6000", .packages = {"mihomo"}});
  DetectDeviceResponse d = detect(r, {"GL.iNet GL-MT6000"});
  EXPECT_EQ(d.message, "ok");
  EXPECT_EQ(d.model, "GL.iNet GL-MT6000");
  EXPECT_EQ(d.release_version, "21.02-SNAPSHOT");
  EXPECT_EQ(d.device_mode, "install");
  EXPECT_EQ(flag(r), "0\n");
  EXPECT_TRUE(is_glinet_model(d.model));

  // The shipped whitelist lists it too.
  auto shipped =
      detect_device_impl({r.address(), "root", r.password()}, {std::nullopt, test::source_dir()}, traces);
  ASSERT_TRUE(shipped.ok()) << shipped.error();
  EXPECT_EQ(shipped->message, "ok");

  SshSession s = session(r);
  EXPECT_TRUE(has_uninit_luci(s).value());
  EXPECT_TRUE(run_uninit_luci(s).ok());
  EXPECT_NE(r.read_file("/tmp/lab-glinet.log").find("uninit_luci"), std::string::npos);
  r.write_file("/usr/bin/uninit_luci.sh", "echo broken >&2\nexit 3\n");
  auto failed = run_uninit_luci(s);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "uninit_luci_failed: status=3 stderr=broken\n");
}

TEST_F(DeviceDetectionLab, GlinetOffTheWhitelistIsFlagged) {
  Router r = Router::start({.flavour = "glinet-axt1800", .packages = {"mihomo"}});
  auto d =
      detect_device_impl({r.address(), "root", r.password()}, {std::nullopt, test::source_dir()}, traces);
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_TRUE(d->ok);
  EXPECT_EQ(d->model, "GL.iNet GL-AXT1800");
  EXPECT_EQ(d->message, "model_not_whitelisted");
  EXPECT_EQ(d->device_mode, "install");
  EXPECT_EQ(flag(r), "1\n");
  EXPECT_EQ(r.exec("uci changes mihomo").out, "");  // committed
}

TEST_F(DeviceDetectionLab, NanoPiOnFriendlyWrt) {
  Router r = Router::start({.flavour = "nanopi-r6s-friendlywrt"});
  DetectDeviceResponse d = detect(r, {"FriendlyElec NanoPi R6S"});
  EXPECT_EQ(d.device_mode, "flash");
  EXPECT_EQ(d.flash_reason, "friendlywrt:banner");
  EXPECT_FALSE(d.flash_tool_path);

  r.write_file("/usr/bin/emmctools-cli", "#!/bin/sh\n", 0755);
  d = detect(r, {"FriendlyElec NanoPi R6S"});
  EXPECT_EQ(d.device_mode, "flash");
  EXPECT_EQ(d.flash_reason, "friendlywrt:emmctools");
  EXPECT_EQ(d.flash_tool_path, "/usr/bin/emmctools-cli");

  // Only the exact model qualifies; the tool is reported whatever the model.
  r.exec("sed -i 's/\"model\": \"FriendlyElec/\"model\": \" FriendlyElec/' /usr/share/lab/ubus/system.board.json");
  d = detect(r, {"FriendlyElec NanoPi R6S"});
  EXPECT_EQ(d.model, " FriendlyElec NanoPi R6S");
  EXPECT_EQ(d.message, "ok");  // the whitelist trims, the mode test does not
  EXPECT_EQ(d.device_mode, "install");
  EXPECT_FALSE(d.flash_reason);
  EXPECT_EQ(d.flash_tool_path, "/usr/bin/emmctools-cli");

  // No banner at all: no match and no error.
  r.exec("rm -f /etc/banner /usr/bin/emmctools-cli && sed -i 's/\" FriendlyElec/\"FriendlyElec/' "
         "/usr/share/lab/ubus/system.board.json");
  d = detect(r, {});
  EXPECT_EQ(d.device_mode, "install");
}

TEST_F(DeviceDetectionLab, NanoPiOnTheProductFirmware) {
  Router r = Router::start({.flavour = "nanopi-r6s-vexa"});
  DetectDeviceResponse d = detect(r, {"FriendlyElec NanoPi R6S"});
  EXPECT_EQ(d, (DetectDeviceResponse{true, "ok", "FriendlyElec NanoPi R6S", "ARMv8 Processor rev 0", "23.05.5",
                                     "aarch64", 84, "/overlay", "upgrade", "vexa:distribution", std::nullopt}));

  r.write_file("/usr/bin/emmctools-cli", "#!/bin/sh\n", 0755);  // the tool wins over the distribution
  d = detect(r, {});
  EXPECT_EQ(d.device_mode, "flash");
  EXPECT_EQ(d.flash_reason, "friendlywrt:emmctools");

  r.exec("rm -f /usr/bin/emmctools-cli && sed -i 's/\"VEXA\"/\"vexa\"/' /usr/share/lab/ubus/system.board.json");
  d = detect(r, {});
  EXPECT_EQ(d.device_mode, "install");
  EXPECT_FALSE(d.flash_reason);
}

TEST_F(DeviceDetectionLab, SessionFailureIsTheErrorText) {
  auto d = detect_device_impl({"127.0.0.1:1", "root", "pw"}, {std::nullopt, dir.path()}, traces);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error(), "connect_failed: Connection refused");
}

}  // namespace
}  // namespace vexa::desktop
