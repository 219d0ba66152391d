// Compatibility packages and dependency checks. Older firmware lacks packages
// that the router package depends on: LuCI's Lua runtime before release 22.04,
// and on GL.iNet's 21.02 firmware the nftables tproxy kernel modules. There the
// deployment installs an empty stand-in package (a dummy, shipped beside the
// main package) in place of the real one; elsewhere it installs the real
// kernel modules of the dependency mode, and removes a dummy that is no longer
// needed. Also: the conflicting proxy packages that a router must not run
// beside this one.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "src/packages/payload_files.h"
#include "src/router_ops/package_manager.h"
#include "src/records.h"
#include "src/result.h"
#include "src/ssh/ssh_session.h"

namespace vexa::desktop::packages {

inline constexpr std::string_view kLuaRuntime = "luci-lua-runtime";
inline constexpr std::string_view kLuaRuntimeDummy = "luci-lua-runtime-dummy";
inline constexpr std::string_view kKmodTun = "kmod-tun";
inline constexpr std::string_view kKmodNftSocket = "kmod-nft-socket";
inline constexpr std::string_view kKmodNftTproxy = "kmod-nft-tproxy";
inline constexpr std::string_view kTproxyDummy = "mihomo-fw3-tproxy-compat-dummy";

// The installed ones of luci-app-openclash and luci-app-nikki, in that order.
Result<std::vector<std::string>> detect_conflicting_packages(const SshSession& session, PackageManager manager);

// Whether the tproxy dummy is needed (a GL.iNet model on release
// 21.02-SNAPSHOT), and why: "kmod_dummy_needed:model={},release={}",
// "kmod_dummy_skipped:model={},release={}" or "kmod_dummy_skipped:board_missing".
struct KmodDummyDecision {
  bool needed = false;
  std::string reason;
};
Result<KmodDummyDecision> kmod_dummy_install_decision(const SshSession& session);

// The Lua dummy's release rule on the value of DISTRIB_RELEASE (releases before
// 22.04 need it): "dummy_needed:release={}", "dummy_skipped:release={}",
// "dummy_skipped:release_unparsed:{}"; the openwrt_release text as read.
struct ReleaseRule {
  bool needed = false;
  std::string reason;
};
ReleaseRule lua_dummy_release_rule(std::string_view openwrt_release_text);

// The kernel-module packages still to install for the mode.
Result<std::vector<std::string>> missing_dependency_packages(const SshSession& session, PackageManager manager,
                                                             DependencyMode mode);

// The compatibility step: installs the dummies that the rules call for
// ("compat_installed:{files};{notes}"), or says why none
// ("compat_skipped:{notes}", "compat_skipped:pkg_manager" on apk).
Result<StepResult> ensure_lua_runtime_dummy(const SshSession& session, PackageManager manager,
                                            const std::filesystem::path& main_package, DependencyMode mode);

// The dependency check after the compatibility step: installs missing kernel
// modules, first removing a tproxy dummy that is no longer needed (and putting it
// back when the modules cannot be installed).
// "package_index_update_skipped:dependencies_satisfied",
// "package_index_updated:dependency_required:installed={}[:stale_dummy_removed]";
// errors "dependency_pkg_update_failed:missing={}:{}",
// "dependency_install_failed:missing={}:{}",
// "dependency_install_failed:missing={}:stale_dummy_restore={ok|failed}:{}".
Result<StepResult> ensure_dependencies_after_compatibility(const SshSession& session, PackageManager manager,
                                                           const std::filesystem::path& main_package,
                                                           DependencyMode mode);

}  // namespace vexa::desktop::packages
