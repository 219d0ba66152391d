// The package operation plan and the install against lab routers. Needs root.
#include <gtest/gtest.h>

#include <algorithm>

#include "src/ssh/command_trace.h"
#include "src/router_ops/device_detection.h"
#include "src/deploy/install_ipk.h"
#include "src/deploy/package_install.h"
#include "src/packages/router_job.h"
#include "tests/desktop/fake_env.h"
#include "tests/desktop/lab_session.h"
#include "tests/desktop/router_packages.h"
#include "tests/lab/lab_feeds.h"
#include "tests/lab/lab_router.h"
#include "tests/lab/router_package.h"

namespace vexa::desktop {
namespace {

using lab::Router;
using packages::PackageOperationMode;
using testing::FastSleeper;

class PackageInstallLab : public lab::LabTest {};

OpenWrtPackageVersion version(const char* text) { return OpenWrtPackageVersion::parse(text).value(); }

// The router package at `v`, with a settings file and the router program.
lab::IpkSpec package_at(const std::string& v) {
  lab::IpkSpec spec = testing::plain_package("luci-app-mihomo", v);
  spec.files = {{"/etc/config/mihomo", "config mihomo 'main'\n\toption enabled '0'\n"},
                {"/usr/bin/vexa-core", "core " + v, 0755}};
  spec.conffiles = {"/etc/config/mihomo"};
  return spec;
}

void install_on(const Router& r, const std::string& v) {
  r.write_file("/tmp/at.ipk", lab::build_ipk(package_at(v)));
  auto done = r.exec("opkg --force-downgrade --force-reinstall install /tmp/at.ipk");
  ASSERT_EQ(done.status, 0) << done.out << done.err;
}

// The package installed at 2026.7.22.6-r1 and its file uploaded to
// /tmp/vexa-deployer/p.ipk: the plan of its reinstall.
PackageOperationPlan reinstall_plan(const Router& r) {
  r.write_file("/tmp/vexa-deployer/p.ipk", lab::build_ipk(package_at("2026.7.22.6-r1")));
  install_on(r, "2026.7.22.6-r1");
  return {version("2026.7.22.6-r1"), version("2026.7.22.6-r1"), std::nullopt, PackageOperationMode::reinstall};
}

std::string snapshot_folders(const Router& r) {
  return r.exec("ls -d /tmp/vexa-mihomo-installer-upgrade-* 2>/dev/null").out;
}

TEST_F(PackageInstallLab, PlanOnOpkg) {
  CommandTraces traces;
  Router r = Router::start({});
  r.exec("mkdir -p /etc/mihomo/state/sub && echo key > /etc/mihomo/.local.key && echo last > "
         "/etc/mihomo/state/config.last && echo x > /etc/mihomo/state/sub/y && chmod 0644 /etc/mihomo/.local.key");
  SshSession s = testing::session_of(r, traces);
  const auto target = version("2026.7.22.6-r1");

  auto fresh = prepare_package_operation_with_target(s, PackageManager::opkg, target);
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_EQ(fresh->mode, PackageOperationMode::install);
  EXPECT_FALSE(fresh->installed);
  EXPECT_EQ(snapshot_folders(r), "");

  struct Case {
    const char* installed;
    const char* target;
    PackageOperationMode mode;
    bool kept;
  } cases[] = {
      {"2026.7.22.4-r9", "2026.7.22.6-r1", PackageOperationMode::upgrade, true},
      {"2026.7.22.5-r1", "2026.7.22.6-r1", PackageOperationMode::upgrade, false},  // the first threshold itself
      {"2026.7.22.4-r9", "2026.7.22.5-r9", PackageOperationMode::upgrade, false},
      {"2026.8.1-r1", "2026.7.22.6-r1", PackageOperationMode::downgrade, false},
      {"2026.7.22.6-r1", "2026.7.22.6-r1", PackageOperationMode::reinstall, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.installed) + " -> " + c.target);
    install_on(r, c.installed);
    auto plan = prepare_package_operation_with_target(s, PackageManager::opkg, version(c.target));
    ASSERT_TRUE(plan.ok()) << plan.error();
    EXPECT_EQ(plan->mode, c.mode);
    EXPECT_EQ(plan->installed->raw, c.installed);
    ASSERT_EQ(plan->legacy.has_value(), c.kept);
    if (!c.kept) {
      EXPECT_EQ(snapshot_folders(r), "");  // taken and deleted
      continue;
    }
    const auto& snap = *plan->legacy;
    EXPECT_EQ(snapshot_folders(r), snap.snapshot_dir + "\n");
    EXPECT_TRUE(snap.config && snap.local_key && snap.state && snap.state_config_last);
    EXPECT_FALSE(snap.encrypted_config);  // no file at config_path
    const std::string d = snap.snapshot_dir;
    EXPECT_EQ(r.exec("stat -c %a " + d).out, "700\n");
    EXPECT_EQ(r.exec("find " + d + " -type d ! -perm 700; find " + d + " -type f ! -perm 600").out, "");
    EXPECT_EQ(r.exec("cat " + d + "/target_version " + d + "/installed_version " + d + "/local_key.mode").out,
              std::string(c.target) + "\n" + c.installed + "\n644\n");
    EXPECT_EQ(r.exec("cat " + d + "/state/sub/y").out, "x\n");
    EXPECT_EQ(r.exec("test -s " + d + "/critical_uci.sha256 && cat " + d + "/critical_uci_expected/mode.value").out,
              "");  // the package's settings have no mode option
    r.exec("rm -rf " + d);
  }
}

// apk: never a snapshot; an installed package of any version makes a reinstall,
// and the stand-alone install adds the file directly (no list update, no job).
TEST_F(PackageInstallLab, ApkPlansAndInstalls) {
  CommandTraces traces;
  Router r = Router::start({.flavour = "openwrt-25.12"});
  SshSession s = testing::session_of(r, traces);
  auto none = prepare_package_operation_with_target(s, PackageManager::apk, version("1-r1"));
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(none->mode, PackageOperationMode::install);
  EXPECT_FALSE(none->installed);

  r.write_file("/tmp/vexa-deployer/luci-app-mihomo.ipk", lab::build_ipk(lab::router_package_spec({.version = "2026.8.1-r1"})));
  FastSleeper env;
  packages::InstallIpkRequest request{r.address(), "root", r.password(), "/tmp/vexa-deployer/luci-app-mihomo.ipk"};
  auto first = install_ipk_impl(request, env, traces);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->message, "installed:mode=install");
  EXPECT_EQ(r.exec("apk info -v luci-app-mihomo").out, "luci-app-mihomo-2026.8.1-r1\n");

