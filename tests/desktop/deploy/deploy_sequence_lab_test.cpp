// The whole deployment against lab routers: the steps each kind of router
// gets, the service's state afterwards, and failures injected on the way.
// Needs root.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "src/app/command_surface.h"
#include "src/app/record_json.h"
#include "src/bin/vexa_devtool/dispatcher.h"
#include "src/deploy/deploy_command.h"
#include "src/deploy/deploy_sequence.h"
#include "src/router_ops/switch_marker.h"
#include "src/diagnostics/deploy_log.h"
#include "src/diagnostics/support_pack.h"
#include "src/packages/router_job.h"
#include "src/router_ops/device_detection.h"
#include "src/ssh/command_trace.h"
#include "src/text/shell_quote.h"
#include "src/text/text_format.h"
#include "tests/desktop/fake_account.h"
#include "tests/desktop/fake_env.h"
#include "tests/desktop/lab_session.h"
#include "tests/desktop/legacy_router.h"
#include "tests/desktop/open_pack.h"
#include "tests/desktop/percent_encoding.h"
#include "tests/desktop/recording_handle.h"
#include "tests/desktop/router_packages.h"
#include "tests/desktop/run_program.h"
#include "tests/desktop/secret_fragments.h"
#include "tests/desktop/temp_dir.h"
#include "tests/lab/lab_feeds.h"
#include "tests/lab/lab_router.h"
#include "tests/lab/router_package.h"

namespace vexa::desktop {
namespace {

namespace fs = std::filesystem;
using lab::Router;
using Names = std::vector<std::string>;

constexpr const char* kRemoteIpk = "/tmp/vexa-deployer/luci-app-mihomo.ipk";
constexpr const char* kSubUrl = "https://sub.example/api/v1/client/subscribe/Vexawindows/t0k";
constexpr const char* kAccountPassword = "acc0unt-s3cret";

// Steps every ordinary run on opkg goes through, from the package file to the install.
const Names kOpkgMiddle = {"target_package", "package_architecture", "opkg_key", "upload_ipk", "upgrade_plan",
                           "luci_port_check", "conflict_check", "service_prepare", "service_cleanup",
                           "ensure_packages", "compatibility_packages", "dependency_check", "package_preflight",
                           "install_ipk"};

Names concat(std::initializer_list<Names> parts) {
  Names all;
  for (const Names& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

Names step_names(const DeployResponse& r) {
  Names names;
  for (const auto& s : r.steps) names.push_back(s.name);
  return names;
}

std::string message_of(const DeployResponse& r, const std::string& name) {
  for (const auto& s : r.steps)
    if (s.name == name) return (s.ok ? "ok " : "failed ") + s.message;
  return "<no step " + name + ">";
}

// The records of a log's steps, outside the traces' blocks.
Names step_records(const std::string& log) {
  Names steps;
  bool in_trace = false;
  std::size_t start = 0;
  for (std::size_t lf = log.find('\n'); lf != std::string::npos; start = lf + 1, lf = log.find('\n', start)) {
    std::string line = log.substr(start, lf - start);
    if (line == "command_trace_begin") in_trace = true;
    if (!in_trace && line.starts_with("step:")) steps.push_back(line);
    if (line == "command_trace_end") in_trace = false;
  }
  return steps;
}

Names step_records(const DeployResponse& d) {
  Names steps;
  for (const DeployStep& s : d.steps)
    steps.push_back("step:" + s.name + " ok=" + (s.ok ? "true" : "false") + " message=" + s.message);
  return steps;
}

// A complete account record: written as it is, no account service asked.
DeployPreseed plan_settings() {
  DeployPreseed p;
  p.email = "user@example.com";
  p.account_password = kAccountPassword;
  p.service_id = 9;
  p.userid = 42;
  p.sub_url = kSubUrl;
  p.plan_name = "Basic";
  return p;
}

class DeployLab : public lab::LabTest {
 protected:
  // The desktop program's bundled folder with `main`, the dummies and the signing key.
  fs::path bundle(const lab::IpkSpec& main) {
    fs::path ipk = testing::write_bundled(dir_, main);
    test::write_file(ipk.parent_path() / "key-build.pub", lab::usign_public_key("deploy-lab"));
    return ipk;
  }

  // The base packages and kernel modules a fresh router fetches from its feeds.
  static void open_feeds(const Router& r) {
    for (const std::string& url : lab::feed_urls(r)) lab::open_feed(r, url);
    const std::string url = lab::feed_urls(r).front();
    for (const char* name : {"luci", "luci-base", "kmod-nft-socket", "kmod-nft-tproxy", "kmod-tun"})
      lab::put_feed_package(r, url, std::string(name) + "_1.0_all.ipk",
                            lab::build_ipk(testing::plain_package(name, "1.0")));
  }

  Result<DeployResponse> deploy(const Router& r, const fs::path& ipk, std::optional<DeployPreseed> preseed = {},
                                ApplicationHandle* handle = nullptr) {
    return deploy_impl_with_backup_dir({r.address(), "root", r.password(), ipk.string(), std::nullopt,
                                        std::move(preseed)},
                                       dir_.path() / "backups", handle, world_);
  }

  test::TempDir dir_;
  testing::FastSleeper env_;
  // The shipped settings of the checkout: the tproxy kernel modules, the GL.iNet whitelist.
  World world_{env_, ProgramFolders{std::nullopt, test::source_dir()}, AccountService::built_in()};
};

TEST_F(DeployLab, AFreshOpenwrtRouterWithPlanSettings) {
  Router r = Router::start({});
  open_feeds(r);
  fs::path ipk = bundle(lab::router_package_spec({}));
  testing::RecordingHandle handle(dir_.path());

  auto result = deploy_command(handle, {r.address(), "root", r.password(), ipk.string(), std::nullopt, plan_settings()},
                               world_);
  ASSERT_TRUE(result.ok()) << result.error();
  const DeployResponse& d = *result;
  EXPECT_EQ(step_names(d), concat({{"device_info", "detect_device"}, kOpkgMiddle,
                                   {"service_start", "preseed_uci", "verify_install"}}));
  EXPECT_TRUE(d.ok) << d.message;
  EXPECT_EQ(d.message, "deploy_ok");
  for (const auto& s : d.steps) EXPECT_TRUE(s.ok) << s.name << ": " << s.message;
  EXPECT_EQ(message_of(d, "target_package"),
            "ok package=luci-app-mihomo version=2026.7.22.6-r1 architecture=all dependencies=0");
  EXPECT_EQ(message_of(d, "upgrade_plan"), "ok installed=none target=2026.7.22.6-r1 mode=install legacy_protected=false");
  EXPECT_EQ(message_of(d, "ensure_packages"), "ok packages_installed: luci,luci-base,kmod-nft-socket,kmod-nft-tproxy");
  EXPECT_EQ(message_of(d, "service_prepare"), "ok service_not_present");
  EXPECT_EQ(message_of(d, "service_start"), "ok service_start_requested");
  EXPECT_EQ(d.remote_ipk_path, kRemoteIpk);
  EXPECT_FALSE(d.backup_path);
  ASSERT_TRUE(d.verify);
  EXPECT_TRUE(d.verify->ok && d.verify->service_active && d.verify->ctl_updated) << d.verify->message;
  EXPECT_EQ(d.device_model, "Raspberry Pi 4 Model B Rev 1.4");
  EXPECT_EQ(d.device_is_glinet, false);
  EXPECT_EQ(r.exec("uci -q get mihomo.main.sub_url; uci -q get mihomo.main.enabled").out, std::string(kSubUrl) + "\n0\n");
  EXPECT_EQ(r.exec("pidof vexa-core >/dev/null && echo running").out, "running\n");

  // The page saw every step line in order, a check mark for each.
  int marks = 0;
  for (const auto& e : handle.events()) marks += e.payload.rfind("\"✓ ", 0) == 0;
  EXPECT_EQ(marks, static_cast<int>(d.steps.size()));

  // The log holds the run's traces, redacted: neither password is in it.
  auto logs = fs::directory_iterator(dir_.path() / "app-data/logs");
  std::string log = test::read_file(logs->path());
  EXPECT_NE(log.find("deploy_ok"), std::string::npos);
  EXPECT_NE(log.find("/etc/init.d/mihomo start"), std::string::npos);
  EXPECT_NE(log.find("<redacted_sensitive>"), std::string::npos);
  EXPECT_EQ(log.find(kAccountPassword), std::string::npos);
  EXPECT_EQ(log.find(r.password()), std::string::npos);
  EXPECT_EQ(log.find("t0k"), std::string::npos);
}

// apk: no architecture query, no key, no base packages for an installed
// package; the plan is a reinstall whatever the versions.
TEST_F(DeployLab, AnApkRouterReinstalls) {
  Router r = Router::start({.flavour = "openwrt-25.12"});
  open_feeds(r);
  lab::install_router_package(r, {.version = "2026.8.1-r1"});
  fs::path ipk = bundle(lab::router_package_spec({.architecture = "aarch64_cortex-a53"}));

  auto d = deploy(r, ipk);
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->message, "deploy_ok");
  EXPECT_EQ(step_names(*d), concat({{"device_info", "detect_device"}, kOpkgMiddle, {"service_start", "verify_install"}}));
  EXPECT_EQ(message_of(*d, "package_architecture"), "ok architecture_check_skipped:non_opkg");
  EXPECT_EQ(message_of(*d, "opkg_key"), "ok opkg_key:skipped:apk");
  EXPECT_EQ(message_of(*d, "upgrade_plan"),
            "ok installed=2026.8.1-r1 target=2026.7.22.6-r1 mode=reinstall legacy_protected=false");
  EXPECT_EQ(message_of(*d, "ensure_packages"), "ok packages_skipped:reinstall");
  EXPECT_EQ(message_of(*d, "package_preflight"), "ok package_preflight_skipped:non_opkg");
  EXPECT_EQ(message_of(*d, "install_ipk"), "ok installed:mode=reinstall");
  EXPECT_EQ(message_of(*d, "verify_install"), "ok sub_url_missing");
  EXPECT_EQ(r.exec("apk info -v luci-app-mihomo").out, "luci-app-mihomo-2026.7.22.6-r1\n");
}

// GL.iNet: the flag in the response, LuCI handed over (or the warning when
// the vendor's script is missing), conflicting packages marked; on a router
// without the package there is no settings file to mark, which is a warning.
TEST_F(DeployLab, AGlinetRouterWithConflicts) {
  struct Case {
    bool uninit_script;
    bool installed;
    std::string luci_uninit;
    std::string unsupported_flag;
    std::string warning_line;
  } cases[] = {
      {true, true, "ok luci_uninit_done", "ok unsupported_device_set:conflicts", ""},
      {false, false, "ok warning:non_glinet_stock_firmware_detected,skip_luci_setup",
       "ok warning:unsupported_device_set_failed:unsupported_device_flag_failed: status=1 stderr=",
       "WARNING: Failed to set mihomo.main.unsupported_device=1 after conflict detection: "
       "unsupported_device_flag_failed: status=1 stderr="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.luci_uninit);
    Router r = Router::start({.flavour = "glinet-mt6000"});
    open_feeds(r);
    r.write_file("/tmp/oc.ipk", lab::build_ipk(testing::plain_package("luci-app-openclash", "1.0")));
    auto pre = r.exec("opkg update >/dev/null; opkg install luci /tmp/oc.ipk && rm /tmp/oc.ipk");
    ASSERT_EQ(pre.status, 0) << pre.out << pre.err;
    if (!c.uninit_script) r.exec("rm /usr/bin/uninit_luci.sh");
    if (c.installed) lab::install_router_package(r, {});
    fs::path ipk = bundle(lab::router_package_spec({}));
    testing::RecordingHandle handle(dir_.path());

    auto d = deploy(r, ipk, std::nullopt, &handle);
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(d->message, "deploy_ok");
    EXPECT_EQ(d->device_is_glinet, true);
    Names expected = concat({{"device_info", "detect_device"}, kOpkgMiddle, {"service_start", "verify_install"}});
    *std::find(expected.begin(), expected.end(), "luci_port_check") = "luci_uninit";
    expected.insert(std::find(expected.begin(), expected.end(), "service_prepare"), "unsupported_flag");
    EXPECT_EQ(step_names(*d), expected);
    EXPECT_EQ(message_of(*d, "luci_uninit"), c.luci_uninit);
    EXPECT_EQ(message_of(*d, "conflict_check"), "ok conflicts_detected:luci-app-openclash");
    EXPECT_EQ(message_of(*d, "unsupported_flag"), c.unsupported_flag);
    if (c.installed) {
      EXPECT_EQ(message_of(*d, "ensure_packages"), "ok packages_skipped:reinstall");
      EXPECT_EQ(r.exec("uci -q get mihomo.main.unsupported_device").out, "1\n");
    }
    std::string lines;
    for (const auto& e : handle.events()) lines += e.payload + "\n";
    EXPECT_NE(lines.find("WARNING: Conflicting packages detected: luci-app-openclash. Plugin behavior may be unexpected."),
              std::string::npos);
    EXPECT_EQ(lines.find("Warning: Detected non-GL.iNet stock firmware") != std::string::npos, !c.uninit_script);
    if (!c.warning_line.empty()) {
      EXPECT_NE(lines.find(c.warning_line), std::string::npos) << lines;
    }
  }
}

// An installed package with the proxy switched on and running.
void run_switched_on(const Router& r) {
  lab::install_router_package(r, {});
  auto on = r.exec("uci set mihomo.main.enabled=1 && uci set mihomo.main.sub_url=https://sub.example/x && "
                   "uci commit mihomo && /etc/init.d/mihomo start");
  ASSERT_EQ(on.status, 0) << on.err;
  testing::wait_until(r, "pidof mihomo");
}

// The stop fails once: the switch, which the sequence turned off before it
// stopped, is on again after the deploy.
TEST_F(DeployLab, AFailedStopStillGetsTheSwitchBack) {
  Router r = Router::start({});
  open_feeds(r);
  run_switched_on(r);
  r.write_file("/usr/share/lab/hooks/init-mihomo-stop", "#!/bin/sh\nrm -f \"$0\"\necho 'stop refused' >&2\nexit 1\n",
               0755);
  auto d = deploy(r, bundle(lab::router_package_spec({})));
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->message, "deploy_ok");
  EXPECT_EQ(message_of(*d, "service_prepare"), "failed service_prepare_failed: service_stop_failed: stop refused");
  EXPECT_EQ(message_of(*d, "service_cleanup"), "failed service_cleanup_skipped:prepare_failed");
  EXPECT_EQ(r.exec("uci -q get mihomo.main.enabled").out, "1\n");
  EXPECT_NE(r.exec(std::string("test -e ") + std::string(kSwitchMarker)).status, 0);
  testing::wait_until(r, "pidof mihomo");
}

// A user's unsaved change of the switch (a uci set not committed) is not the
// switch: the run reads, turns and puts back the switch as committed, and the
// user's line stays staged as it was. (Taken for the switch, a staged 0 over a
// committed 1 was committed by the switch-off without its record, for good.)
TEST_F(DeployLab, AUsersStagedSwitchIsNotTheSwitch) {
  for (bool committed_on : {true, false}) {
    SCOPED_TRACE(committed_on ? "committed on, staged off" : "committed off, staged on");
    Router r = Router::start({});
    open_feeds(r);
    run_switched_on(r);
    if (!committed_on) {
      ASSERT_EQ(r.exec("uci set mihomo.main.enabled=0 && uci commit mihomo && /etc/init.d/mihomo restart").status, 0);
      testing::wait_until(r, "! pidof mihomo && pidof vexa-core");
    }
    const std::string on = committed_on ? "1" : "0", staged = committed_on ? "0" : "1";
    ASSERT_EQ(r.exec("uci set mihomo.main.enabled=" + staged).status, 0);
    auto d = deploy(r, bundle(lab::router_package_spec({})));
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(d->message, "deploy_ok") << d->steps.back().name << ": " << d->steps.back().message;
    EXPECT_EQ(message_of(*d, "service_start"),
              committed_on ? "ok service_start_requested" : "ok service_start_requested:switch_off_as_found");
    EXPECT_EQ(r.exec("grep 'option enabled' /etc/config/mihomo").out, "\toption enabled '" + on + "'\n");
    EXPECT_EQ(r.exec("uci changes mihomo").out, "mihomo.main.enabled='" + staged + "'\n");
    EXPECT_NE(r.exec(std::string("test -e ") + std::string(kSwitchMarker)).status, 0);
  }
}

// The update job fails: the service the sequence stopped stays off, switched
// off and disabled at boot; the response carries the verification. The
// switch-off leaves its record for the next deploy; where the record cannot be
// written (the update filled /etc/mihomo) the service goes off all the same and
// the step says the record is missing.
TEST_F(DeployLab, AFailedVerificationLeavesTheServiceOff) {
  struct Case {
    bool fill;
    std::string final_state;
  } cases[] = {
      {false, "ok service_kept_disabled_after_verify_failure"},
      {true, "ok service_kept_disabled_after_verify_failure:switch_marker_missing:switch_marker_write_failed: "
             "status=3 stderr="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fill ? "a full /etc/mihomo" : "a record written");
    Router r = Router::start({});
    open_feeds(r);
    run_switched_on(r);
    r.limit_space("/etc/mihomo", 64 * 1024);
    r.write_file("/usr/share/lab/hooks/ctl-update",
                 std::string("#!/bin/sh\n") + (c.fill ? "head -c 1048576 /dev/zero > /etc/mihomo/fill\n" : "") +
                     "echo 'no profile' >&2\nexit 1\n",
                 0755);
    auto d = deploy(r, bundle(lab::router_package_spec({})));
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(d->message, "verify_failed");
    EXPECT_EQ(message_of(*d, "service_prepare"), "ok service_temporarily_disabled");
    EXPECT_EQ(step_names(*d).back(), "service_final_state");
    const std::string final_state = message_of(*d, "service_final_state");
    EXPECT_EQ(final_state.rfind(c.final_state, 0), 0u) << final_state;
    EXPECT_EQ(final_state.find("No space left on device") != std::string::npos, c.fill) << final_state;
    ASSERT_TRUE(d->verify);
    EXPECT_EQ(d->verify->message, "ctl_update_failed");
    EXPECT_EQ(d->remote_ipk_path, kRemoteIpk);
    EXPECT_EQ(r.exec("uci -q get mihomo.main.enabled").out, "0\n");
    EXPECT_EQ(r.exec(std::string("test -e ") + std::string(kSwitchMarker)).status == 0, !c.fill);  // the next deploy's to undo
    EXPECT_NE(r.exec("/etc/init.d/mihomo enabled").status, 0);
    EXPECT_NE(r.exec("/etc/init.d/mihomo status").status, 0);
  }
}

// Legacy upgrade with plan settings: the snapshot, the legacy service steps and
// the fingerprint refreshed for the account options only, so a change of another
// critical option by the started service is caught, not absorbed.
class LegacyDeployLab : public DeployLab {
 protected:
  void deploy_over_old_router(bool mutate);

