// Compatibility dummies, missing kernel modules and conflicting packages on lab
// routers: GL.iNet's 21.02 firmware (both dummies), plain OpenWrt (real
// modules, a stale dummy removed and put back) and apk. Needs root.
#include <gtest/gtest.h>

#include <algorithm>

#include "src/ssh/command_trace.h"
#include "src/packages/companion_ipk.h"
#include "src/packages/compat_packages.h"
#include "src/packages/pkg_operations.h"
#include "tests/desktop/lab_session.h"
#include "tests/desktop/router_packages.h"
#include "tests/lab/lab_feeds.h"
#include "tests/lab/lab_router.h"

namespace vexa::desktop::packages {
namespace {

using lab::Router;
using testing::plain_package;
using testing::session_of;
using testing::traced_commands;

// Opens every feed of the router and puts the named packages into the last one.
void publish(const Router& r, std::initializer_list<const char*> names) {
  auto urls = lab::feed_urls(r);
  for (const auto& url : urls) lab::open_feed(r, url);
  for (const char* name : names)
    lab::put_feed_package(r, urls.back(), std::string(name) + "_1.0_all.ipk", lab::build_ipk(plain_package(name, "1.0")));
}

bool any_starts_with(const std::vector<std::string>& commands, const std::string& prefix) {
  return std::any_of(commands.begin(), commands.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
}

class CompatLab : public lab::LabTest {
 protected:
  test::TempDir dir;
};

TEST_F(CompatLab, GlinetGetsBothDummies) {
  CommandTraces traces;
  Router r = Router::start({.flavour = "glinet-mt6000"});
  publish(r, {"luci-app-nikki"});
  lab::IpkSpec package = testing::router_package("2026.7.22.6-r1");
  package.control[2].second = "aarch64_cortex-a53";  // this router's
  auto main = testing::write_bundled(dir, package);
  SshSession s = session_of(r, traces);
  EXPECT_TRUE(detect_conflicting_packages(s, PackageManager::opkg).value().empty());
  ASSERT_TRUE(pkg_update(s, PackageManager::opkg).ok());
  ASSERT_TRUE(pkg_install(s, PackageManager::opkg, {"luci-app-nikki"}).ok());
  EXPECT_EQ(detect_conflicting_packages(s, PackageManager::opkg).value(), std::vector<std::string>{"luci-app-nikki"});

  auto decision = kmod_dummy_install_decision(s).value();
  EXPECT_TRUE(decision.needed);
  EXPECT_EQ(decision.reason, "kmod_dummy_needed:model=GL.iNet GL-MT6000,release=21.02-SNAPSHOT");

  auto compat = ensure_lua_runtime_dummy(s, PackageManager::opkg, main, DependencyMode::tproxy);
  ASSERT_TRUE(compat.ok()) << compat.error();
  EXPECT_EQ(compat->message,
            "compat_installed:luci-lua-runtime-dummy_0.0-r1_all.ipk,mihomo-fw3-tproxy-compat-dummy_0.0-r1_all.ipk;"
            "luci_runtime=missing,luci_dummy=missing,dummy_needed:release=21.02-SNAPSHOT;"
            "kmod_socket=missing,kmod_tproxy=missing,kmod_dummy=missing,"
            "kmod_dummy_needed:model=GL.iNet GL-MT6000,release=21.02-SNAPSHOT");
  EXPECT_TRUE(pkg_is_installed(s, PackageManager::opkg, kLuaRuntimeDummy).value());
  EXPECT_TRUE(pkg_is_installed(s, PackageManager::opkg, kTproxyDummy).value());
  EXPECT_EQ(r.exec("ls /tmp/vexa-deployer").out,
            "luci-lua-runtime-dummy_0.0-r1_all.ipk\nmihomo-fw3-tproxy-compat-dummy_0.0-r1_all.ipk\n");

  // With the dummy in place nothing is missing and no list update runs.
  clear_command_traces(traces);
  EXPECT_TRUE(missing_dependency_packages(s, PackageManager::opkg, DependencyMode::tproxy).value().empty());
  EXPECT_EQ(ensure_dependencies_after_compatibility(s, PackageManager::opkg, main, DependencyMode::tproxy)
                .value()
                .message,
            "package_index_update_skipped:dependencies_satisfied");
  EXPECT_FALSE(any_starts_with(traced_commands(traces), "opkg update"));
  EXPECT_EQ(ensure_lua_runtime_dummy(s, PackageManager::opkg, main, DependencyMode::tproxy).value().message,
            "compat_skipped:luci_runtime=missing,luci_dummy=installed;"
            "kmod_socket=missing,kmod_tproxy=missing,kmod_dummy=installed");

  // The router package's dependencies are met by what the dummies provide.
  auto installed = install_companion_ipk(s, PackageManager::opkg, main, kBundledIpkName);
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(r.read_file("/usr/bin/vexa-core"), "core 2026.7.22.6-r1");

  auto missing = install_companion_ipk(s, PackageManager::opkg, dir.path() / "elsewhere" / "main.ipk", kTproxyDummyFile);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "dummy_ipk_not_found:mihomo-fw3-tproxy-compat-dummy_0.0-r1_all.ipk");

  // A router whose board query fails never gets the module dummy.
  r.exec("mkdir -p /usr/libexec/lab/ubus");
  r.write_file("/usr/libexec/lab/ubus/system.board", "#!/bin/sh\nexit 4\n", 0755);
  EXPECT_EQ(kmod_dummy_install_decision(s).value().reason, "kmod_dummy_skipped:board_missing");
  EXPECT_FALSE(kmod_dummy_install_decision(s).value().needed);
}

TEST_F(CompatLab, OpenWrtGetsRealModulesAndLosesAStaleDummy) {
  CommandTraces traces;
  Router r = Router::start({.flavour = "openwrt-23.05"});
  publish(r, {"kmod-nft-socket"});  // kmod-nft-tproxy is not in the feeds yet
  auto main = testing::write_bundled(dir, testing::router_package("2026.7.22.6-r1"));
  SshSession s = session_of(r, traces);

  clear_command_traces(traces);
  EXPECT_EQ(ensure_lua_runtime_dummy(s, PackageManager::opkg, main, DependencyMode::tproxy).value().message,
            "compat_skipped:luci_runtime=missing,luci_dummy=missing,dummy_skipped:release=23.05.5;"
            "kmod_socket=missing,kmod_tproxy=missing,kmod_dummy=missing,"
            "kmod_dummy_skipped:model=Raspberry Pi 4 Model B Rev 1.4,release=23.05.5");
  EXPECT_FALSE(any_starts_with(traced_commands(traces), "opkg update"));
  EXPECT_EQ(ensure_lua_runtime_dummy(s, PackageManager::opkg, main, DependencyMode::tun).value().message,
            "compat_skipped:luci_runtime=missing,luci_dummy=missing,dummy_skipped:release=23.05.5;kmod_mode=tun");

  // A dummy left from an older firmware: removed before the real modules come,
  // and put back when they cannot.
  ASSERT_TRUE(install_companion_ipk(s, PackageManager::opkg, main, kTproxyDummyFile).ok());
  auto failed = ensure_dependencies_after_compatibility(s, PackageManager::opkg, main, DependencyMode::tproxy);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(),
            "dependency_install_failed:missing=kmod-nft-socket,kmod-nft-tproxy:stale_dummy_restore=ok:"
            "pkg_install_failed: status=255 stderr=Collected errors:\n * opkg_install_cmd: Cannot install package "
            "kmod-nft-tproxy.\n");
  EXPECT_TRUE(pkg_is_installed(s, PackageManager::opkg, kTproxyDummy).value());
  EXPECT_FALSE(pkg_is_installed(s, PackageManager::opkg, kKmodNftSocket).value());