  for (const char* target : {"2026.7.22.6-r1", "2026.9.1-r1"}) {  // older and newer alike
    auto plan = prepare_package_operation_with_target(s, PackageManager::apk, version(target));
    ASSERT_TRUE(plan.ok()) << plan.error();
    EXPECT_EQ(plan->mode, PackageOperationMode::reinstall);
    EXPECT_EQ(plan->installed->raw, "2026.8.1-r1");
    EXPECT_FALSE(plan->legacy);
  }
  auto again = install_ipk_impl(request, env, traces);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->message, "installed:mode=reinstall");
  EXPECT_EQ(env.sleeps, 0);
  EXPECT_EQ(snapshot_folders(r), "");
}

TEST_F(PackageInstallLab, StandAloneInstallOnOpkg) {
  CommandTraces traces;
  Router r = Router::start({});
  for (const std::string& url : lab::feed_urls(r)) lab::open_feed(r, url);
  r.write_file("/tmp/vexa-deployer/luci-app-mihomo.ipk", lab::build_ipk(package_at("2026.7.22.6-r1")));
  FastSleeper env;
  packages::InstallIpkRequest request{r.address(), "root", r.password(), " /tmp/vexa-deployer/luci-app-mihomo.ipk "};

  auto first = install_ipk_impl(request, env, traces);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->message, "installed:mode=install");
  EXPECT_EQ(r.exec("opkg list-installed luci-app-mihomo").out, "luci-app-mihomo - 2026.7.22.6-r1\n");
  auto again = install_ipk_impl(request, env, traces);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->message, "installed:mode=reinstall:pkg_update_skipped:reinstall");
  EXPECT_EQ(snapshot_folders(r), "");

  request.remote_ipk_path = "  ";
  EXPECT_EQ(install_ipk_impl(request, env, traces).error(), "remote_ipk_path_empty");
  // A file opkg cannot read: the dry run fails before anything is installed.
  r.write_file("/tmp/vexa-deployer/bad.ipk", "not a package");
  request.remote_ipk_path = "/tmp/vexa-deployer/bad.ipk";
  auto bad = install_ipk_impl(request, env, traces);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("target_package_preflight_failed:status=", 0), 0u) << bad.error();
  EXPECT_NE(bad.error().find(":legacy_upgrade_snapshot_retained:/tmp/vexa-mihomo-installer-upgrade-"),
            std::string::npos);
}