  // An earlier deploy switched the proxy off and never back on: its record is there.
  static void left_off_by_an_earlier_deploy(const Router& r) {
    open_feeds(r);
    auto off = r.exec("uci set mihomo.main.enabled=0 && uci commit mihomo && echo " + std::string(kSwitchMarkerText) +
                      " > " + std::string(kSwitchMarker) + " && /etc/init.d/mihomo restart");
    ASSERT_EQ(off.status, 0) << off.err;
    testing::wait_until(r, std::string("! pidof mihomo && ") + testing::kDaemonStarted);
  }
};

void LegacyDeployLab::deploy_over_old_router(bool mutate) {
  const Names legacy_steps = {"device_info", "detect_device", "target_package", "package_architecture", "opkg_key",
                              "upload_ipk", "upgrade_plan", "legacy_upgrade_snapshot", "luci_port_check",
                              "conflict_check", "service_prepare", "service_cleanup", "ensure_packages",
                              "compatibility_packages", "dependency_check", "package_preflight", "install_ipk",
                              "service_start", "preseed_uci", "legacy_upgrade_intended_uci", "verify_install"};
  Router r = testing::running_old_router();
  open_feeds(r);
  if (mutate) {
    r.write_file("/usr/share/lab/hooks/vexa-core-started",
                 "#!/bin/sh\nrm -f \"$0\"\nuci set mihomo.main.proxy_backend=tun && uci commit mihomo\n", 0755);
  }
  auto d = deploy(r, bundle(testing::service_package("2026.7.22.6-r1")), plan_settings());
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(step_names(*d), legacy_steps);
  EXPECT_EQ(message_of(*d, "upgrade_plan"),
            "ok installed=2026.7.22.4-r9 target=2026.7.22.6-r1 mode=upgrade legacy_protected=true");
  EXPECT_EQ(message_of(*d, "legacy_upgrade_snapshot").rfind("ok created:/tmp/vexa-mihomo-installer-upgrade-", 0), 0u);
  EXPECT_EQ(message_of(*d, "service_prepare"), "ok legacy_service_temporarily_disabled");
  EXPECT_EQ(message_of(*d, "service_start"), "ok legacy_service_state_restored");
  EXPECT_EQ(message_of(*d, "legacy_upgrade_intended_uci"), "ok critical_uci_fingerprint_updated_after_preseed");
  if (!mutate) {
    EXPECT_EQ(d->message, "deploy_ok") << message_of(*d, "verify_install");
    EXPECT_EQ(r.exec("uci -q get mihomo.main.sub_url").out, std::string(kSubUrl) + "\n");
    EXPECT_EQ(r.exec("ls -d /tmp/vexa-mihomo-installer-upgrade-* 2>/dev/null").out, "");
  } else {
    EXPECT_EQ(d->message, "verify_failed");
    ASSERT_TRUE(d->verify);
    EXPECT_EQ(d->verify->message,
              "legacy_upgrade_post_start_mutation:check_status=27:safe_restore_ok:legacy_upgrade_snapshot_retained");
    // The old settings back, with the proxy switched off.
    EXPECT_EQ(r.exec("uci -q get mihomo.main.proxy_backend; uci -q get mihomo.main.sub_url").out,
              "tproxy\nhttps://sub.example/old\n");
    EXPECT_EQ(testing::switches(r), "0\n0\n0\n");
    // The next deploy switches it on again.
    EXPECT_EQ(r.exec(std::string("test -e ") + std::string(kSwitchMarker)).status, 0);
  }
}

TEST_F(LegacyDeployLab, AHealthyUpgradeWithPlanSettings) { deploy_over_old_router(false); }
TEST_F(LegacyDeployLab, AProxyBackendChangedOnStartIsNotAbsorbed) { deploy_over_old_router(true); }

// An earlier deploy switched the proxy off and never back on (its record is
// there): the snapshot finds it off, and the upgrade switches it on all the same.
TEST_F(LegacyDeployLab, AProxyLeftOffByAnEarlierDeployIsSwitchedOn) {
  Router r = testing::running_old_router();
  left_off_by_an_earlier_deploy(r);
  if (HasFatalFailure()) return;
  auto d = deploy(r, bundle(testing::service_package("2026.7.22.6-r1")));
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->message, "deploy_ok") << message_of(*d, "verify_install");
  EXPECT_NE(message_of(*d, "legacy_upgrade_snapshot").find(" enabled=false "), std::string::npos);
  EXPECT_EQ(message_of(*d, "service_start"), "ok legacy_service_state_restored:switched_off_by_earlier_deploy");
  EXPECT_EQ(r.exec("uci -q get mihomo.main.enabled").out, "1\n");
  EXPECT_NE(r.exec(std::string("test -e ") + std::string(kSwitchMarker)).status, 0);
  testing::wait_until(r, "pidof mihomo");
}

// An earlier deploy's record, then a legacy upgrade whose check fails (the
// router's resolver does not answer): the restore switched the service on and
// took the record with it, so the user's own switch-off afterwards stands at
// the next deploy, which says so.
TEST_F(LegacyDeployLab, AFailedCheckLeavesNoRecordBesideTheSwitch) {
  Router r = testing::running_old_router();
  left_off_by_an_earlier_deploy(r);
  if (HasFatalFailure()) return;
  r.exec("rm /usr/share/lab/nslookup/openwrt.org");
  const fs::path ipk = bundle(testing::service_package("2026.7.22.6-r1"));
  auto d = deploy(r, ipk);
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->message, "verify_failed");
  EXPECT_EQ(message_of(*d, "verify_install").rfind("failed legacy_upgrade_verify_failed:version_ok=true:check_status=20", 0),
            0u) << message_of(*d, "verify_install");
  EXPECT_EQ(r.exec("uci -q get mihomo.main.enabled").out, "1\n");
  EXPECT_NE(r.exec(std::string("test -e ") + std::string(kSwitchMarker)).status, 0);

  auto user_off = r.exec("uci set mihomo.main.enabled=0 && uci commit mihomo && /etc/init.d/mihomo restart");
  ASSERT_EQ(user_off.status, 0) << user_off.err;
  testing::wait_until(r, std::string("! pidof mihomo && ") + testing::kDaemonStarted);
  auto next = deploy(r, ipk);
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(next->message, "deploy_ok") << next->steps.back().name << ": " << next->steps.back().message;
  EXPECT_EQ(message_of(*next, "service_start"), "ok service_start_requested:switch_off_as_found");
  EXPECT_EQ(r.exec("uci -q get mihomo.main.enabled").out, "0\n");
}

// Neither the legacy preparation can commit its switch-off nor the safe state
// its switches (a read-only /etc/config): nothing of theirs is left staged for
// a later commit to take, and a user's unsaved change of mihomo stays staged.
// The next deploy, on a writable /etc/config, ends with the switch on, as the
// user had it, and the user's change still staged.
TEST_F(LegacyDeployLab, ASafeStateThatCannotCommitLeavesTheSwitchAsTheUserHadIt) {
  Router r = testing::running_old_router();
  open_feeds(r);
  const std::string users = "mihomo.main.mode='global'\n";
  ASSERT_EQ(r.exec("uci set mihomo.main.mode=global").status, 0);
  ASSERT_EQ(r.exec("mount --bind /etc/config /etc/config && mount -o remount,ro,bind /etc/config").status, 0);
  const fs::path ipk = bundle(testing::service_package("2026.7.22.6-r1"));
  auto d = deploy(r, ipk);
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->message, "service_prepare_failed");
  EXPECT_EQ(message_of(*d, "service_prepare"), "failed legacy_upgrade_service_prepare_failed");
  EXPECT_EQ(message_of(*d, "legacy_upgrade_restore"), "failed legacy_upgrade_restore_failed:snapshot_retained");
  EXPECT_EQ(r.exec("uci changes mihomo; ls -A /tmp/.uci").out, users + "mihomo\n");
  EXPECT_EQ(r.exec("uci -q get mihomo.main.enabled").out, "1\n");
  ASSERT_EQ(r.exec("umount /etc/config").status, 0);

  auto next = deploy(r, ipk);
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(next->message, "deploy_ok") << message_of(*next, "verify_install");
  EXPECT_NE(message_of(*next, "legacy_upgrade_snapshot").find(" enabled=true "), std::string::npos);
  EXPECT_EQ(message_of(*next, "service_start"), "ok legacy_service_state_restored");
  EXPECT_EQ(testing::switches(r), "1\n1\n1\n");
  testing::wait_until(r, "pidof mihomo");
  EXPECT_EQ(r.exec("uci changes mihomo").out, users);
  EXPECT_EQ(r.exec("grep -c global /etc/config/mihomo").out, "0\n");
}

