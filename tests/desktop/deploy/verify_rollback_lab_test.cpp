// Verification and rollback against lab routers. Needs root.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "src/ssh/command_trace.h"
#include "src/deploy/rollback.h"
#include "src/deploy/verify_install.h"
#include "tests/desktop/fake_env.h"
#include "tests/desktop/lab_session.h"
#include "tests/desktop/recording_handle.h"
#include "tests/desktop/router_packages.h"
#include "tests/desktop/run_program.h"
#include "tests/desktop/temp_dir.h"
#include "tests/lab/lab_router.h"
#include "tests/lab/router_package.h"

namespace vexa::desktop {
namespace {

using lab::Router;
using testing::FastSleeper;

class VerifyRollbackLab : public lab::LabTest {};

const std::string kUpdateRc = "/tmp/vexa-deployer/ctl-update.rc";

Router package_router(bool installed, bool running) {
  Router router = Router::start({.packages = {"mihomo"}});
  if (installed) {
    router.write_file("/tmp/pkg.ipk", lab::build_ipk(testing::plain_package("luci-app-mihomo", "2026.7.22.6-r1")));
    EXPECT_EQ(router.exec("opkg install /tmp/pkg.ipk").status, 0);
  }
  if (running) {
    EXPECT_EQ(router.exec("/etc/init.d/mihomo start").status, 0);
  }
  return router;
}

RouterCredentials login_of(const Router& r) { return {r.address(), "root", r.password()}; }

TEST_F(VerifyRollbackLab, VerificationVerdicts) {
  CommandTraces traces;
  FastSleeper env;
  {
    Router r = package_router(true, true);
    auto v = verify_install_impl(login_of(r), env, traces);
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_EQ(*v, (VerifyResponse{true, "sub_url_missing", true, true, false}));
    EXPECT_NE(r.exec("test -e " + kUpdateRc).status, 0);  // no job launched
    r.exec("uci set mihomo.main.sub_url='https://sub/x' && uci commit mihomo");
    auto fine = verify_install_impl(login_of(r), env, traces);
    ASSERT_TRUE(fine.ok()) << fine.error();
    EXPECT_EQ(*fine, (VerifyResponse{true, "ok", true, true, true}));
    r.write_file("/usr/share/lab/hooks/ctl-update", "#!/bin/sh\nexit 1\n", 0755);
    auto failed = verify_install_impl(login_of(r), env, traces);
    ASSERT_TRUE(failed.ok()) << failed.error();
    EXPECT_EQ(*failed, (VerifyResponse{false, "ctl_update_failed", true, true, false}));
  }
  {
    // Package missing and service stopped: the update job still runs.
    Router r = package_router(false, false);
    r.exec("uci set mihomo.main.sub_url='https://sub/x' && uci commit mihomo");
    auto v = verify_install_impl(login_of(r), env, traces);
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_EQ(*v, (VerifyResponse{false, "package_not_installed,service_inactive", false, false, true}));
  }
}

// A poll that catches the rc file before the job wrote its code reads a bare
// "rc=": the job is still running, and its later rc=0 counts.
TEST_F(VerifyRollbackLab, ABareRcLineIsStillPending) {
  CommandTraces traces;
  Router r = package_router(true, true);
  r.exec("uci set mihomo.main.sub_url='https://sub/x' && uci commit mihomo");
  // The update empties the rc file and ends only once two polls have seen it.
  r.write_file("/usr/share/lab/hooks/ctl-update",
               "#!/bin/sh\n: > " + kUpdateRc + "\n"
               "i=0; while [ \"$(cat /tmp/polls 2>/dev/null | wc -l)\" -lt 2 ] && [ $i -lt 600 ]; do sleep 0.1; "
               "i=$((i+1)); done\nexit 0\n",
               0755);
  testing::set_login_shell(r, "case \"$2\" in *'echo rc='*) [ -s " + kUpdateRc + " ] || echo p >> /tmp/polls;; esac");
  FastSleeper env;
  auto v = verify_install_impl(login_of(r), env, traces);
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(*v, (VerifyResponse{true, "ok", true, true, true}));
  EXPECT_GE(r.exec("wc -l < /tmp/polls").out, "2");
}

TEST_F(VerifyRollbackLab, RetryAfterAnErrorTellsThePageAndWaitsThreeSeconds) {
  CommandTraces traces;
  Router r = package_router(true, true);
  testing::FakeEnv env;
  testing::RecordingHandle app;
  auto v = verify_install_with_retry({r.address(), "root", "wrong"}, &app, env, traces);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().rfind("first_error:auth_failed", 0), 0u) << v.error();
  EXPECT_NE(v.error().find("; retry_error:auth_failed"), std::string::npos) << v.error();
  EXPECT_EQ(env.sleeps, std::vector<std::chrono::milliseconds>{std::chrono::seconds(3)});
  auto events = app.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[0].payload.find("Verification connection failed: auth_failed"), std::string::npos);
  EXPECT_NE(events[0].payload.find("Waiting 3 seconds before retry..."), std::string::npos);
  EXPECT_NE(events[1].payload.find("Retrying installation verification..."), std::string::npos);