// A snapshot that cannot be written whole (a full /tmp) stops the install before
// the package is touched.
TEST_F(PackageInstallLab, AFullTmpStopsTheInstallAtTheSnapshot) {
  CommandTraces traces;
  Router r = Router::start({});
  install_on(r, "2026.7.22.4-r9");
  r.exec("mkdir -p /etc/mihomo/state && head -c 200000 /dev/zero > /etc/mihomo/state/big");
  r.limit_space("/tmp", 64 * 1024);
  r.write_file("/tmp/vexa-deployer/p.ipk", lab::build_ipk(package_at("2026.7.22.6-r1")));
  FastSleeper env;
  auto failed =
      install_ipk_impl({r.address(), "root", r.password(), "/tmp/vexa-deployer/p.ipk"}, env, traces);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "legacy_upgrade_snapshot_failed");
  EXPECT_EQ(r.exec("opkg list-installed luci-app-mihomo").out, "luci-app-mihomo - 2026.7.22.4-r9\n");
}

// A full overlay: the switch that cannot be committed is not left staged (it
// would read as set until a reboot drops it), the error names the disk, and the
// record of a deploy's switch-off that went first is back.
TEST_F(PackageInstallLab, ASwitchOnAFullOverlay) {
  CommandTraces traces;
  Router r = Router::start({});
  lab::install_router_package(r, {});
  auto full = r.exec(
      "cp -a /etc/config /tmp/lab-config && mount -t tmpfs -o size=64k lab-full /etc/config && "
      "cp -a /tmp/lab-config/. /etc/config/ && { head -c 200000 /dev/zero > /etc/config/.fill; true; }");
  ASSERT_EQ(full.status, 0) << full.err;
  r.write_file("/usr/share/lab/df", "/dev/loop0 7168 7168 0 /overlay\noverlayfs:/overlay 7168 7168 0 /\n");
  r.write_file(std::string(kSwitchMarker), std::string(kSwitchMarkerText) + "\n");
  SshSession s = testing::session_of(r, traces);

  auto on = switch_on_removing_record(s, SwitchOnWhen::record_stands);
  ASSERT_FALSE(on.ok());
  EXPECT_EQ(on.error(), "service_enabled_set_failed: status=1 stderr= disk=/overlay size_kb=7168 available_kb=0");
  EXPECT_EQ(r.exec("uci changes mihomo").out, "");
  EXPECT_EQ(r.exec("uci -q get mihomo.main.enabled").out, "0\n");
  EXPECT_EQ(r.read_file(std::string(kSwitchMarker)), std::string(kSwitchMarkerText) + "\n");
  EXPECT_EQ(r.exec("ls -A /etc/config | grep -v '^.fill$' | grep '^\\.'").out, "");  // no temporary file left
}