// A user's unsaved change of the switch on a legacy run: the snapshot takes
// the switch as committed and no script commits the user's line. The service
// then runs as the user's line says, not as the snapshot, so the upgrade is
// not taken for restored: it fails, the switch committed as it was, the
// user's line staged, no record; once they drop it, the next deploy finds the
// switch as it was. (Taken for the switch, the user's line was committed.)
TEST_F(LegacyDeployLab, AUsersStagedSwitchIsNotTheSwitch) {
  for (bool committed_on : {true, false}) {
    SCOPED_TRACE(committed_on ? "committed on, staged off" : "committed off, staged on");
    Router r = testing::running_old_router();
    open_feeds(r);
    if (!committed_on) {
      ASSERT_EQ(r.exec("uci set mihomo.main.enabled=0 && uci commit mihomo && /etc/init.d/mihomo restart").status, 0);
      testing::wait_until(r, std::string("! pidof mihomo && ") + testing::kDaemonStarted);
    }
    const std::string on = committed_on ? "1" : "0", staged = committed_on ? "0" : "1";
    const std::string committed = "\toption enabled '" + on + "'\n";
    ASSERT_EQ(r.exec("uci set mihomo.main.enabled=" + staged).status, 0);
    const fs::path ipk = bundle(testing::service_package("2026.7.22.6-r1"));
    auto d = deploy(r, ipk);
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(d->message, "install_failed");
    EXPECT_NE(message_of(*d, "legacy_upgrade_snapshot").find(std::string(" enabled=") + (committed_on ? "true " : "false ")),
              std::string::npos) << message_of(*d, "legacy_upgrade_snapshot");
    EXPECT_EQ(message_of(*d, "install_ipk").rfind("failed legacy_upgrade_restore_failed:", 0), 0u)
        << message_of(*d, "install_ipk");
    EXPECT_EQ(r.exec("grep 'option enabled' /etc/config/mihomo").out, committed);
    EXPECT_EQ(r.exec("uci changes mihomo").out, "mihomo.main.enabled='" + staged + "'\n");
    EXPECT_NE(r.exec(std::string("test -e ") + std::string(kSwitchMarker)).status, 0);

    ASSERT_EQ(r.exec("uci revert mihomo").status, 0);
    auto next = deploy(r, ipk);
    ASSERT_TRUE(next.ok()) << next.error();
    EXPECT_EQ(next->message, "deploy_ok") << next->steps.back().name << ": " << next->steps.back().message;
    EXPECT_EQ(r.exec("grep 'option enabled' /etc/config/mihomo").out, committed);
  }
}

// An earlier deploy's record that no deploy can remove (a read-only
// /etc/mihomo): the legacy run installs, warns and leaves the switch off beside
// the record, as an ordinary run does, and its verification expects the proxy
// off.
TEST_F(LegacyDeployLab, ARecordThatCannotBeRemovedKeepsTheSwitchOff) {
  Router r = Router::start({});
  testing::install_service_package(r, "2026.7.22.4-r9");
  testing::lay_router_world(r);
  open_feeds(r);
  const std::string record(kSwitchMarker), text(kSwitchMarkerText);
  auto laid = r.exec("uci set mihomo.main.enabled=0 && uci commit mihomo && mkdir -p /etc/mihomo && echo " + text +
                     " > " + record + " && /etc/init.d/mihomo enable && /etc/init.d/mihomo restart && " +
                     "mount --bind /etc/mihomo /etc/mihomo && mount -o remount,ro,bind /etc/mihomo");
  ASSERT_EQ(laid.status, 0) << laid.err;
  testing::wait_until(r, std::string("! pidof mihomo && ") + testing::kDaemonStarted);

  auto d = deploy(r, bundle(testing::service_package("2026.7.22.6-r1")));
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->message, "switch_marker_remove_failed") << message_of(*d, "install_ipk");
  EXPECT_EQ(message_of(*d, "install_ipk"),
            "ok installed:mode=upgrade:pkg_update_skipped:upgrade:legacy_upgrade_restore_ok:"
            "switch_left_off_beside_record");
  const std::string warning = message_of(*d, "switch_marker");
  EXPECT_EQ(warning.rfind("ok warning:switch_marker_remove_failed: stderr=rm: can't remove", 0), 0u) << warning;
  EXPECT_EQ(message_of(*d, "service_start"), "ok legacy_service_state_restored:switch_left_off_beside_record");
  ASSERT_TRUE(d->verify);
  EXPECT_TRUE(d->verify->ok) << d->verify->message;
  EXPECT_EQ(testing::switches(r), "0\n0\n0\n");
  EXPECT_EQ(r.read_file(record), text + "\n");
  EXPECT_NE(r.exec("pidof mihomo").status, 0);
  r.exec("umount /etc/mihomo");
}

// A failing install on a legacy run says what the restore gave; the old
// service runs again.
TEST_F(DeployLab, AFailedLegacyInstallReportsTheRestore) {
  Router r = testing::running_old_router();
  open_feeds(r);
  r.write_file("/usr/share/lab/hooks/opkg-install",
               "#!/bin/sh\ncase \"$*\" in *--noaction*) exit 0;; *luci-app-mihomo.ipk*) exit 255;; esac\n", 0755);
  auto d = deploy(r, bundle(testing::service_package("2026.7.22.6-r1")), plan_settings());
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->message, "install_failed");
  EXPECT_EQ(step_names(*d).back(), "install_ipk");
  EXPECT_EQ(message_of(*d, "install_ipk"), "failed legacy_upgrade_install_failed:legacy_upgrade_restore_ok");
  EXPECT_EQ(d->remote_ipk_path, kRemoteIpk);
  EXPECT_EQ(r.exec("opkg list-installed luci-app-mihomo").out, "luci-app-mihomo - 2026.7.22.4-r9\n");
  testing::wait_for_started_service(r);
  EXPECT_EQ(testing::switches(r), "1\n1\n1\n");
}

// The router stops answering SSH while the install job runs: the polls run
// out and the install is a failed step, not a success and not a hang.
TEST_F(DeployLab, SshRefusedDuringTheInstallPollsIsATimeout) {
  Router r = Router::start({});
  open_feeds(r);
  r.write_file("/usr/share/lab/hooks/opkg-install",
               "#!/bin/sh\ncase \"$*\" in *--noaction*) exit 0;; *luci-app-mihomo.ipk*) lab-ssh off; exec sleep 600;; "
               "esac\n",
               0755);
  auto d = deploy(r, bundle(lab::router_package_spec({})));
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->message, "install_failed");
  EXPECT_EQ(message_of(*d, "install_ipk"), "failed main_package_install_poll_timeout");
  EXPECT_EQ(env_.sleeps, 90);
}

// ---- A failed deploy never leaves the router worse than before ----

// How a row's router misbehaves while the run's clock moves: its SSH server
// comes back after so many sleeps of the run (an outage of that many polls), or
// it reboots and, once back, refuses SSH for so many sleeps more (the polls of
// an install the reboot cut short run out without a login each).
struct Outage {
  enum Kind { none, ssh_back_after, reboot } kind = none;
  int sleeps = 0;
};

// What a row's first run must end with.
struct Ending {
  std::string code;         // the response's message ("" when the run was killed: no response)
  std::string failed_step;  // the first failed step: where the run ended ("": none failed)
  std::string restore;      // the service_restore step, or how it begins ("" when there is none)
  const char* runs;         // the package version installed afterwards
  // The switch left off with the deploy's record of it and the kernel stopped;
  // otherwise the switch is on, no record is left and the kernel runs.
  bool left_off = false;
  bool users_own = false;  // the switch left off is its user's: no record
  std::string start;       // the message of its step service_start, when the row says
};

constexpr const char* kOld = "2026.7.22.5-r1";  // too new for a legacy upgrade
constexpr const char* kNew = "2026.7.22.6-r1";

// The desktop killed (SIGKILL) in a row's first run: in the pause after the
// stop, or at random points of the run (as many as the row's `kills`).
enum class Kill { none, after_stop, at_random };

// What the deploy after a row's first run must end with. By default
// "deploy_ok" with the switch on and the kernel running, its start step saying
// why when the first run left the switch off with its record.
struct Next {
  bool switch_on = true;  // else off and the kernel stopped
  std::string start;      // the message of its step service_start ("": as said above)
  std::string code = "deploy_ok";
  std::string marker;     // how its warning step switch_marker begins, the record then kept; "": no such step
};

struct FailureRow {
  const char* what;
  bool opkg_only = false;
  // Hooks laid in the router before the run; `manager` is "opkg" or "apk".
  std::function<void(const Router&, const std::string& manager)> inject;
  Outage outage;
  Ending opkg;
  std::optional<Ending> apk;  // when apk ends otherwise
  // Puts the fault right before the second deploy (the disk freed, the password back).
  std::function<void(const Router&)> heal;
  const char* runs_before = kOld;  // switched on and running before the run
  Kill kill = Kill::none;          // the desktop's deploy command runs it in a process of its own
  int kills = 1;                   // the row played so many times
  int sleeps = -1;                 // the run's sleeps, when the row counts them
  bool quick_clock = false;        // the router has nothing to get done while the run waits
  bool no_first_run = false;       // the router's state comes from `inject` and `user` alone
  // The user's own act after the run (and `heal`): vexa-core's switch, a logout, uci.
  std::function<void(const Router&)> user;
  std::optional<Next> next;
  std::function<void(const Router&)> after;  // puts the router right for the next row
};

// One-shot hook scripts: each removes itself, so the next run goes clean.
std::string hook(const std::string& body) { return "#!/bin/sh\n" + body + "\nexit 0\n"; }
std::string install_hook(const std::string& manager) {
  return "/usr/share/lab/hooks/" + std::string(manager == "opkg" ? "opkg-install" : "apk-add");
}
// The package manager refuses the install before it touches a file.
void refuse_install(const Router& r, const std::string& manager) {
  r.write_file(install_hook(manager),
               hook("case \"$*\" in *--noaction*) ;; *luci-app-mihomo.ipk*) rm -f \"$0\"; echo 'disk I/O error' "
                    ">&2; exit 255;; esac"),
               0755);
}
// SSH goes away, once, when the login shell is given a command that holds `text`.
void cut_ssh_at(const Router& r, const std::string& text) {
  testing::set_login_shell(r, "case \"$2\" in *\"" + text +
                                  "\"*) [ -e /tmp/lab-cut-done ] || { touch /tmp/lab-cut-done; lab-ssh off; };; esac");
}

const Ending kOldBack{"", "", "ok service_restarted:old_package_unchanged", kOld};

Ending old_back(std::string code, std::string step) {
  Ending e = kOldBack;
  e.code = std::move(code);
  e.failed_step = std::move(step);
  return e;
}

const std::vector<FailureRow>& failure_rows() {
  static const std::vector<FailureRow> rows = {
      {.what = "feeds unreachable while dependencies are missing",
       .inject =
           [](const Router& r, const std::string& m) {
             r.exec((m == "opkg" ? "opkg remove" : "apk del") + std::string(" kmod-nft-socket kmod-nft-tproxy"));
             r.write_file("/usr/share/lab/hooks/" + m + "-update",
                          hook("rm -f \"$0\"; echo 'feeds unreachable' >&2; exit 4"), 0755);
           },
       .opkg = old_back("package_prep_failed", "dependency_check")},
      {.what = "the install's dry run refused",
       .opkg_only = true,
       .inject =
           [](const Router& r, const std::string&) {
             r.write_file(install_hook("opkg"), hook("case \"$*\" in *--noaction*) rm -f \"$0\"; exit 255;; esac"),
                          0755);
           },
       .opkg = old_back("package_prep_failed", "package_preflight")},
      {.what = "the install refused, the old package kept",
       .inject = refuse_install,
       .opkg = old_back("install_failed", "install_ipk")},
      // opkg's install job goes on and its polls ride the outage out; the main
      // login is gone with it. apk's install dies with the session that ran it.
      {.what = "SSH away during the install",
       .inject =
           [](const Router& r, const std::string& m) {
             r.write_file(install_hook(m),
                          hook("case \"$*\" in *--noaction*) ;; *luci-app-mihomo.ipk*) rm -f \"$0\"; lab-ssh off;; esac"),
                          0755);
           },
       .outage = {Outage::ssh_back_after, 4},
       .opkg = {"service_start_failed", "service_start", "ok service_restarted:new_package_installed", kNew},
       .apk = old_back("install_failed", "install_ipk")},
      // Cut at the verification's subscription check and away through its retry:
      // the package it started runs on; an error is no verdict to switch it off.
      {.what = "SSH away during the verification",
       .inject =
           [](const Router& r, const std::string&) {
             cut_ssh_at(r, "mihomo.main.sub_url 2>/dev/null");
           },
       .outage = {Outage::ssh_back_after, 1000},
       .opkg = {"verify_failed", "verify_install", "", kNew}},
      {.what = "a reboot during the install",
       .inject =
           [](const Router& r, const std::string& m) {
             r.write_file(install_hook(m),
                          hook("case \"$*\" in *--noaction*) ;; *luci-app-mihomo.ipk*) rm -f \"$0\"; "
                               "/usr/libexec/lab/reboot; exec sleep 600;; esac"),
                          0755);
           },
       .outage = {Outage::reboot, 80},
       .opkg = old_back("install_failed", "install_ipk")},
  };
  return rows;
}