  // A verdict, even a failing one, is not retried.
  testing::FakeEnv quiet;
  r.exec("/etc/init.d/mihomo stop");
  auto verdict = verify_install_with_retry(login_of(r), nullptr, quiet, traces);
  ASSERT_TRUE(verdict.ok()) << verdict.error();
  EXPECT_EQ(verdict->message, "service_inactive");
  EXPECT_TRUE(quiet.sleeps.empty());
}

// A local /etc archive holding one changed file.
std::filesystem::path make_archive(const test::TempDir& dir) {
  std::filesystem::create_directories(dir.path() / "tree/etc");
  test::write_file(dir.path() / "tree/etc/rollback-marker", "restored\n");
  auto made = testing::run_program({"tar", "-czf", (dir.path() / "etc.tar.gz").string(), "-C",
                                    (dir.path() / "tree").string(), "etc"});
  EXPECT_EQ(made.status, 0) << made.err;
  return dir.path() / "etc.tar.gz";
}

TEST_F(VerifyRollbackLab, Rollback) {
  CommandTraces traces;
  test::TempDir dir;
  Router r = package_router(true, false);
  auto roll = [&](const std::string& path) {
    return rollback_impl({r.address(), "root", r.password(), path}, traces);
  };
  EXPECT_EQ(roll("  ").error(), "backup_path_empty");
  EXPECT_EQ(roll((dir.path() / "missing.tar.gz").string()).error(), "backup_path_missing");

  // The archive's permissions as the router holds it while it is checked.
  testing::set_login_shell(r, "case \"$2\" in 'tar -tzf '*) stat -c %a /tmp/vexa-deployer/etc-backup.tar.gz "
                              ">> /tmp/archive-modes;; esac");
  test::write_file(dir.path() / "not.tar.gz", "this is no archive");
  auto corrupt = roll((dir.path() / "not.tar.gz").string());
  ASSERT_FALSE(corrupt.ok());
  EXPECT_EQ(corrupt.error().rfind("rollback_failed: status=", 0), 0u) << corrupt.error();
  EXPECT_EQ(r.exec("opkg list-installed luci-app-mihomo").out, "luci-app-mihomo - 2026.7.22.6-r1\n");
  EXPECT_NE(r.exec("test -e /tmp/vexa-deployer/etc-backup.tar.gz").status, 0);

  auto done = roll(" " + make_archive(dir).string() + " ");
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(*done, StepResult::success("rollback_restored"));
  EXPECT_EQ(r.read_file("/etc/rollback-marker"), "restored\n");
  EXPECT_EQ(r.exec("opkg list-installed luci-app-mihomo").out, "");
  EXPECT_NE(r.exec("test -e /tmp/vexa-deployer/etc-backup.tar.gz").status, 0);
  EXPECT_EQ(r.exec("cat /tmp/archive-modes").out, "600\n600\n");

  // A removal that fails does not stop the unpacking.
  r.write_file("/usr/share/lab/hooks/opkg-remove", "#!/bin/sh\necho busy >&2\nexit 255\n", 0755);
  auto again = roll(make_archive(dir).string());
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->message.rfind("rollback_restored,pkg_remove_failed:manager=opkg status=255 stderr=busy", 0), 0u)
      << again->message;
}

// On opkg and on apk: the package's removal takes the router program's work
// with it (its removal script runs the lifecycle actions), and a router
// without the package has its removal reported as failed, the archive
// unpacked all the same.
TEST_F(VerifyRollbackLab, RollbackWithAndWithoutThePackageOnEitherManager) {
  CommandTraces traces;
  test::TempDir dir;
  for (auto [flavour, manager] : {std::pair{"openwrt-23.05", "opkg"}, std::pair{"openwrt-25.12", "apk"}}) {
    SCOPED_TRACE(manager);
    Router r = Router::start({.flavour = flavour});
    lab::install_router_package(r, {});
    struct Row {
      std::string message;
      std::string lifecycle;
    } rows[] = {
        {"rollback_restored", "fw-off\ndns-off\nnet-tune-off\ncron --remove\n"},
        {"rollback_restored,pkg_remove_failed:manager=" + std::string(manager) + " package_not_installed",
         ""},
    };
    for (const Row& row : rows) {
      r.exec("rm -f /etc/rollback-marker /tmp/lab-lifecycle.log");
      auto done = rollback_impl({r.address(), "root", r.password(), make_archive(dir).string()}, traces);
      ASSERT_TRUE(done.ok()) << done.error();
      EXPECT_EQ(done->message, row.message);
      EXPECT_EQ(r.read_file("/etc/rollback-marker"), "restored\n");
      EXPECT_EQ(r.exec("cat /tmp/lab-lifecycle.log 2>/dev/null").out, row.lifecycle);
      EXPECT_NE(r.exec("test -e /usr/lib/mihomo/ctl").status, 0);
    }
  }
}

}  // namespace
}  // namespace vexa::desktop