// The switch goes on again only while the record of the switch-off stands and
// once it is gone: a record the user's own switch took leaves the switch as
// they set it; one that cannot be removed keeps it off beside the record; a
// switch found on without its record is a switch-on done already (its answer
// lost). A switch-off that left the switch off without its record has none to go by.
TEST_F(PackageInstallLab, ASwitchOnOnlyWhileItsRecordStands) {
  const std::string marker(kSwitchMarker), record = "echo " + std::string(kSwitchMarkerText) + " > " + marker;
  struct Case {
    const char* what;
    std::string before;  // the router's state beyond the switch off
    SwitchOnWhen when;
    SwitchedOn::Outcome outcome;
    const char* enabled;
    bool record_after;
  } cases[] = {
      {"the record stands", record, SwitchOnWhen::record_stands, SwitchedOn::on, "1\n", false},
      {"the record gone", "", SwitchOnWhen::record_stands, SwitchedOn::left_by_user, "0\n", false},
      {"the record gone, the switch on", "uci set mihomo.main.enabled=1 && uci commit mihomo",
       SwitchOnWhen::record_stands, SwitchedOn::on, "1\n", false},
      {"a folder where the record was", "mkdir " + marker, SwitchOnWhen::record_stands,
       SwitchedOn::left_by_user, "0\n", true},
      {"the record on a read-only /etc/mihomo",
       record + " && mount --bind /etc/mihomo /etc/mihomo && mount -o remount,ro,bind /etc/mihomo",
       SwitchOnWhen::record_stands, SwitchedOn::left_beside_record, "0\n", true},
      {"no record to go by", "", SwitchOnWhen::always, SwitchedOn::on, "1\n", false},
  };
  CommandTraces traces;
  Router r = Router::start({});
  lab::install_router_package(r, {});
  SshSession s = testing::session_of(r, traces);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto before =
        r.exec("uci set mihomo.main.enabled=0 && uci commit mihomo && mkdir -p /etc/mihomo && rm -rf " +
               marker + (c.before.empty() ? "" : " && " + c.before));
    ASSERT_EQ(before.status, 0) << before.err;
    auto on = switch_on_removing_record(s, c.when);
    ASSERT_TRUE(on.ok()) << on.error();
    EXPECT_EQ(on->outcome, c.outcome);
    if (c.outcome == SwitchedOn::left_beside_record) {
      EXPECT_EQ(on->record_failed.rfind("switch_marker_remove_failed: status=4 stderr=rm: can't remove", 0),
                0u)
          << on->record_failed;
    }
    EXPECT_EQ(r.exec("uci -q get mihomo.main.enabled").out, c.enabled);
    EXPECT_EQ(r.exec("test -e " + marker).status == 0, c.record_after);
    r.exec("umount /etc/mihomo 2>/dev/null; true");
  }
}

// A full /etc/mihomo: a switch-off whose record cannot be written is undone
// (both or neither), unless the service must stay off, which then says the
// record's failure; a switch already off writes no record.
TEST_F(PackageInstallLab, ASwitchOffWhoseRecordCannotBeWritten) {
  CommandTraces traces;
  Router r = Router::start({});
  lab::install_router_package(r, {});
  ASSERT_EQ(r.exec("uci set mihomo.main.enabled=1 && uci commit mihomo").status, 0);
  r.limit_space("/etc/mihomo", 64 * 1024);
  r.exec("head -c 1048576 /dev/zero > /etc/mihomo/fill");
  SshSession s = testing::session_of(r, traces);
  auto record = [&] { return r.exec("ls -A /etc/mihomo").out; };

  auto neither = switch_off_recording(s, WithoutRecord::switch_back_on);
  ASSERT_FALSE(neither.ok());
  EXPECT_EQ(neither.error().rfind("switch_marker_write_failed: status=2 stderr=", 0), 0u) << neither.error();
  EXPECT_EQ(r.exec("uci -q get mihomo.main.enabled").out, "1\n");
  EXPECT_EQ(record(), "fill\n");

  auto off = switch_off_recording(s, WithoutRecord::stay_off);
  ASSERT_TRUE(off.ok()) << off.error();
  EXPECT_FALSE(off->recorded);
  ASSERT_TRUE(off->record_failed);
  EXPECT_EQ(off->record_failed->rfind("switch_marker_write_failed: status=3 stderr=", 0), 0u) << *off->record_failed;
  EXPECT_EQ(r.exec("uci -q get mihomo.main.enabled").out, "0\n");
  EXPECT_EQ(record(), "fill\n");

  auto again = switch_off_recording(s, WithoutRecord::switch_back_on);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_FALSE(again->recorded || again->record_failed);
}