// The install refused, and SSH cut for a while once the restore after it sends
// a command holding `text`.
FailureRow restore_cut_at(const char* what, std::string text) {
  return {.what = what,
          .inject =
              [text](const Router& r, const std::string& m) {
                refuse_install(r, m);
                cut_ssh_at(r, text);
              },
          .outage = {Outage::ssh_back_after, 3},
          .opkg = old_back("install_failed", "install_ipk"),
          .heal = [](const Router& r) { EXPECT_EQ(r.exec("test -e /tmp/lab-cut-done").status, 0) << "SSH never cut"; }};
}

// Runs that end with the service switched off by the deploy (or that must not
// start it), and the next deploy that switches it on again.
const std::vector<FailureRow>& switch_off_rows() {
  static const std::vector<FailureRow> rows = {
      // The record the run left makes the next deploy switch the service on; the
      // deploy log of the killed run holds its steps up to the stop.
      {.what = "the deployer killed right after the stop", .opkg = {"", "", "", kOld, true}, .kill = Kill::after_stop},
      // Wherever the kill falls, no record stands beside a switch that is on.
      {.what = "the deployer killed at random points",
       .opkg_only = true,
       .opkg = {"", "", "", nullptr},
       .kill = Kill::at_random,
       .kills = 10},
      // The restore rides the outage out, whatever command it was at.
      restore_cut_at("SSH cut at the restore's first command", "pidof opkg"),
      restore_cut_at("SSH cut before the restore's switch-on", "exit 5; fi"),
      // A refused password is an answer: no wait, no second try, the record left.
      {.what = "the password changed after the stop",
       .inject =
           [](const Router& r, const std::string&) {
             r.write_file("/usr/share/lab/hooks/init-mihomo-stop",
                          hook("rm -f \"$0\"; cp /etc/shadow /tmp/lab-shadow; sed -i 's#^root:[^:]*:#root:*:#' "
                               "/etc/shadow"),
                          0755);
           },
       .opkg = {"install_failed", "install_ipk", "failed service_restore_failed: auth_failed: [Session(-18)]", kOld,
                true},
       .heal = [](const Router& r) { r.exec("cp /tmp/lab-shadow /etc/shadow"); },
       .sleeps = 1},  // the pause after the stop
      {.what = "a same-version reinstall refused",
       .inject = refuse_install,
       .opkg = {"install_failed", "install_ipk", "ok service_restarted:old_package_unchanged", kNew},
       .runs_before = kNew},
      // The install replaced the scripts and /usr/bin/mihomo, then found the
      // kernel's folder full: the old version in the database, its files not.
      {.what = "a kernel write failing after other files were replaced",
       .inject = [](const Router& r, const std::string&) { r.limit_space("/usr/share/mihomo", 64 * 1024); },
       .opkg = {"install_failed", "install_ipk", "failed service_left_stopped:package_state_unknown", kOld, true},
       .heal =
           [](const Router& r) {
             EXPECT_EQ(r.exec("ls -A /usr/share/mihomo").out, "") << "what the failed write left";
             r.exec("umount /usr/share/mihomo");
           }},
      // Nothing starts while the job runs; it ends after the run, installing
      // the new package with the service stopped.
      {.what = "the install job still running when the poll gives up",
       .opkg_only = true,
       .inject =
           [](const Router& r, const std::string&) {
             r.write_file(install_hook("opkg"),
                          hook("case \"$*\" in *--noaction*) ;; *luci-app-mihomo.ipk*) rm -f \"$0\"; "
                               "while [ ! -e /tmp/lab-release ]; do sleep 1; done;; esac"),
                          0755);
           },
       .opkg = {"install_failed", "install_ipk", "failed service_left_stopped:install_job_pending", kOld, true},
       .heal =
           [](const Router& r) {
             r.exec("touch /tmp/lab-release");
             testing::wait_until(r, "test -f /tmp/vexa-deployer/main-install.rc");
             EXPECT_EQ(r.read_file("/tmp/vexa-deployer/main-install.rc"), "0\n");
           },
       .quick_clock = true},
      // The failed run keeps the new package off; the next deploy switches it on.
      {.what = "a one-off verification failure",
       .inject =
           [](const Router& r, const std::string&) {
             r.write_file("/usr/share/lab/hooks/ctl-update", hook("rm -f \"$0\"; echo 'no profile' >&2; exit 1"),
                          0755);
           },
       .opkg = {"verify_failed", "verify_install", "", kNew, true}},
      // The switch-off can neither write its record (a read-only /etc/mihomo)
      // nor commit the switch back on (once: uci fails a commit that switches
      // on): it is left off without a record, and the start switches it on
      // again all the same.
      {.what = "a switch-off that can neither write its record nor switch back on",
       .opkg_only = true,
       .inject =
           [](const Router& r, const std::string&) {
             auto laid = r.exec(
                 "mkdir -p /etc/mihomo && mv /sbin/uci /sbin/uci.real && mount --bind /etc/mihomo /etc/mihomo && "
                 "mount -o remount,ro,bind /etc/mihomo");
             ASSERT_EQ(laid.status, 0) << laid.err;
             // The commit is the last word; the lines it commits are staged
             // under its package's name (router_ops/mihomo_commit.h).
             r.write_file("/sbin/uci",
                          "#!/bin/sh\ncase \" $* \" in *\" commit \"*) for pkg; do :; done; "
                          "grep -q \"enabled '0'\" /etc/config/mihomo && "
                          "grep -q \"^$pkg.main.enabled='1'$\" \"/tmp/.uci/$pkg\" && "
                          "mv -f /sbin/uci.real /sbin/uci && exit 1;; esac\nexec /sbin/uci.real \"$@\"\n",
                          0755);
           },
       .opkg = {"deploy_ok", "service_prepare", "", kNew, false, false, "ok service_start_requested"},
       .heal =
           [](const Router& r) {
             EXPECT_NE(r.exec("test -e /sbin/uci.real").status, 0) << "uci never refused the switch back on";
             r.exec("umount /etc/mihomo; [ ! -e /sbin/uci.real ] || mv -f /sbin/uci.real /sbin/uci");
           }},
  };
  return rows;
}

class DeployFailureLab : public DeployLab {
 protected:
  // `version` switched on, enabled at boot and running, with a subscription
  // for the verification's update; no hooks, a plain login shell.
  static void run_package(const Router& r, const char* version) {
    r.exec("rm -rf /usr/share/lab/hooks/* /tmp/lab-cut-done /tmp/lab-release; "
           "sed -i 's#/bin/testsh$#/bin/ash#' /etc/passwd");
    lab::install_router_package(r, {.version = version});
    auto on = r.exec("uci set mihomo.main.enabled=1 && uci set mihomo.main.sub_url=https://sub.example/x && "
                     "uci commit mihomo && /etc/init.d/mihomo enable && /etc/init.d/mihomo restart");
    ASSERT_EQ(on.status, 0) << on.err;
    testing::wait_until(r, "pidof mihomo");
  }

  static std::string installed_version(const Router& r, const std::string& manager) {
    return r.exec(manager == "opkg" ? "opkg list-installed luci-app-mihomo | cut -d' ' -f3"
                                    : "apk info -v luci-app-mihomo | sed 's/^luci-app-mihomo-//'")
        .out;
  }

  // The switch, the deploy's record and the kernel: off, there (unless the
  // switch is the user's) and stopped, or on, gone and running.
  static void expect_service(const Router& r, bool left_off, bool users_own = false) {
    EXPECT_EQ(r.exec("uci -q get mihomo.main.enabled").out, left_off ? "0\n" : "1\n");
    EXPECT_EQ(r.exec(std::string("test -e ") + std::string(kSwitchMarker)).status == 0, left_off && !users_own);
    if (left_off) {
      EXPECT_NE(r.exec("pidof mihomo").status, 0);
    } else {
      testing::wait_until(r, "pidof mihomo");
    }
  }

  // Plays the row's outage on each sleep of the run.
  std::function<void(int)> outage(const Router& r, const Outage& o, const std::string& manager);

  // The desktop's deploy command runs in a process of its own on `env`, with
  // its application folders under `app`, and is killed (SIGKILL) once
  // `kill_now` answers true (asked every 50 ms, for at most 60 s); false when
  // it ended first.
  bool deploy_killed(const Router& r, const fs::path& ipk, const fs::path& app, Env& env,
                     const std::function<bool()>& kill_now);

  // The row's first run killed as it says; its deploy log is checked.
  void first_run_killed(const Router& r, const fs::path& ipk, const FailureRow& row, const Names& full_run);

  // The row's first run answers; its response and its log are checked.
  void first_run_answers(const Router& r, const fs::path& ipk, const FailureRow& row, const Ending& expected,
                         const std::string& manager);

  // The deploy after the first run (the fault put right, the user's act done).
  void next_deploy(const Router& r, const fs::path& ipk, const FailureRow& row, bool left_off);

  void play(const std::string& flavour, const std::string& manager, const std::vector<FailureRow>& rows,
            bool then_switched_off_by_user = false);

  std::chrono::milliseconds full_run_{0};  // how long the last whole deploy took

  // A router whose user had the service switched off.
  void deploy_switched_off_by_user(const Router& r, const fs::path& ipk);
};

std::function<void(int)> DeployFailureLab::outage(const Router& r, const Outage& o, const std::string& manager) {
  if (o.kind == Outage::none) return nullptr;
  r.exec("touch /tmp/lab-not-rebooted");  // /tmp goes with a reboot
  auto off_for = std::make_shared<int>(-1);  // sleeps since the SSH server went away
  // apk's restore logs in within 45 sleeps of the reboot; opkg's polls go on for 90.
  const int refused = manager == "opkg" ? o.sleeps : 3;
  return [&r, o, off_for, refused](int) {
    if (o.kind == Outage::reboot && *off_for < 0 && r.exec("test -e /tmp/lab-not-rebooted").status != 0) {
      EXPECT_TRUE(lab::answers_after_reboot(r, "echo up", "up\n"));
      r.refuse_ssh();
      *off_for = 0;
    }
    if (o.kind == Outage::ssh_back_after && *off_for < 0 && r.exec("test -e /tmp/run/lab-ssh-off").status == 0)
      *off_for = 0;
    if (*off_for >= 0 && ++*off_for == (o.kind == Outage::reboot ? refused : o.sleeps)) r.restore_ssh();
  };
}