  publish(r, {"kmod-nft-tproxy"});
  auto done = ensure_dependencies_after_compatibility(s, PackageManager::opkg, main, DependencyMode::tproxy);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(done->message,
            "package_index_updated:dependency_required:installed=kmod-nft-socket,kmod-nft-tproxy:stale_dummy_removed");
  EXPECT_FALSE(pkg_is_installed(s, PackageManager::opkg, kTproxyDummy).value());
  EXPECT_TRUE(pkg_is_installed(s, PackageManager::opkg, kKmodNftTproxy).value());

  // One module there: the other is missing, and no board query is made.
  ASSERT_TRUE(pkg_remove(s, PackageManager::opkg, kKmodNftTproxy).ok());
  clear_command_traces(traces);
  EXPECT_EQ(missing_dependency_packages(s, PackageManager::opkg, DependencyMode::tproxy).value(),
            std::vector<std::string>{"kmod-nft-tproxy"});
  EXPECT_FALSE(any_starts_with(traced_commands(traces), "ubus"));

  r.exec("mkdir -p /usr/share/lab/hooks");
  r.write_file("/usr/share/lab/hooks/opkg-update", "#!/bin/sh\necho offline >&2\nexit 5\n", 0755);
  auto offline = ensure_dependencies_after_compatibility(s, PackageManager::opkg, main, DependencyMode::tproxy);
  ASSERT_FALSE(offline.ok());
  EXPECT_EQ(offline.error(), "dependency_pkg_update_failed:missing=kmod-nft-tproxy:pkg_update_failed: status=5 stderr=offline\n");
}

TEST_F(CompatLab, ApkInstallsModulesWithoutDummies) {
  CommandTraces traces;
  Router r = Router::start({.flavour = "openwrt-25.12"});
  publish(r, {"kmod-tun", "kmod-nft-socket", "kmod-nft-tproxy"});
  auto main = testing::write_bundled(dir, testing::router_package("2026.7.22.6-r1"));
  SshSession s = session_of(r, traces);
  clear_command_traces(traces);
  EXPECT_EQ(ensure_lua_runtime_dummy(s, PackageManager::apk, main, DependencyMode::tproxy).value().message,
            "compat_skipped:pkg_manager");
  EXPECT_TRUE(traced_commands(traces).empty());

  EXPECT_EQ(ensure_dependencies_after_compatibility(s, PackageManager::apk, main, DependencyMode::tun).value().message,
            "package_index_updated:dependency_required:installed=kmod-tun");
  EXPECT_EQ(ensure_dependencies_after_compatibility(s, PackageManager::apk, main, DependencyMode::tproxy)
                .value()
                .message,
            "package_index_updated:dependency_required:installed=kmod-nft-socket,kmod-nft-tproxy");
  auto commands = traced_commands(traces);
  EXPECT_FALSE(any_starts_with(commands, "apk del"));
  EXPECT_TRUE(any_starts_with(commands, "apk add kmod-nft-socket kmod-nft-tproxy"));
  EXPECT_EQ(ensure_dependencies_after_compatibility(s, PackageManager::apk, main, DependencyMode::tproxy)
                .value()
                .message,
            "package_index_update_skipped:dependencies_satisfied");
}

}  // namespace
}  // namespace vexa::desktop::packages