TEST_F(PackageInstallLab, InstallJobFailuresTimeoutAndContention) {
  CommandTraces lists;
  Router r = Router::start({});
  const PackageOperationPlan plan = reinstall_plan(r);
  const packages::InstallIpkRequest request{r.address(), "root", r.password(), "/tmp/vexa-deployer/p.ipk"};

  r.write_file("/usr/share/lab/hooks/opkg-install", "#!/bin/sh\necho 'postinst failed' >&2\nexit 255\n", 0755);
  FastSleeper env;
  EXPECT_EQ(install_prepared_package_operation(request, plan, env, lists).error(),
            "main_package_install_exit_failed");

  // An install that never ends: exactly 90 polls, then the timeout.
  r.write_file("/usr/share/lab/hooks/opkg-install", "#!/bin/sh\nexec sleep 600\n", 0755);
  clear_command_traces(lists);
  FastSleeper slow;
  EXPECT_EQ(install_prepared_package_operation(request, plan, slow, lists).error(),
            "main_package_install_poll_timeout");
  EXPECT_EQ(slow.sleeps, 90);
  const std::string poll = "command: " + packages::job_poll_command("main-install") + "\n";
  auto traces = take_command_traces(lists);
  EXPECT_EQ(std::count_if(traces.begin(), traces.end(), [&](const std::string& t) { return t.rfind(poll, 0) == 0; }),
            90);

  // A health check holds up the install; ended after 30 s, the install goes on.
  r.exec("cp /usr/libexec/lab/sleeper /usr/bin/vexa-core && "
         "(setsid /usr/bin/vexa-core lifecycle healthcheck </dev/null >/dev/null 2>&1 &)");
  r.write_file("/usr/share/lab/hooks/opkg-install",
               "#!/bin/sh\ni=0\nwhile pidof vexa-core >/dev/null && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done\n"
               "exit 0\n",
               0755);
  FastSleeper held;
  auto recovered = install_prepared_package_operation(request, plan, held, lists);
  ASSERT_TRUE(recovered.ok()) << recovered.error();
  EXPECT_EQ(recovered->message, "installed:mode=reinstall:pkg_update_skipped:reinstall:postinst_contention_recovered");
}

// An install that prints 20 MB: the first poll after its end reads the job's
// exit code and the tail of its output, so the install is judged installed
// within the polls of an ordinary install, and its trace stays small.
TEST_F(PackageInstallLab, ATwentyMegabyteInstallOutputIsJudgedAtOnce) {
  CommandTraces lists;
  Router r = Router::start({});
  const PackageOperationPlan plan = reinstall_plan(r);
  const packages::InstallIpkRequest request{r.address(), "root", r.password(), "/tmp/vexa-deployer/p.ipk"};
  r.write_file("/usr/share/lab/hooks/opkg-install",
               "#!/bin/sh\nyes 'Configuring a package that talks a lot: 0123456789abcdef' | head -c 20000000\n"
               "yes 'warning: and on standard error' | head -c 1000000 >&2\nprintf '\\nthe last line\\n'\nexit 0\n",
               0755);
  FastSleeper env;
  auto installed = install_prepared_package_operation(request, plan, env, lists);
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(installed->message, "installed:mode=reinstall:pkg_update_skipped:reinstall");
  // Printing the output takes the job a few polls; the first poll that finds
  // it ended is the last one (a poll that failed would have left no trace).
  EXPECT_LT(env.sleeps, 45);
  int ended_polls = 0;
  const std::string poll = "command: " + packages::job_poll_command("main-install") + "\n";
  for (const std::string& trace : take_command_traces(lists)) {
    if (trace.rfind(poll, 0) != 0) continue;
    EXPECT_LT(trace.size(), 2 * kTraceBlockHalf + 1024);
    if (trace.find("\nrc=") == std::string::npos) continue;
    ++ended_polls;
    EXPECT_NE(trace.find("\nthe last line\n"), std::string::npos);
  }
  EXPECT_EQ(ended_polls, 1);
}

}  // namespace
}  // namespace vexa::desktop
