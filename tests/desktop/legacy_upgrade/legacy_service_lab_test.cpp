// The service steps of a protected legacy upgrade, the safe state and the ways
// back, against a lab router whose router program runs the kernel while the
// service is switched on. Needs root.
#include <gtest/gtest.h>

#include "src/ssh/command_trace.h"
#include "src/deploy/package_install.h"
#include "src/legacy_upgrade/legacy_recovery.h"
#include "src/legacy_upgrade/legacy_restore.h"
#include "src/legacy_upgrade/legacy_snapshot.h"
#include "src/router_ops/switch_marker.h"
#include "tests/desktop/fake_env.h"
#include "tests/desktop/lab_session.h"
#include "tests/desktop/legacy_router.h"

namespace vexa::desktop::legacy_upgrade {
namespace {

using lab::Router;
using testing::FakeEnv;
using testing::FastSleeper;

class LegacyServiceLab : public lab::LabTest {};

using testing::login_of;
using testing::running_old_router;
using testing::wait_until;

std::string flags(const Router& r) { return testing::switches(r); }

TEST_F(LegacyServiceLab, SafeStateSwitchesOffAndEndsTheKernel) {
  CommandTraces traces;
  Router r = running_old_router();
  for (bool boot_enable : {true, false}) {
    SCOPED_TRACE(boot_enable);
    r.exec("uci set mihomo.main.enabled=1 && uci set mihomo.main.dns_applied=1 && uci commit mihomo; rm -f " +
           std::string(testing::kLifecycleLog));
    ASSERT_TRUE(ensure_legacy_safe_state(testing::session_of(r, traces), boot_enable).ok());
    EXPECT_EQ(flags(r), "0\n0\n0\n");
    EXPECT_NE(r.exec("pidof mihomo").status, 0);
    EXPECT_EQ(r.exec("/etc/init.d/mihomo enabled").status == 0, boot_enable);
    EXPECT_EQ(r.read_file(testing::kLifecycleLog), "fw-off\ndns-off\nnet-tune-off\nensure\n");
  }
  // A kernel that will not end is not a safe state.
  r.exec("mkdir -p /tmp/lab-stubborn && cp /usr/libexec/lab/sleeper /tmp/lab-stubborn/mihomo && "
         "(trap '' TERM; setsid /tmp/lab-stubborn/mihomo </dev/null >/dev/null 2>&1 &)");
  wait_until(r, "pidof mihomo");
  EXPECT_EQ(ensure_legacy_safe_state(testing::session_of(r, traces), true).error(),
            "legacy_upgrade_safe_state_failed");
  r.exec("killall -KILL mihomo");
}

TEST_F(LegacyServiceLab, ServiceJobsAndTheStateWait) {
  CommandTraces traces;
  Router r = running_old_router();
  r.write_file("/usr/share/lab/hooks/ctl-ensure", "#!/bin/sh\necho ensure >> /tmp/ctl.log\n", 0755);
  const auto login = login_of(r);
  FastSleeper env;
  ASSERT_TRUE(prepare_legacy_service_for_install(login, testing::session_of(r, traces), env, traces).ok());
  EXPECT_EQ(r.exec("uci -q get mihomo.main.enabled; cat /tmp/ctl.log; pidof vexa-core mihomo").out, "0\nensure\n");

  // Off: the router program runs without the kernel.
  FakeEnv clock;
  ASSERT_TRUE(restore_legacy_service_state(login, testing::session_of(r, traces), false, env, traces).ok());
  EXPECT_NE(r.exec("/etc/init.d/mihomo enabled").status, 0);
  wait_until(r, "pidof vexa-core");
  EXPECT_TRUE(wait_for_legacy_service_state(login, false, clock, traces).ok());
  EXPECT_EQ(clock.sleeps, std::vector<std::chrono::milliseconds>{std::chrono::seconds(2)});
  // Waiting for a kernel that never comes: 45 checks 2 s apart.
  EXPECT_EQ(wait_for_legacy_service_state(login, true, clock, traces).error(),
            "legacy_upgrade_service_state_timeout");
  EXPECT_EQ(clock.sleeps.size(), 46u);

  // A start leaves a running service as it is: the restore stops it first.
  r.exec("/etc/init.d/mihomo stop; uci set mihomo.main.enabled=1 && uci commit mihomo");
  ASSERT_TRUE(restore_legacy_service_state(login, testing::session_of(r, traces), true, env, traces).ok());
  EXPECT_EQ(r.exec("/etc/init.d/mihomo enabled").status, 0);
  auto on = wait_for_legacy_service_state(login, true, env, traces);
  ASSERT_TRUE(on.ok()) << on.error();

  // Without the init script both jobs fail with the chain's status.
  r.exec("rm /etc/init.d/mihomo");
  EXPECT_EQ(prepare_legacy_service_for_install(login, testing::session_of(r, traces), env, traces).error(),
            "legacy_upgrade_service_prepare_failed:status=127");
  EXPECT_EQ(restore_legacy_service_state(login, testing::session_of(r, traces), true, env, traces).error(),
            "legacy_upgrade_service_restore_failed:status=127");
}

// A full /etc/mihomo: the preparation job cannot write the record of its
// switch-off, so it puts the switch back on and ends before the stop; the
// service runs on as before. So where the switch-off itself cannot be
// committed: nothing of it stays staged, where the switch would read off
// without its record and vexa-core would refuse to commit over it.
TEST_F(LegacyServiceLab, APreparationWhoseRecordCannotBeWritten) {
  CommandTraces traces;
  Router r = running_old_router();
  r.write_file("/usr/share/lab/hooks/ctl-ensure", "#!/bin/sh\necho ensure >> /tmp/ctl.log\n", 0755);
  r.limit_space("/etc/mihomo", 64 * 1024);
  r.exec("head -c 1048576 /dev/zero > /etc/mihomo/fill");
  FastSleeper env;
  EXPECT_EQ(
      prepare_legacy_service_for_install(login_of(r), testing::session_of(r, traces), env, traces).error(),
      "legacy_upgrade_service_prepare_failed:status=1");
  EXPECT_EQ(
      r.exec("uci -q get mihomo.main.enabled; uci changes mihomo; ls -A /etc/mihomo; cat /tmp/ctl.log").out,
      "1\nfill\n");
  EXPECT_EQ(r.exec("pidof vexa-core >/dev/null && pidof mihomo >/dev/null").status, 0);

  ASSERT_EQ(r.exec("mv /sbin/uci /sbin/uci.real").status, 0);
  r.write_file("/sbin/uci", "#!/bin/sh\ncase \" $* \" in *\" commit \"*) exit 1;; esac\nexec /sbin/uci.real \"$@\"\n",
               0755);
  auto uncommitted = prepare_legacy_service_for_install(login_of(r), testing::session_of(r, traces), env, traces);
  r.exec("mv -f /sbin/uci.real /sbin/uci");
  EXPECT_EQ(uncommitted.error(), "legacy_upgrade_service_prepare_failed:status=1");
  EXPECT_EQ(r.exec("uci -q get mihomo.main.enabled; uci changes mihomo; cat /tmp/ctl.log").out, "1\n");
  EXPECT_EQ(r.exec("pidof vexa-core >/dev/null && pidof mihomo >/dev/null").status, 0);
}

// The switches a script commits are its lines alone: a user's unsaved change
// of mihomo (a LuCI edit not applied) stays staged and out of the file, also
// one of an option the script sets. Where the commit fails (a read-only
// /etc/config) nothing of the script's stays staged or written, and nothing is
// reverted: the user's lines are still there, and the file is as it was.
TEST_F(LegacyServiceLab, ScriptsCommitTheirOwnLinesAlone) {
  CommandTraces traces;
  Router r = running_old_router();
  auto snapshot = testing::take_snapshot(r, traces);
  const auto login = login_of(r);
  FastSleeper env;
  const std::string users = "mihomo.main.mode='global'\nmihomo.main.fw_applied='0'\n";
  ASSERT_EQ(r.exec("uci set mihomo.main.mode=global && uci set mihomo.main.fw_applied=0").status, 0);
  // The user's lines staged, nothing of a script's in the save folder or
  // /etc/config, and the settings file as `file` says.
  auto expect_alone = [&](const std::string& file) {
    EXPECT_EQ(r.exec("uci changes mihomo").out, users);
    EXPECT_EQ(r.exec("ls -A /tmp/.uci; ls -A /etc/config | grep vexa").out, "mihomo\n");
    EXPECT_EQ(r.read_file("/etc/config/mihomo"), file);
  };
  const std::string before = r.read_file("/etc/config/mihomo");

  ASSERT_EQ(r.exec("mount --bind /etc/config /etc/config && mount -o remount,ro,bind /etc/config").status, 0);
  EXPECT_EQ(prepare_legacy_service_for_install(login, testing::session_of(r, traces), env, traces).error(),
            "legacy_upgrade_service_prepare_failed:status=1");
  expect_alone(before);
  EXPECT_EQ(r.exec("pidof mihomo >/dev/null").status, 0);  // the switch never went off
  EXPECT_EQ(restore_legacy_files_and_uci(testing::session_of(r, traces), snapshot).error(),
            "legacy_upgrade_restore_failed");
  expect_alone(before);
  EXPECT_EQ(ensure_legacy_safe_state(testing::session_of(r, traces), true).error(),
            "legacy_upgrade_safe_state_failed");
  expect_alone(before);
  EXPECT_EQ(r.exec("uci -q get mihomo.main.enabled").out, "1\n");  // as committed: the next deploy finds it on
  EXPECT_NE(r.exec(std::string("test -e ") + std::string(kSwitchMarker)).status, 0);

  ASSERT_EQ(r.exec("umount /etc/config").status, 0);
  ASSERT_TRUE(ensure_legacy_safe_state(testing::session_of(r, traces), true).ok());
  std::string off = before;
  for (const char* option : {"enabled", "dns_applied", "fw_applied"}) {
    const std::string line = std::string("\toption ") + option + " '";
    off.replace(off.find(line + "1'"), line.size() + 2, line + "0'");
  }
  expect_alone(off);  // the mode as committed, the user's still staged
  EXPECT_EQ(r.read_file(std::string(kSwitchMarker)), std::string(kSwitchMarkerText) + "\n");
}

// The kernel is the processes named mihomo that are no script: an init script
// of that name (/etc/init.d/mihomo starting the service) neither counts as
// the running kernel nor is ended; a kernel whose file was replaced while it
// ran (its executable "(deleted)") is both.
TEST_F(LegacyServiceLab, OnlyTheKernelsProcessesCountAndEnd) {
  CommandTraces traces;
  Router r = running_old_router();
  const auto login = login_of(r);
  ASSERT_EQ(r.exec("uci set mihomo.main.enabled=0 && uci commit mihomo && /etc/init.d/mihomo restart").status, 0);
  wait_until(r, std::string("! pidof mihomo && ") + testing::kDaemonStarted);
  r.write_file("/tmp/lab-script/mihomo", "#!/bin/sh\nwhile :; do sleep 1; done\n", 0755);
  r.exec("(setsid /tmp/lab-script/mihomo </dev/null >/dev/null 2>&1 &)");
  wait_until(r, "pidof mihomo");
  std::string script = r.exec("pidof mihomo").out;
  script.pop_back();

  FakeEnv clock;
  EXPECT_TRUE(wait_for_legacy_service_state(login, false, clock, traces).ok());
  EXPECT_EQ(clock.sleeps.size(), 1u);
  auto facts = create_legacy_upgrade_snapshot(testing::session_of(r, traces), "2026.7.22.4-r9");
  ASSERT_TRUE(facts.ok()) << facts.error();
  EXPECT_EQ(facts->facts["runtime_running"], "0");

  // The service's kernel, and one whose file is gone.
  ASSERT_EQ(r.exec("uci set mihomo.main.enabled=1 && uci commit mihomo && /etc/init.d/mihomo restart").status, 0);
  wait_until(r, std::string("[ \"$(pidof mihomo | wc -w)\" = 2 ] && ") + testing::kDaemonStarted);
  ASSERT_EQ(r.exec("mkdir -p /tmp/lab-old && cp /usr/libexec/lab/sleeper /tmp/lab-old/mihomo && "
                   "(setsid /tmp/lab-old/mihomo </dev/null >/dev/null 2>&1 &)")
                .status,
            0);
  wait_until(r, "[ \"$(pidof mihomo | wc -w)\" = 3 ]");
  ASSERT_EQ(r.exec("rm /tmp/lab-old/mihomo").status, 0);
  EXPECT_EQ(r.exec("ls -l /proc/*/exe 2>/dev/null | grep -c '/tmp/lab-old/mihomo (deleted)'").out, "1\n");
  EXPECT_TRUE(wait_for_legacy_service_state(login, true, clock, traces).ok());
  facts = create_legacy_upgrade_snapshot(testing::session_of(r, traces), "2026.7.22.4-r9");
  ASSERT_TRUE(facts.ok()) << facts.error();
  EXPECT_EQ(facts->facts["runtime_running"], "1");

  ASSERT_TRUE(ensure_legacy_safe_state(testing::session_of(r, traces), true).ok());
  // The script alone is left: a kernel ended by its signal is still listed by
  // pidof until its parent has reaped it, which a busy machine may do later.
  wait_until(r, "[ \"$(pidof mihomo)\" = " + script + " ]");
  EXPECT_EQ(r.exec("ls -l /proc/*/exe 2>/dev/null | grep -c 'mihomo (deleted)'").out, "0\n");
  EXPECT_TRUE(wait_for_legacy_service_state(login, false, clock, traces).ok());
  r.exec("kill " + script);
}

TEST_F(LegacyServiceLab, InstallFailureLadder) {
  CommandTraces traces;
  Router r = running_old_router();
  const std::string before = testing::protected_files(r);
  auto snapshot = testing::take_snapshot(r, traces);
  const auto login = login_of(r);
  FastSleeper env;

  // Everything goes back, and the service runs as it did.
  testing::overwrite_as_new_package(r);
  ASSERT_TRUE(recover_legacy_upgrade_after_install_failure(login, snapshot, env, traces));
  auto tail = [](std::string text) { return text.substr(text.find('\n')); };
  EXPECT_EQ(tail(testing::protected_files(r)), tail(before));
  testing::wait_for_started_service(r);
  EXPECT_EQ(flags(r), "1\n1\n1\n");  // the started router program applied them again
  EXPECT_EQ(r.exec("pidof vexa-core >/dev/null && pidof mihomo >/dev/null && /etc/init.d/mihomo enabled").status, 0);

  // Without an init script after the restore: the safe state, and false.
  testing::overwrite_as_new_package(r);
  r.exec("mv /etc/init.d/mihomo /tmp/init.mihomo; rm -f " + std::string(testing::kLifecycleLog));
  EXPECT_FALSE(recover_legacy_upgrade_after_install_failure(login, snapshot, env, traces));
  // Restored, then made safe: the switch the restore put on goes off with a
  // deploy's record of it, so the next deploy switches the service on.
  EXPECT_EQ(r.read_file(std::string(kSwitchMarker)), std::string(kSwitchMarkerText) + "\n");
  r.exec("rm " + std::string(kSwitchMarker));
  EXPECT_EQ(tail(testing::protected_files(r)), tail(before));
  EXPECT_EQ(flags(r), "0\n0\n0\n");
  EXPECT_NE(r.exec("pidof mihomo").status, 0);
  EXPECT_EQ(r.read_file(testing::kLifecycleLog), "fw-off\ndns-off\nnet-tune-off\nensure\n");
  r.exec("mv /tmp/init.mihomo /etc/init.d/mihomo");

  // The router refuses logins once the service preparation has run: nothing
  // is restored.
  testing::overwrite_as_new_package(r);
  r.exec("rm " + snapshot.snapshot_dir + "/*restored*");
  r.write_file("/usr/share/lab/hooks/ctl-ensure", "#!/bin/sh\nsed -i 's/^root:[^:]*:/root:*:/' /etc/shadow\n", 0755);
  EXPECT_FALSE(recover_legacy_upgrade_after_install_failure(login, snapshot, env, traces));
  EXPECT_EQ(r.exec("uci -q get mihomo.main.token; ls " + snapshot.snapshot_dir + " | grep restored").out, "");
}

// The install job timed out while opkg still runs: restoring now would be
// overwritten by the package manager, so nothing is restored.
TEST_F(LegacyServiceLab, InstallErrorsWithAKeptSnapshot) {
  CommandTraces traces;
  Router r = running_old_router();
  r.write_file("/tmp/vexa-deployer/p.ipk", lab::build_ipk(testing::service_package("2026.7.22.6-r1")));
  const auto installed = packages::OpenWrtPackageVersion::parse("2026.7.22.4-r9").value();
  auto snapshot = testing::take_snapshot(r, traces);
  PackageOperationPlan plan{snapshot.target, installed, snapshot, packages::PackageOperationMode::upgrade};
  packages::InstallIpkRequest request{r.address(), "root", r.password(), "/tmp/vexa-deployer/p.ipk"};

  // The same error text without a snapshot.
  PackageOperationPlan plain = plan;
  plain.legacy.reset();
  EXPECT_EQ(
      recover_legacy_install_error(request, plain, "main_package_install_exit_failed", Env::system(), traces),
      "main_package_install_exit_failed");

  r.write_file("/usr/share/lab/hooks/opkg-install", "#!/bin/sh\nexec sleep 600\n", 0755);
  FastSleeper slow;
  testing::overwrite_as_new_package(r);
  EXPECT_EQ(install_prepared_package_operation(request, plan, slow, traces).error(),
            "legacy_upgrade_install_failed:legacy_upgrade_restore_failed");
  EXPECT_EQ(r.exec("ls " + snapshot.snapshot_dir + " | grep restored; uci -q get mihomo.main.token").out, "");

  // Once the job has ended, a failed install is recovered from the snapshot.
  r.write_file("/usr/share/lab/hooks/opkg-install", "#!/bin/sh\nexit 255\n", 0755);
  r.exec("killall sleep");
  FastSleeper env;
  EXPECT_EQ(install_prepared_package_operation(request, plan, env, traces).error(),
            "legacy_upgrade_install_failed:legacy_upgrade_restore_ok");
  EXPECT_EQ(r.exec("uci -q get mihomo.main.token").out, "old-token-value\n");
  EXPECT_EQ(r.exec("pidof mihomo >/dev/null").status, 0);
}

}  // namespace
}  // namespace vexa::desktop::legacy_upgrade