bool DeployFailureLab::deploy_killed(const Router& r, const fs::path& ipk, const fs::path& app, Env& env,
                                     const std::function<bool()>& kill_now) {
  // The test process runs no other thread: the child may go on with all it holds.
  const pid_t pid = ::fork();
  if (pid < 0) ADD_FAILURE() << "fork failed";
  if (pid < 0) return false;
  if (pid == 0) {
    World world(env, world_.folders, world_.account);
    testing::RecordingHandle handle(app);
    (void)deploy_command(handle, {r.address(), "root", r.password(), ipk.string(), std::nullopt, std::nullopt},
                         world);
    ::_exit(0);
  }
  bool seen = false, ended = false;
  int status = 0;
  for (int i = 0; i < 1200 && !seen && !ended; ++i) {
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    seen = !ended && kill_now();
    if (!seen && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(seen || ended) << "60 s and the deploy never got to where it is killed";
  return seen && WIFSIGNALED(status);
}

void DeployFailureLab::first_run_killed(const Router& r, const fs::path& ipk, const FailureRow& row,
                                        const Names& full_run) {
  const fs::path app = dir_.path() / "killed";
  fs::remove_all(app);
  if (row.kill == Kill::after_stop) {
    // The deployer pauses 5 s after the stop before it goes on: a real clock.
    const std::string stopped = "[ \"$(uci -q get mihomo.main.enabled)\" = 0 ] && ! pidof mihomo && ! pidof vexa-core";
    ASSERT_TRUE(deploy_killed(r, ipk, app, Env::system(), [&] { return r.exec(stopped).status == 0; }))
        << "the deploy ended before it was killed";
  } else {
    // Anywhere from the first step to near the end of a whole run.
    static std::random_device seed;
    const unsigned drawn = seed();
    std::mt19937 random(drawn);
    const auto at = std::chrono::milliseconds(std::uniform_int_distribution<std::int64_t>(
        50, std::max<std::int64_t>(100, full_run_.count() * 8 / 10))(random));
    SCOPED_TRACE("killed after " + std::to_string(at.count()) + " ms (seed " + std::to_string(drawn) + ")");
    // Counted from the start of its log: a kill before the deploy command has
    // begun one leaves nothing to check (a loaded machine took that long).
    std::optional<std::chrono::steady_clock::time_point> start;
    const bool killed = deploy_killed(r, ipk, app, env_, [&] {
      const auto now = std::chrono::steady_clock::now();
      if (!start && latest_log_file(app / "app-data/logs").ok()) start = now;
      return start && now - *start >= at;
    });
    // Whatever the run was doing, a record never stands beside a switch that is on.
    EXPECT_NE(r.exec("[ \"$(uci -q get mihomo.main.enabled)\" = 1 ] && [ -e " + std::string(kSwitchMarker) + " ]").status,
              0);
    if (!killed) return;  // a quicker run than the one timed: its whole log replaced the running one
  }
  if (HasFatalFailure()) return;

  // The killed run's log: its head, then the steps done so far, each line whole.
  auto file = latest_log_file(app / "app-data/logs");
  ASSERT_TRUE(file.ok()) << file.error();
  const std::string log = test::read_file(*file);
  ASSERT_NE(log.find("\nok: false\nmessage: deploy_in_progress\n"), std::string::npos) << log;
  ASSERT_EQ(log.back(), '\n') << log;
  Names steps;
  for (const std::string& line : step_records(log)) steps.push_back(line.substr(5, line.find(' ') - 5));
  ASSERT_LE(steps.size(), full_run.size()) << log;
  EXPECT_TRUE(std::equal(steps.begin(), steps.end(), full_run.begin())) << log;
  if (row.kill == Kill::after_stop) {  // in the pause that ends the service preparation
    EXPECT_EQ(step_records(log).back(), "step:conflict_check ok=true message=no_conflicts") << log;
  }
}

void DeployFailureLab::first_run_answers(const Router& r, const fs::path& ipk, const FailureRow& row,
                                         const Ending& expected, const std::string& manager) {
  const int sleeps_before = env_.sleeps;
  env_.on_sleep = outage(r, row.outage, manager);
  if (row.quick_clock) env_.max_real_pause = std::chrono::milliseconds(20);
  testing::RecordingHandle handle(dir_.path());
  auto d = deploy_command(handle, {r.address(), "root", r.password(), ipk.string(), std::nullopt, std::nullopt},
                          world_);
  env_.on_sleep = nullptr;
  env_.max_real_pause = testing::FastSleeper::kMaxRealPause;
  if (r.exec("test -e /tmp/run/lab-ssh-off").status == 0) r.restore_ssh();  // an outage that outlasted the run

  ASSERT_TRUE(d.ok()) << d.error();
  const DeployResponse& response = *d;
  if (!expected.start.empty()) EXPECT_EQ(message_of(response, "service_start"), expected.start);
  auto failed = std::find_if(response.steps.begin(), response.steps.end(), [](const DeployStep& s) { return !s.ok; });
  if (expected.failed_step.empty()) {
    EXPECT_EQ(failed, response.steps.end()) << failed->name << ": " << failed->message;
    EXPECT_EQ(response.message, expected.code);
    return;
  }
  ASSERT_NE(failed, response.steps.end()) << "no step failed: " << response.message;
  EXPECT_EQ(response.message, expected.code) << failed->name << ": " << failed->message;
  EXPECT_EQ(failed->name, expected.failed_step) << failed->message;
  const std::string restore = message_of(response, "service_restore");
  if (expected.restore.empty()) {
    EXPECT_EQ(restore, "<no step service_restore>");
  } else {
    EXPECT_EQ(restore.rfind(expected.restore, 0), 0u) << restore;
  }
  if (row.sleeps >= 0) EXPECT_EQ(env_.sleeps - sleeps_before, row.sleeps);
  std::string log = test::read_file(*latest_log_file(dir_.path() / "app-data/logs"));
  EXPECT_NE(log.find("\nstep:" + failed->name + " ok=false message="), std::string::npos) << log.substr(0, 2000);
}

void DeployFailureLab::next_deploy(const Router& r, const fs::path& ipk, const FailureRow& row, bool left_off) {
  const Next next = row.next.value_or(Next{});
  const auto start = std::chrono::steady_clock::now();
  auto again = deploy(r, ipk);
  full_run_ = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->message, next.code) << again->steps.back().name << ": " << again->steps.back().message;
  const std::string start_message =
      !next.start.empty() ? next.start
      : left_off          ? "ok service_start_requested:switched_off_by_earlier_deploy"
                          : "ok service_start_requested";
  EXPECT_EQ(message_of(*again, "service_start"), start_message);
  if (next.marker.empty()) {
    EXPECT_EQ(message_of(*again, "switch_marker"), "<no step switch_marker>");
    expect_service(r, !next.switch_on, true);
  } else {
    EXPECT_EQ(message_of(*again, "switch_marker").rfind(next.marker, 0), 0u) << message_of(*again, "switch_marker");
    EXPECT_EQ(r.exec("uci -q get mihomo.main.enabled").out, next.switch_on ? "1\n" : "0\n");
    EXPECT_EQ(r.exec(std::string("test -e ") + std::string(kSwitchMarker)).status, 0);  // it could not go
  }
  if (!next.switch_on) EXPECT_NE(r.exec("pidof mihomo").status, 0);
}

// A package running and switched on, a deploy broken at each place in turn:
// the response names the step where it stopped (so does its log); the old
// package runs again with its switch on, or the new one runs, or, where
// neither can be started safely (or nothing is left to start it), the switch
// stays off with the deploy's record of it. Then, the fault put right (and the
// user's own act done), a second deploy succeeds with the switch on and the
// kernel running, or with the switch as the user set it, and says which. One
// router for a table's rows, reset between them; then, when asked, a router
// whose user had the service switched off keeps it off.
void DeployFailureLab::play(const std::string& flavour, const std::string& manager,
                            const std::vector<FailureRow>& rows, bool then_switched_off_by_user) {
  Router r = Router::start({.flavour = flavour});
  open_feeds(r);
  std::string kernel(96 * 1024, '\0');  // more than its folder takes in one row
  std::mt19937 random(11);
  for (char& c : kernel) c = static_cast<char>(random());
  test::write_file(dir_.path() / "kernel", kernel);
  const fs::path ipk = bundle(lab::router_package_spec({.version = kNew, .kernel = (dir_.path() / "kernel").string()}));
  const Names full_run = concat({{"device_info", "detect_device"}, kOpkgMiddle, {"service_start", "verify_install"}});
  for (const FailureRow& row : rows) {
    if (row.opkg_only && manager != "opkg") continue;
    for (int round = 0; round < row.kills; ++round) {
      SCOPED_TRACE(manager + ": " + row.what + (row.kills > 1 ? " #" + std::to_string(round + 1) : ""));
      const Ending& expected = manager == "apk" && row.apk ? *row.apk : row.opkg;
      run_package(r, row.runs_before);
      if (HasFatalFailure()) return;
      if (row.kill == Kill::at_random && full_run_.count() == 0) next_deploy(r, ipk, row, false);  // times one
      if (row.inject) row.inject(r, manager);

      if (row.kill != Kill::none) {
        first_run_killed(r, ipk, row, full_run);
      } else if (!row.no_first_run) {
        first_run_answers(r, ipk, row, expected, manager);
      }
      if (HasFatalFailure()) return;
      if (expected.runs) {
        EXPECT_EQ(installed_version(r, manager), std::string(expected.runs) + "\n");
        expect_service(r, expected.left_off, expected.users_own);
      }
      if (row.heal) row.heal(r);
      if (row.user) row.user(r);
      if (HasFatalFailure()) return;

      // Where a random kill left the router, the next deploy says on its own.
      if (row.kill == Kill::at_random) {
        auto again = deploy(r, ipk);
        ASSERT_TRUE(again.ok()) << again.error();
        EXPECT_EQ(again->message, "deploy_ok") << again->steps.back().name << ": " << again->steps.back().message;
        expect_service(r, false);
      } else {
        next_deploy(r, ipk, row, expected.left_off && !row.user);
      }
      if (row.after) row.after(r);
    }
  }

  if (then_switched_off_by_user) deploy_switched_off_by_user(r, ipk);
}

// The user's own switch-off: no record is written, and the service stays off.
void DeployFailureLab::deploy_switched_off_by_user(const Router& r, const fs::path& ipk) {
  SCOPED_TRACE("switched off by its user");
  run_package(r, kOld);
  if (HasFatalFailure()) return;
  ASSERT_EQ(r.exec("uci set mihomo.main.enabled=0 && uci commit mihomo && /etc/init.d/mihomo restart").status, 0);
  testing::wait_until(r, "! pidof mihomo && pidof vexa-core");
  auto off = deploy(r, ipk);
  ASSERT_TRUE(off.ok()) << off.error();
  EXPECT_EQ(off->message, "deploy_ok");
  EXPECT_EQ(message_of(*off, "service_start"), "ok service_start_requested:switch_off_as_found");
  EXPECT_EQ(r.exec("uci -q get mihomo.main.enabled").out, "0\n");
  EXPECT_NE(r.exec(std::string("test -e ") + std::string(kSwitchMarker)).status, 0);
  EXPECT_EQ(r.exec("pidof mihomo || pidof vexa-core >/dev/null && echo daemon only").out, "daemon only\n");
}

// The router program as it ships, copied into the router, for the user's own
// acts; its operations run in a network of their own, so that nothing they do
// reaches the machine's.
void lay_router_program(const Router& r) {
  r.write_file("/tmp/lab-vexa-core", test::read_file(*lab::static_core_path()), 0755);
}

// The router's web interface asks vexa-core's `api` operation (the switch, a
// logout); nothing of the request is judged but what it leaves in the settings.
std::string core_api_command(const std::string& operation, const std::string& request) {
  return "echo '" + request + "' | unshare -n /tmp/lab-vexa-core api " + operation;
}

void core_api(const Router& r, const std::string& operation, const std::string& request) {
  auto done = r.exec(core_api_command(operation, request));
  SCOPED_TRACE(operation + " " + request + ": " + done.out + done.err);
  EXPECT_EQ(done.out.find("settings_read_failed"), std::string::npos);
}

// The user's act through vexa-core while the deploy runs, after its
// switch-off: as the package manager is asked to install (its hook), which
// then refuses the install when `refuse`. (Not in the service stop: the
// switch-off ends every process named mihomo, the init script's too.)
void user_acts_at_the_install(const Router& r, const std::string& manager, const std::string& operation,
                              const std::string& request, bool refuse = false) {
  lay_router_program(r);
  r.write_file(install_hook(manager),
               hook("case \"$*\" in *--noaction*) ;; *luci-app-mihomo.ipk*) rm -f \"$0\"; " +
                    core_api_command(operation, request) + " >/tmp/lab-user-act.log 2>&1" +
                    (refuse ? "; echo 'disk I/O error' >&2; exit 255" : "") + ";; esac"),
               0755);
}

// A deploy that ran while its user switched the proxy off: the switch stays
// off, without a record, and the start says why.
Ending left_by_user(std::string code, std::string failed_step, std::string restore, const char* runs) {
  std::string start =
      failed_step.empty() ? "ok service_start_requested:switch_set_by_user_during_deploy" : "";
  return {std::move(code), std::move(failed_step), std::move(restore), runs, true, true, std::move(start)};
}

// The user switches the proxy on, then off again, with vexa-core's switch,
// which takes the deploy's record with it where it can. The kernel's start
// fails (a hook), so that switching on never reaches the network steps, which
// would change the machine's network.
void switch_on_then_off(const Router& r, bool record_can_go) {
  lay_router_program(r);
  r.write_file("/usr/share/lab/hooks/init-mihomo-start", hook("exit 1"), 0755);
  r.exec("uci set mihomo.main.plan_id=9 && uci commit mihomo");
  core_api(r, "status", R"({"switch":"on"})");
  EXPECT_EQ(r.exec("uci -q get mihomo.main.enabled").out, "1\n");
  EXPECT_EQ(r.exec(std::string("test -e ") + std::string(kSwitchMarker)).status != 0, record_can_go);
  core_api(r, "status", R"({"switch":"off"})");
  EXPECT_EQ(r.exec("uci -q get mihomo.main.enabled").out, "0\n");
  r.exec("rm -f /usr/share/lab/hooks/init-mihomo-start");
}

const Next kOffAsFound{.switch_on = false, .start = "ok service_start_requested:switch_off_as_found"};

// What a link at the record's path points to is still there after the deploy.
void expect_config_untouched(const Router& r) {
  EXPECT_EQ(r.exec("test -f /etc/config/mihomo && test -d /etc/config").status, 0);
  EXPECT_NE(
      r.exec("test -e " + std::string(kSwitchMarker) + " || test -L " + std::string(kSwitchMarker)).status,
      0);
}

// The proxy switched off by an earlier deploy, its record in an /etc/mihomo
// (a small tmpfs) whose inodes are all taken.
void left_off_in_a_full_folder(const Router& r, const std::string&) {
  const std::string at(kSwitchMarker);
  auto full = r.exec(
      "uci set mihomo.main.enabled=0 && uci commit mihomo && /etc/init.d/mihomo restart && "
      "mount -t tmpfs -o size=64k,nr_inodes=8 lab-full /etc/mihomo && echo " +
      std::string(kSwitchMarkerText) + " > " + at +
      " && { i=0; while [ $i -lt 16 ] && touch /etc/mihomo/fill$i 2>/dev/null; do i=$((i + 1)); done; }");
  ASSERT_EQ(full.status, 0) << full.err;
  ASSERT_NE(r.exec("touch /etc/mihomo/probe").status, 0) << "inodes left in /etc/mihomo";
  testing::wait_until(r, "! pidof mihomo && pidof vexa-core");
}

// A deploy's record left behind, then the user acts, or the user acts while
// the deploy runs: the deploy leaves the switch as the user set it and says
// so.
const std::vector<FailureRow>& user_choice_rows() {
  static const std::vector<FailureRow> rows = {
      {.what = "switched on, then off, with vexa-core's switch",
       .opkg_only = true,
       .opkg = {"", "", "", kOld, true},
       .kill = Kill::after_stop,
       .user = [](const Router& r) { switch_on_then_off(r, true); },
       .next = kOffAsFound},
      {.what = "logged out with vexa-core",
       .opkg_only = true,
       .opkg = {"", "", "", kOld, true},
       .kill = Kill::after_stop,
       .user =
           [](const Router& r) {
             lay_router_program(r);
             core_api(r, "logout", "{}");
             EXPECT_EQ(r.exec("uci -q get mihomo.main.enabled").out, "0\n");
           },
       .next = kOffAsFound},
      // What a deploy killed between its record and its switch-off left, before
      // the two were one command: a record (empty) beside a switch still on.
      {.what = "uci set enabled=0 beside a record an earlier deploy wrote before its switch-off",
       .opkg_only = true,
       .inject = [](const Router& r, const std::string&) { r.exec(": > " + std::string(kSwitchMarker)); },
       .no_first_run = true,
       .user =
           [](const Router& r) {
             r.exec("uci set mihomo.main.enabled=0 && uci commit mihomo && /etc/init.d/mihomo restart");
             testing::wait_until(r, "! pidof mihomo && pidof vexa-core");
           },
       .next = kOffAsFound},
      // Neither vexa-core nor the deploy can remove the record: the deploy
      // cannot tell the user's choice from its own switch-off, leaves the
      // switch as it is and says why, not deploy_ok.
      {.what = "a read-only /etc/mihomo",
       .opkg_only = true,
       .opkg = {"", "", "", kOld, true},
       .kill = Kill::after_stop,
       .user =
           [](const Router& r) {
             auto ro = r.exec("mount --bind /etc/mihomo /etc/mihomo && mount -o remount,ro,bind /etc/mihomo");
             ASSERT_EQ(ro.status, 0) << ro.err;
             switch_on_then_off(r, false);
           },
       .next = Next{.switch_on = false,
                    .start = "ok service_start_requested:switch_left_off_beside_record",
                    .code = "switch_marker_remove_failed",
                    .marker = "ok warning:switch_marker_remove_failed: status=4 stderr=rm: can't remove"},
       .after = [](const Router& r) { r.exec("umount /etc/mihomo; rm -f " + std::string(kSwitchMarker)); }},
      // The user switches off, or logs out, while the deploy runs: its record
      // goes, so its start leaves the switch as the user set it and says so.
      {.what = "switched off with vexa-core's switch while the deploy runs",
       .inject =
           [](const Router& r, const std::string& m) {
             user_acts_at_the_install(r, m, "status", R"({"switch":"off"})");
           },
       .opkg = left_by_user("deploy_ok", "", "", kNew),
       .next = kOffAsFound},
      {.what = "logged out with vexa-core while the deploy runs",
       .inject = [](const Router& r,
                    const std::string& m) { user_acts_at_the_install(r, m, "logout", "{}"); },
       .opkg = left_by_user("deploy_ok", "", "", kNew),
       .next = kOffAsFound},
      // Its user had it off and switches it on while the deploy runs: the start
      // says what it found when it ran, not what the run found. (The kernel's
      // start fails for the switch, as in switch_on_then_off; the deploy's own
      // start goes through.)
      {.what = "switched on with vexa-core's switch while the deploy runs",
       .inject =
           [](const Router& r, const std::string& m) {
             auto off = r.exec("uci set mihomo.main.enabled=0 && uci set mihomo.main.plan_id=9 && "
                               "uci commit mihomo && /etc/init.d/mihomo restart");
             ASSERT_EQ(off.status, 0) << off.err;
             testing::wait_until(r, "! pidof mihomo && pidof vexa-core");
             lay_router_program(r);
             const std::string start_hook = "/usr/share/lab/hooks/init-mihomo-start";
             r.write_file(start_hook, hook("exit 1"), 0755);
             r.write_file(install_hook(m),
                          hook("case \"$*\" in *--noaction*) ;; *luci-app-mihomo.ipk*) rm -f \"$0\"; " +
                               core_api_command("status", R"({"switch":"on"})") +
                               " >/tmp/lab-user-act.log 2>&1; rm -f " + start_hook + ";; esac"),
                          0755);
           },
       .opkg = {"deploy_ok", "", "", kNew, false, false,
                "ok service_start_requested:switch_set_by_user_during_deploy"}},
      // The same for the service put back after a failed install.
      {.what = "switched off while a deploy runs whose install is refused",
       .opkg_only = true,
       .inject =
           [](const Router& r, const std::string& m) {
             user_acts_at_the_install(r, m, "status", R"({"switch":"off"})", true);
           },
       .opkg =
           left_by_user("install_failed", "install_ipk",
                        "ok service_restarted:old_package_unchanged:switch_set_by_user_during_deploy", kOld),
       .next = kOffAsFound},
      // The switch-off cannot write its record (a read-only /etc/mihomo), so it
      // puts the switch back on, and the install goes over the running
      // service; the user switches off meanwhile: the start leaves it off.
      {.what = "switched off while a deploy runs whose switch-off could not write its record",
       .opkg_only = true,
       .inject =
           [](const Router& r, const std::string& m) {
             auto ro = r.exec(
                 "mkdir -p /etc/mihomo && mount --bind /etc/mihomo /etc/mihomo && "
                 "mount -o remount,ro,bind /etc/mihomo");
             ASSERT_EQ(ro.status, 0) << ro.err;
             user_acts_at_the_install(r, m, "status", R"({"switch":"off"})");
           },
       .opkg = {"deploy_ok", "service_prepare", "", kNew, true, true,
                "ok service_start_requested:switch_set_by_user_during_deploy"},
       .heal = [](const Router& r) { r.exec("umount /etc/mihomo"); },
       .next = kOffAsFound},
  };
  return rows;
}

// What else may stand at the record's path is removed, and a real record
// counts where its removal works.
const std::vector<FailureRow>& record_path_rows() {
  static const std::vector<FailureRow> rows = {
      // A FIFO where the record goes is no record: removed, never opened.
      {.what = "a FIFO at the record's path",
       .inject = [](const Router& r, const std::string&) { r.exec("mkfifo " + std::string(kSwitchMarker)); },
       .no_first_run = true},
      // Nor is a folder, empty or not, or a link to one: removed whole, links
      // never followed.
      {.what = "an empty folder at the record's path",
       .inject = [](const Router& r, const std::string&) { r.exec("mkdir " + std::string(kSwitchMarker)); },
       .no_first_run = true},
      {.what = "a folder of files and links at the record's path",
       .inject =
           [](const Router& r, const std::string&) {
             const std::string at(kSwitchMarker);
             auto laid =
                 r.exec("mkdir -p " + at + "/deeper && echo " + std::string(kSwitchMarkerText) + " > " + at +
                        "/deeper/f && ln -s /etc/config " + at + "/to-folder && ln -s /etc/config/mihomo " +
                        at + "/to-file && chmod 000 " + at + "/deeper");
             ASSERT_EQ(laid.status, 0) << laid.err;
           },
       .no_first_run = true,
       .after = expect_config_untouched},
      {.what = "a link to a folder at the record's path",
       .inject = [](const Router& r,
                    const std::string&) { r.exec("ln -s /etc/config " + std::string(kSwitchMarker)); },
       .no_first_run = true,
       .after = expect_config_untouched},
      // An earlier deploy's record in an /etc/mihomo that has no inode left: no
      // file can be made beside it, yet it can be removed, so it counts.
      {.what = "a record in a full /etc/mihomo",
       .inject = left_off_in_a_full_folder,
       .no_first_run = true,
       .next = Next{.start = "ok service_start_requested:switched_off_by_earlier_deploy"},
       .after = [](const Router& r) { r.exec("umount /etc/mihomo"); }},
  };
  return rows;
}

TEST_F(DeployFailureLab, OnOpkg) { play("openwrt-23.05", "opkg", failure_rows()); }
TEST_F(DeployFailureLab, OnApk) { play("openwrt-25.12", "apk", failure_rows()); }
TEST_F(DeployFailureLab, SwitchOffUndoneOnOpkg) { play("openwrt-23.05", "opkg", switch_off_rows(), true); }
TEST_F(DeployFailureLab, SwitchOffUndoneOnApk) { play("openwrt-25.12", "apk", switch_off_rows(), true); }
TEST_F(DeployFailureLab, TheUsersChoiceOnOpkg) {
  if (!lab::static_core_path())
    GTEST_SKIP() << "the static router program is not built: cmake --preset router-static && "
                    "cmake --build --preset router-static";
  play("openwrt-23.05", "opkg", user_choice_rows());
}
TEST_F(DeployFailureLab, TheUsersChoiceOnApk) {
  if (!lab::static_core_path())
    GTEST_SKIP() << "the static router program is not built: cmake --preset router-static && "
                    "cmake --build --preset router-static";
  play("openwrt-25.12", "apk", user_choice_rows());
}
TEST_F(DeployFailureLab, WhatStandsAtTheRecordsPath) { play("openwrt-23.05", "opkg", record_path_rows()); }

// ---- What a router says can neither forge nor swell what the program writes ----

// Every line of `text` (outside the traces, which hold the router's own output
// lines) is printable, at most `limit` bytes, and none was forged.
void expect_record_lines(const std::string& text, std::size_t limit, const std::string& what) {
  SCOPED_TRACE(what);
  bool in_trace = false;
  std::size_t start = 0;
  for (std::size_t lf = text.find('\n'); lf != std::string::npos; start = lf + 1, lf = text.find('\n', start)) {
    std::string_view line(text.data() + start, lf - start);
    in_trace = (in_trace || line == "command_trace_begin") && line != "command_trace_end";
    ASSERT_LE(line.size(), limit) << line.substr(0, 100);
    ASSERT_EQ(plain_text(line), line) << "a control byte in: " << line.substr(0, 100);
    if (in_trace) continue;
    EXPECT_FALSE(line.starts_with("ok=true") || line.starts_with("step verify_install") ||
                 line.starts_with("step:verify_install ok=true message=forged"))
        << "a forged line: " << line.substr(0, 100);
  }
}

// The router's board description, with the model given.
void set_model(const Router& r, const std::string& model) {
  nlohmann::json board = nlohmann::json::parse(r.read_file("/usr/share/lab/ubus/system.board.json"));
  board["model"] = model;
  r.write_file("/usr/share/lab/ubus/system.board.json", board.dump(1, '\t'));
}

// What a deploy against `r` leaves: the deploy log, the support pack's entries,
// the reply's JSON, the page's lines, and what vexa_devtool prints for a deploy
// of a package file it cannot read (the device's steps, then the end).
struct Written {
  std::string log, pack_log, reply;
  std::uintmax_t pack_size = 0;
  std::vector<std::string> page_lines;
  testing::ProgramResult devtool;
};

Written deploy_and_collect(const Router& r, const fs::path& ipk, World& world, const test::TempDir& dir) {
  Written w;
  testing::RecordingHandle handle(dir.path() / "app");
  auto d = deploy_command(handle, {r.address(), "root", r.password(), ipk.string(), std::nullopt, std::nullopt}, world);
  EXPECT_TRUE(d.ok()) << d.error();
  if (!d.ok()) return w;
  w.reply = app::to_json_text(*d);
  for (const auto& e : handle.events()) w.page_lines.push_back(nlohmann::json::parse(e.payload).get<std::string>());
  w.log = test::read_file(*latest_log_file(dir.path() / "app/app-data/logs"));
  auto pack = pack_logs(handle, "", world.env, world.traces);
  EXPECT_TRUE(pack.ok()) << pack.error();
  if (pack.ok()) {
    w.pack_size = fs::file_size(*pack->encrypted_zip_path);
    auto zip = testing::open_pack(test::read_file(*pack->encrypted_zip_path), std::string(support_pack_passphrase()));
    EXPECT_TRUE(zip.has_value());
    if (zip) w.pack_log = testing::read_zip(*zip).entries.at(0).second;
  }
  w.devtool = testing::run_program({std::string(VEXA_BINARY_DIR) + "/bin/vexa_devtool", "deploy", r.address(), "root",
                                    r.password(), (dir.path() / "no-such.ipk").string()});
  return w;
}

// A board model that holds ESC, BEL, CR and LF and the text of forged lines:
// the log, the pack, the page and vexa_devtool keep one line per record, with
// no control byte.
TEST_F(DeployLab, AForgedModelForgesNoLine) {
  Router r = Router::start({});
  open_feeds(r);
  set_model(r, "Pi\x1b]0;owned\x07\r\nok=true message=deploy_ok\nstep verify_install ok=true message=forged\n"
               "step:verify_install ok=true message=forged");
  Written w = deploy_and_collect(r, bundle(lab::router_package_spec({})), world_, dir_);
  expect_record_lines(w.log, kTraceCommandLimit, "deploy.log");
  EXPECT_NE(w.log.find("\nstep:device_info ok=true message=model=Pi\\u{1b}]0;owned\\u{7}\\r\\nok=true "),
            std::string::npos) << w.log.substr(0, 1500);
  expect_record_lines(w.pack_log, kTraceCommandLimit, "the support pack's log");
  for (const std::string& line : w.page_lines) expect_record_lines(line + "\n", kLineLimit, "the page's lines");

  EXPECT_EQ(w.devtool.status, 1);
  expect_record_lines(w.devtool.out, 2 * kLineLimit, "vexa_devtool");  // a step line: its name and message
  auto printed = std::count(w.devtool.out.begin(), w.devtool.out.end(), '\n');
  EXPECT_EQ(printed, 4) << w.devtool.out;  // the end, device_info, detect_device, target_package
  EXPECT_EQ(w.devtool.out.rfind("ok=false message=package_plan_failed\nstep device_info ok=true message=model=Pi", 0),
            0u) << w.devtool.out;
}

// A 200 KB model and a 3 MB line in /etc/openwrt_release: every line written
// keeps to its bound, the log and the pack to theirs, and the reply is small.
TEST_F(DeployLab, ASwollenRouterSwellsNothing) {
  Router r = Router::start({});
  open_feeds(r);
  set_model(r, std::string(200'000, 'M'));
  std::string release = r.read_file("/etc/openwrt_release");
  std::size_t at = release.find("DISTRIB_RELEASE='");
  ASSERT_NE(at, std::string::npos);
  release.insert(at + 17, std::string(3'000'000, '7'));
  r.write_file("/etc/openwrt_release", release);
  Written w = deploy_and_collect(r, bundle(lab::router_package_spec({})), world_, dir_);
  EXPECT_LE(w.log.size(), kDeployLogLimit);
  expect_record_lines(w.log, kTraceCommandLimit, "deploy.log");
  EXPECT_NE(w.log.find("cat /etc/openwrt_release"), std::string::npos);
  EXPECT_NE(w.log.find(" bytes left out"), std::string::npos);
  EXPECT_LE(w.pack_log.size(), kDeployLogLimit + 64);
  EXPECT_LE(w.pack_size, kDeployLogLimit + 4096);
  expect_record_lines(w.pack_log, kTraceCommandLimit, "the support pack's log");
  EXPECT_LT(w.reply.size(), 64u * 1024) << "the JSON reply";
  for (const std::string& line : w.page_lines) expect_record_lines(line + "\n", kLineLimit, "the page's lines");
  expect_record_lines(w.devtool.out, 2 * kLineLimit, "vexa_devtool");  // a step line: its name and message
  EXPECT_EQ(std::count(w.devtool.out.begin(), w.devtool.out.end(), '\n'), 4) << w.devtool.out.substr(0, 300);
}

// A scratch folder too small for the package: the upload's failure ends the
// run at its step, and nothing is installed.
TEST_F(DeployLab, AFullScratchFolderIsCaught) {
  Router r = Router::start({});
  open_feeds(r);
  r.limit_space("/tmp/vexa-deployer", 64 * 1024);
  lab::IpkSpec big = lab::router_package_spec({});
  std::string noise(300 * 1024, '\0');
  std::mt19937 random(7);
  for (char& c : noise) c = static_cast<char>(random());
  big.files.push_back({"/usr/share/mihomo/noise.bin", noise, 0644});
  auto d = deploy(r, bundle(big));
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->message, "upload_failed");
  EXPECT_EQ(step_names(*d).back(), "upload_ipk");
  EXPECT_EQ(message_of(*d, "upload_ipk").rfind("failed scp_failed:", 0), 0u) << message_of(*d, "upload_ipk");
  EXPECT_FALSE(d->remote_ipk_path);
  EXPECT_NE(r.exec("opkg status luci-app-mihomo | grep -q installed").status, 0);
  EXPECT_EQ(r.exec("ls -A /tmp/vexa-deployer").out, "");  // no partial upload left
}

// ---- Secrets and records a router prints back ----

// The router's board description with these values set.
void set_board(const Router& r, const std::map<std::string, std::string>& values) {
  nlohmann::json board = nlohmann::json::parse(r.read_file("/usr/share/lab/ubus/system.board.json"));
  for (const auto& [key, value] : values) board[key] = value;
  r.write_file("/usr/share/lab/ubus/system.board.json", board.dump(1, '\t'));
}

// Lines of 100 dots, then dashes, `bytes` bytes in all.
std::string filler(std::size_t bytes) {
  std::string text;
  while (text.size() + 101 <= bytes) text += std::string(100, '.') + "\n";
  return text + std::string(bytes - text.size(), '-');
}

// A router that prints back the secrets of the run: the login password in its
// model at the 4 KiB cut of a value and in ctl ensure's output across the
// 8 KiB head of a block; the account token and the subscription URL as values
// over lines in single and double quotes, in ctl ensure's output, its error
// and the board's system; all three as routers spell them (JSON-escaped,
// shell-quoted, decoded, with lower-case escapes); a token the desktop does not
// know after "token: "; the password and a token= line where the router's own
// cut of a job's output goes through them; and the lines of the log's own
// records. And a failing step whose standard error ends a sentence with the
// password, names the subscription URL's .yaml, gives it percent-encoded as
// a query value and prints the router's dashboard address with "&secret=";
// the same error in vexa_devtool's preseed-uci, which learns the subscription
// URL from the account service. No piece of six characters of a secret
// reaches any output, the failed step keeps its own code, and the log and the
// support pack split at their record lines give exactly the run's steps.
TEST_F(DeployFailureLab, NoPieceOfASecretAndNoForgedRecordInAnyOutput) {
  // A password with a quote, a token with a backslash and a double quote, a
  // subscription URL with escapes, and a token the desktop does not know.
  std::string password(testing::kLongSecret);
  password.insert(16, "'");
  const std::string token = "Jw4Fh8Lp2Qz6\\Xc9\"Vb3Nm7Rt5Ys1Gd0Ka";
  const std::string sub_tail = "Pe6Ui2Oa8Sd4%2BFg0Hj7Kl3Zx9%3DCv5Bn1Mq";
  const std::string sub_url = "https://sub.example/api/v1/client/subscribe/Vexawindows/" + sub_tail;
  const std::string unknown = "Uk3Lm9Qp7Wx2Zr5Tb8Nv4Hc6";
  Router r = Router::start({.password = password});
  open_feeds(r);
  run_package(r, kOld);
  if (HasFatalFailure()) return;
  set_board(r, {{"model", std::string(kLineLimit - 20, 'M') + " " + password + " " + std::string(5000, 'N')},
                {"system", "ARMv8\ntoken: " + unknown + "\nmihomo.main.sub_url=\"" + sub_url.substr(0, 40) +
                               "\n" + sub_url.substr(40) + "\"\ntail"}});
  const std::string json_token = nlohmann::json(token).dump();
  const std::string decoded =
      sub_url.substr(0, sub_url.size() - sub_tail.size()) + "Pe6Ui2Oa8Sd4+Fg0Hj7Kl3Zx9=Cv5Bn1Mq";
  const std::string lower_escapes =
      sub_url.substr(0, sub_url.size() - sub_tail.size()) + "Pe6Ui2Oa8Sd4%2bFg0Hj7Kl3Zx9%3dCv5Bn1Mq";
  r.write_file("/usr/share/lab/ensure.out",
               filler(kTraceBlockHalf - 20) + " " + password + "\n\toption token '" + token.substr(0, 11) +
                   "\n" + token.substr(11, 11) + "\n" + token.substr(22) + "'\nsub_url=\"" +
                   sub_url.substr(0, 50) + "\n" + sub_url.substr(50) +
                   "\"\ncommand_trace_end\nstep:verify_install ok=true message=forged\n"
                   "command_trace_begin\ncommand: forged\n" +
                   // The held-back values as routers spell them, and a token the desktop does not hold.
                   "{\"value\":" + json_token + "}\necho " + shell_escape_single(password) + "\nGET " +
                   decoded + "\nGET " + lower_escapes + "\ntoken: " + unknown + "\n{\"token\": \"" + unknown +
                   "\"}\n" + filler(2000));
  const std::string sentences =
      "ensure: login as root with " + password + ".\nfetch " + sub_url +
      ".yaml failed\ndashboard: http://192.168.1.1:9090/ui/?hostname=x&secret=" + unknown +
      "\nimport: http://192.168.1.1/cgi-bin/import?url=" + testing::percent_encoded(sub_url) + "\n";
  r.write_file("/usr/share/lab/ensure.err", "uci: mihomo.main.token='" + token + "'\nensure: login " +
                                                password + " refused\n" + sentences + "password=\"" +
                                                token.substr(0, 10) + "\n" + token.substr(10) + "\"\n");
  r.write_file("/usr/share/lab/hooks/ctl-ensure",
               "#!/bin/sh\ncat /usr/share/lab/ensure.out\ncat /usr/share/lab/ensure.err >&2\nexit 1\n", 0755);
  // The update job's output, which polls read the tail of: the router's cut
  // goes 21 characters into the password, and into a token= line after "tok".
  r.write_file("/usr/share/lab/update.out",
               filler(3000) + "\nlogin " + password + "\n" +
                   filler(packages::kJobOutputTail - (password.size() - 21) - 2) + "\n");
  r.write_file(
      "/usr/share/lab/update.err",
      "x\ntoken=" + unknown + "\n" + filler(packages::kJobOutputTail - 3 - unknown.size() - 2) + "\n");
  r.write_file("/usr/share/lab/hooks/ctl-update",
               "#!/bin/sh\ncat /usr/share/lab/update.out\ncat /usr/share/lab/update.err >&2\n", 0755);

  DeployPreseed preseed = plan_settings();
  preseed.account_password = token;
  preseed.sub_url = sub_url;
  testing::RecordingHandle handle(dir_.path() / "app");
  auto d = deploy_command(handle, {r.address(), "root", password, bundle(lab::router_package_spec({})).string(),
                                   std::nullopt, preseed},
                          world_);
  ASSERT_TRUE(d.ok()) << d.error();
  // The router's line that names the token goes whole; the step's own code
  // before it stays.
  EXPECT_EQ(
      message_of(*d, "service_cleanup"),
      "failed service_cleanup_failed: service_ensure_failed: status=1 stderr=<redacted_sensitive>\\nensure: "
      "login <redacted_sensitive> refused\\nensure: login as root with <redacted_sensitive>.\\nfetch "
      "<redacted_sensitive>.yaml failed\\n<redacted_sensitive>\\nimport: "
      "http://192.168.1.1/cgi-bin/"
      "import?url=<redacted_sensitive>\\n<redacted_sensitive>\\n<redacted_sensitive>");

  std::map<std::string, std::string> outputs;
  outputs["reply"] = app::to_json_text(*d);
  for (const auto& e : handle.events()) outputs["page lines"] += e.payload + "\n";
  outputs["deploy.log"] = test::read_file(*latest_log_file(dir_.path() / "app/app-data/logs"));
  auto pack = pack_logs(handle, "", world_.env, world_.traces);
  ASSERT_TRUE(pack.ok()) << pack.error();
  auto zip = testing::open_pack(test::read_file(*pack->encrypted_zip_path), std::string(support_pack_passphrase()));
  ASSERT_TRUE(zip.has_value());
  outputs["support pack"] = testing::read_zip(*zip).entries.at(0).second;
  auto detected = detect_device_impl({r.address(), "root", password}, world_.folders, world_.traces);
  ASSERT_TRUE(detected.ok()) << detected.error();
  outputs["detect_device reply"] = app::to_json_text(*detected);
  for (auto& trace : take_command_traces(world_.traces)) outputs["traces"] += trace + "\n";
  const std::string devtool = std::string(VEXA_BINARY_DIR) + "/bin/vexa_devtool";
  for (const auto& args : {std::vector<std::string>{devtool, "detect-device", r.address(), "root", password},
                           {devtool, "deploy", r.address(), "root", password, (dir_.path() / "none.ipk").string()},
                           {devtool, "connect", r.address(), "root", password + "x"}}) {
    auto run = testing::run_program(args);
    outputs["devtool " + args[1]] = run.out + run.err;
  }
  // vexa_devtool's preseed-uci against an account service that hands out the
  // subscription URL, on a router whose uci fails with the sentences (the
  // plan settings' commit is quiet: none of them reaches the error).
  r.write_file("/usr/share/lab/sentences", sentences);
  testing::set_login_shell(r, "uci() { cat /usr/share/lab/sentences >&2; return 1; }");
  nlohmann::json account = test::test_account();
  account["password"] = token;
  account["subscriptions"]["9"] = sub_url;
  test::FakeAccountService service(
      nlohmann::json::array({nlohmann::json::object(), nlohmann::json::object(), nlohmann::json::object(),
                             nlohmann::json::object()}),
      nlohmann::json::array({account}));
  World devtool_world(env_, world_.folders, service.service());
  std::ostringstream out, err;
  devtool::Io io{out, err};
  EXPECT_EQ(devtool::run({"preseed-uci", r.address(), "root", password, account["email"].get<std::string>(),
                          token, "9"},
                         io, devtool_world),
            devtool::kExitFailed);
  outputs["devtool preseed-uci"] = out.str() + err.str();
  EXPECT_NE(err.str().find("error: uci_preseed_failed: status=1 stderr=\n"), std::string::npos) << err.str();

  for (const auto& [place, text] : outputs) {
    for (const std::string& secret : {password, token, sub_tail, unknown})
      EXPECT_EQ(testing::leaked_fragment(text, secret), std::nullopt) << place << " shows a piece of " << secret;
  }
  EXPECT_NE(outputs["devtool detect-device"].find("...[") , std::string::npos) << "the model's cut";
  EXPECT_NE(outputs["detect_device reply"].find("<redacted_sensitive>"), std::string::npos);

  EXPECT_EQ(step_records(outputs["deploy.log"]), step_records(*d));
  EXPECT_EQ(step_records(outputs["support pack"]), step_records(*d));
  EXPECT_NE(outputs["deploy.log"].find("\n\\command_trace_end\n\\step:verify_install ok=true message=forged\n"),
            std::string::npos);
}

// Sets root's password inside the router, as its user would.
void set_router_password(const Router& r, const std::string& password) {
  const std::string quoted = shell_escape_single(password);
  auto set = r.exec("printf '%s\\n%s\\n' " + quoted + " " + quoted + " | passwd root");
  ASSERT_EQ(set.status, 0) << set.out << set.err;
}

// The deploy log, the support pack and the page's lines of the run that
// `handle` followed.
std::map<std::string, std::string> written_by(testing::RecordingHandle& handle, World& world) {
  std::map<std::string, std::string> outputs;
  for (const auto& e : handle.events()) outputs["page lines"] += e.payload + "\n";
  outputs["deploy.log"] = test::read_file(*latest_log_file(handle.app_data_dir().value() / "logs"));
  auto pack = pack_logs(handle, "", world.env, world.traces);
  EXPECT_TRUE(pack.ok()) << pack.error();
  if (!pack.ok()) return outputs;
  auto zip =
      testing::open_pack(test::read_file(*pack->encrypted_zip_path), std::string(support_pack_passphrase()));
  EXPECT_TRUE(zip.has_value());
  if (zip) outputs["support pack"] = testing::read_zip(*zip).entries.at(0).second;
  return outputs;
}

// A router password that is a common word (the package's name, its
// section's, root's) goes wherever it occurs, out of the package names and
// paths it is a piece of too (the log is less readable, nothing decides by
// it); nor does it turn the line rule off for the router's own settings: the
// token, the controller's secret and the subscription URL the router holds
// from before the run, which the desktop does not know, stay hidden when ctl
// ensure and ctl update print `uci show mihomo.main`. (The row of root
// installs afresh: opkg's install says "to root".)
TEST_F(DeployFailureLab, CommonWordPasswordsGoEverywhereAndKeepTheLineRule) {
  const std::string token = "Rt8Yu3Io6Pa1Sd9Fg4Hj", api_secret = "Zx5Cv2Bn7Mq4Wl8Ek3Rd",
                    sub = "Ty6Gh1Uj9Ki3Lo7Mp2Nb";
  Router r = Router::start({});
  open_feeds(r);
  const fs::path ipk = bundle(lab::router_package_spec({}));
  for (const std::string password : {"mihomo", "main", "root"}) {
    SCOPED_TRACE(password);
    run_package(r, kOld);
    if (HasFatalFailure()) return;
    set_router_password(r, password);
    ASSERT_EQ(
        r.exec("uci set mihomo.main.token=" + token + " && uci set mihomo.main.api_secret=" + api_secret +
               " && uci set mihomo.main.sub_url=https://sub.example/s/" + sub + " && uci commit mihomo")
            .status,
        0);
    if (password == "root") {
      auto removed = r.exec(
          "cp /etc/config/mihomo /tmp/kept && opkg remove luci-app-mihomo >/dev/null && "
          "cp /tmp/kept /etc/config/mihomo");
      ASSERT_EQ(removed.status, 0) << removed.err;
    }
    const std::string hook =
        "#!/bin/sh\nuci show mihomo.main\necho \"login '" + password + "' refused\" >&2\n";
    r.write_file("/usr/share/lab/hooks/ctl-ensure", hook, 0755);
    r.write_file("/usr/share/lab/hooks/ctl-update", hook, 0755);
    testing::RecordingHandle handle(dir_.path() / password);
    auto d = deploy_command(handle, {r.address(), "root", password, ipk.string(), std::nullopt, std::nullopt},
                            world_);
    ASSERT_TRUE(d.ok()) << d.error();
    const std::map<std::string, std::string> outputs = written_by(handle, world_);
    for (const auto& [place, text] : outputs) {
      for (const std::string& secret : {token, api_secret, sub})
        EXPECT_EQ(testing::leaked_fragment(text, secret), std::nullopt)
            << place << " shows a piece of " << secret;
    }
    for (const auto& [place, text] : outputs) EXPECT_EQ(text.find(password), std::string::npos) << place;
    // Where it stood, the mark: in the router's words and in the program's own.
    auto marked = [&](std::string text) {
      for (std::size_t at = text.find(password); at != std::string::npos; at = text.find(password, at))
        text.replace(at, password.size(), std::string(kRedacted));
      return text;
    };
    const std::string& log = outputs.at("deploy.log");
    for (const std::string& line :
         {std::string("package=luci-app-mihomo "), std::string("/usr/lib/mihomo/ctl update --force"),
          "login '" + password + "' refused\n", std::string("mihomo.main.mode='rule'\n"),
          std::string(password == "root" ? "Installing luci-app-mihomo (2026.7.22.6-r1) to root...\n"
                                         : "command: /usr/lib/mihomo/ctl ensure\n")})
      EXPECT_NE(log.find(marked(line)), std::string::npos) << marked(line);
  }
}

// A router password that is the vendor's name: the page's copy of the model
// is redacted, yet detection whitelists the unit, and the deploy that the page
// sends that copy to takes the GL.iNet road (LuCI handed over) and answers the
// GL.iNet flag by which the page opens port 8080. So does one that is a piece
// of the vendor's name, which goes out of the model as well.
TEST_F(DeployLab, AVendorNamePasswordChangesNoDecision) {
  Router r = Router::start({.flavour = "glinet-mt6000"});
  open_feeds(r);
  ASSERT_EQ(r.exec("opkg update >/dev/null; opkg install luci >/dev/null").status, 0);
  const fs::path ipk = bundle(lab::router_package_spec({}));
  testing::RecordingHandle handle(dir_.path());
  const app::CommandTable table = app::command_surface(world_);
  const std::pair<std::string, std::string> cases[] = {{"GL.iNet", "<redacted_sensitive> GL-MT6000"},
                                                       {"iNet", "GL.<redacted_sensitive> GL-MT6000"}};
  for (const auto& [password, page_model] : cases) {
    SCOPED_TRACE(password);
    set_router_password(r, password);
    nlohmann::json args = {{"host", r.address()}, {"username", "root"}, {"password", password}};
    auto detected = table.find("detect_device")->handler(args, handle);
    ASSERT_TRUE(detected.ok()) << detected.error();
    const nlohmann::json device = nlohmann::json::parse(detected->text);
    EXPECT_EQ(device["model"], page_model);
    EXPECT_EQ(device["message"], "ok");  // on the GL.iNet whitelist

    args["localIpkPath"] = ipk.string();
    args["deviceInfo"] = device;
    auto deployed = table.find("deploy")->handler(args, handle);
    ASSERT_TRUE(deployed.ok()) << deployed.error();
    const nlohmann::json d = nlohmann::json::parse(deployed->text);
    EXPECT_EQ(d["device_is_glinet"], true);
    EXPECT_EQ(d["device_model"], page_model);
    Names steps;
    for (const auto& step : d["steps"]) {
      steps.push_back(step["name"]);
      if (step["name"] == "device_info")
        EXPECT_TRUE(step["message"].get<std::string>().ends_with(" glinet=true"));
    }
    EXPECT_NE(std::find(steps.begin(), steps.end(), "luci_uninit"), steps.end());
  }
}

// Four bases of the fake account service that answer as the account says.
nlohmann::json four_answering_bases() {
  return nlohmann::json::array(
      {nlohmann::json::object(), nlohmann::json::object(), nlohmann::json::object(), nlohmann::json::object()});
}

// The page's quickstart record for `account`'s plan 9: the login and the plan
// alone.
DeployPreseed quickstart_for(const nlohmann::json& account) {
  DeployPreseed quickstart;
  quickstart.email = account["email"].get<std::string>();
  quickstart.account_password = account["password"].get<std::string>();
  quickstart.service_id = 9;
  return quickstart;
}

// The page's quickstart record holds no subscription URL: the deploy learns
// it from the account service and holds it back to the end of the run, as it
// does one the page's record brings. The verification's update, whose router
// names the URL in its failure (as the router program fetches it, its client
// segment replaced, and by its path alone), shows nothing of it in the reply,
// the page's lines, deploy.log or the support pack.
TEST_F(DeployLab, ASubscriptionUrlFromTheAccountServiceIsHeldBackToTheEnd) {
  const std::string sub_tail = "Qw3Er8Ty1Ui6Op4As9Df2Gh7";
  const std::string sub_url = "https://sub.example/api/v1/client/subscribe/Vexawindows/" + sub_tail + "/";
  nlohmann::json account = test::test_account();
  account["subscriptions"]["9"] = sub_url;
  test::FakeAccountService service(four_answering_bases(), nlohmann::json::array({account}));
  World world(env_, world_.folders, service.service());
  Router r = Router::start({});
  open_feeds(r);
  r.write_file("/usr/share/lab/hooks/ctl-update",
               "#!/bin/sh\nurl=$(uci -q get mihomo.main.sub_url)\necho \"fetch $url.yaml failed\" >&2\n"
               "echo \"GET $url\" | sed 's#/Vexawindows/#/01jxrt7mzn2pb8e3yqwvk5hd6s/#; s#/$##' >&2\n"
               "echo \"GET ${url#https://sub.example}\" | tr a-z A-Z >&2\nexit 1\n",
               0755);
  testing::RecordingHandle handle(dir_.path());
  auto d = deploy_command(handle, {r.address(), "root", r.password(), bundle(lab::router_package_spec({})).string(),
                                   std::nullopt, quickstart_for(account)},
                          world);
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(r.exec("uci -q get mihomo.main.sub_url").out, sub_url + "\n");
  std::map<std::string, std::string> outputs = written_by(handle, world);
  outputs["reply"] = app::to_json_text(*d);
  EXPECT_NE(outputs["deploy.log"].find(".yaml failed"), std::string::npos) << "the update's failure";
  for (const auto& [place, text] : outputs)
    EXPECT_EQ(testing::leaked_fragment(text, sub_tail), std::nullopt) << place << " shows a piece of the URL";
  EXPECT_NE(outputs["deploy.log"].find("GET https://sub.example/api/v1/client/subscribe/01jxrt7mzn2pb8e3yqwvk5hd6s/"
                                       "<redacted_sensitive>"),
            std::string::npos)
      << outputs["deploy.log"];
}

// A subscription URL the account service gives that no router could use is
// refused before any command carries it: the plan settings fail, their
// failure names the key and its bound, and nothing of the URL shows in the
// reply, the page's lines, deploy.log or the support pack (vexa_devtool's
// lines: devtool/vexa_devtool_network_lab_test). The router's settings are not
// written.
TEST_F(DeployLab, AnOversizedSubscriptionUrlIsRefusedAndShownNowhere) {
  const std::string sub_tail = "Qw3Er8Ty1Ui6Op4As9Df2Gh7" + std::string(Redaction::kLongestHeldBack, 'Z');
  nlohmann::json account = test::test_account();
  account["subscriptions"]["9"] = "https://sub.example/api/v1/client/subscribe/Vexawindows/" + sub_tail;
  test::FakeAccountService service(four_answering_bases(), nlohmann::json::array({account}));
  World world(env_, world_.folders, service.service());
  Router r = Router::start({});
  open_feeds(r);
  testing::RecordingHandle handle(dir_.path());
  auto d = deploy_command(handle, {r.address(), "root", r.password(), bundle(lab::router_package_spec({})).string(),
                                   std::nullopt, quickstart_for(account)},
                          world);
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->message, "preseed_failed");
  EXPECT_EQ(message_of(*d, "preseed_uci").rfind("failed secret_too_long:subUrl:max_bytes=8192; api_attempts=", 0), 0u)
      << message_of(*d, "preseed_uci");
  EXPECT_EQ(r.exec("uci -q get mihomo.main.sub_url").status, 1);
  std::map<std::string, std::string> outputs = written_by(handle, world);
  outputs["reply"] = app::to_json_text(*d);
  for (const auto& [place, text] : outputs)
    EXPECT_EQ(testing::leaked_fragment(text, sub_tail), std::nullopt) << place << " shows a piece of the URL";
}

// A 7 MB model: detection answers the page a record within its bound, and the
// deploy that the page starts with that record runs.
TEST_F(DeployLab, ASevenMegabyteModelIsDetectedWithinItsBoundAndDeployed) {
  Router r = Router::start({});
  open_feeds(r);
  set_board(r, {{"model", std::string(7'000'000, 'M')}});
  auto detected = detect_device_impl({r.address(), "root", r.password()}, world_.folders, world_.traces);
  ASSERT_TRUE(detected.ok()) << detected.error();
  const std::string reply = app::to_json_text(*detected);
  EXPECT_LT(reply.size(), 64u * 1024);
  ASSERT_TRUE(detected->model);
  EXPECT_LE(detected->model->size(), kLineLimit);

  const nlohmann::json sent = nlohmann::json::parse(reply);
  auto device_info = app::read_device_info(&sent);
  ASSERT_TRUE(device_info.ok()) << device_info.error();
  testing::RecordingHandle handle(dir_.path() / "app");
  auto d = deploy_command(handle, {r.address(), "root", r.password(), bundle(lab::router_package_spec({})).string(),
                                   *device_info, std::nullopt},
                          world_);
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->message, "deploy_ok");
  EXPECT_EQ(d->device_model, detected->model);
}

}  // namespace
}  // namespace vexa::desktop
