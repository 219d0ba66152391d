// The legacy verification against a lab router that was upgraded across the
// boundary and put back from its snapshot. Needs root.
#include <gtest/gtest.h>

#include "src/ssh/command_trace.h"
#include "src/deploy/legacy_verify.h"
#include "src/legacy_upgrade/legacy_recovery.h"
#include "src/legacy_upgrade/legacy_snapshot.h"
#include "tests/desktop/fake_env.h"
#include "tests/desktop/lab_session.h"
#include "tests/desktop/legacy_router.h"
#include "tests/desktop/run_program.h"

namespace vexa::desktop {
namespace {

using lab::Router;
using testing::FastSleeper;

class LegacyVerifyLab : public lab::LabTest {};

// An old router upgraded to the target, the new package's harm undone by the
// post-install restore, the service running again and its router program
// started (the hook has run).
struct Upgraded {
  CommandTraces traces;
  Router r = testing::running_old_router();
  packages::LegacyUpgradeSnapshot snapshot = testing::take_snapshot(r, traces);
  RouterCredentials login = testing::login_of(r);
  FastSleeper env;

  // `on_start`: what the new router program does to its settings when it
  // starts (once).
  explicit Upgraded(const std::string& on_start = "") {
    testing::install_service_package(r, "2026.7.22.6-r1");
    testing::overwrite_as_new_package(r);
    if (!on_start.empty())
      r.write_file("/usr/share/lab/hooks/vexa-core-started", "#!/bin/sh\nrm -f \"$0\"\n" + on_start + "\n", 0755);
    auto restored = legacy_upgrade::restore_legacy_after_install(login, snapshot, env, traces);
    EXPECT_TRUE(restored.ok()) << restored.error();
    if (restored.ok()) testing::wait_for_started_service(r);
  }
  bool snapshot_kept() const { return r.exec("test -d " + snapshot.snapshot_dir).status == 0; }
};

bool any_trace_holds(const std::vector<std::string>& traces, const std::string& text) {
  for (const auto& t : traces)
    if (t.find(text) != std::string::npos) return true;
  return false;
}

TEST_F(LegacyVerifyLab, AHealthyUpgradeIsVerifiedAndTheSnapshotDeleted) {
  Upgraded u;
  clear_sensitive_diagnostics(u.traces);
  auto verified = verify_and_finalize_legacy_upgrade(u.login, u.snapshot, u.env, u.traces);
  ASSERT_TRUE(verified.ok()) << verified.error();
  EXPECT_EQ(*verified, (VerifyResponse{true, "legacy_upgrade_verified:stable_passes=2:snapshot_deleted", true, true,
                                       true}));
  EXPECT_FALSE(u.snapshot_kept());
  EXPECT_TRUE(copy_sensitive_diagnostics(u.traces).empty());
}

// The router program seals the account options on its next read: a change of
// them is reported, with the values only in the sealed diagnostics.
TEST_F(LegacyVerifyLab, AnAccountOptionChangeIsAWarning) {
  Upgraded u("uci set mihomo.main.token=sealed-token-value && uci commit mihomo");
  clear_sensitive_diagnostics(u.traces);
  clear_command_traces(u.traces);
  auto verified = verify_and_finalize_legacy_upgrade(u.login, u.snapshot, u.env, u.traces);
  ASSERT_TRUE(verified.ok()) << verified.error();
  EXPECT_TRUE(verified->ok);
  EXPECT_EQ(verified->message,
            "legacy_upgrade_verified_with_warning:critical_uci_changed=token:stable_passes=2:snapshot_deleted");
  auto entries = copy_sensitive_diagnostics(u.traces);
  ASSERT_EQ(entries.size(), 1u);  // two attempts saw the warning, one entry
  EXPECT_EQ(entries[0].rfind("legacy_critical_uci_warning\nchanged_keys=token\nkey=email\n", 0), 0u) << entries[0];
  EXPECT_NE(entries[0].find("key=token\nexpected=present\nexpected_value_begin\nold-token-value\nexpected_value_end\n"
                            "current=present\ncurrent_value_begin\nsealed-token-value\ncurrent_value_end\n"),
            std::string::npos);
  auto traces = take_command_traces(u.traces);
  EXPECT_FALSE(any_trace_holds(traces, "token-value"));
  EXPECT_TRUE(any_trace_holds(traces, "legacy_critical_uci_warning:keys=token\n"));
  EXPECT_FALSE(u.snapshot_kept());
}

// The plan settings refresh the fingerprint of the account options they
// write; a change the started package made to another critical option is not
// blessed by that, and puts the snapshot back with the proxy off.
TEST_F(LegacyVerifyLab, AnotherCriticalOptionChangeKeepsTheSnapshot) {
  Upgraded u("uci set mihomo.main.proxy_backend=tun && uci commit mihomo");
  // The plan settings, and the fingerprint of what they wrote.
  u.r.exec("uci set mihomo.main.token=plan-token-value && uci commit mihomo");
  ASSERT_TRUE(legacy_upgrade::refresh_legacy_critical_uci_fingerprint(testing::session_of(u.r, u.traces),
                                                                      u.snapshot.snapshot_dir,
                                                                      legacy_upgrade::kAccountUciKeys)
                  .ok());
  clear_sensitive_diagnostics(u.traces);
  auto verified = verify_and_finalize_legacy_upgrade(u.login, u.snapshot, u.env, u.traces);
  ASSERT_TRUE(verified.ok()) << verified.error();
  EXPECT_EQ(*verified,
            (VerifyResponse{false,
                            "legacy_upgrade_post_start_mutation:check_status=27:safe_restore_ok:"
                            "legacy_upgrade_snapshot_retained",
                            true, true, true}));
  EXPECT_TRUE(u.snapshot_kept());
  ASSERT_EQ(copy_sensitive_diagnostics(u.traces).size(), 1u);
  EXPECT_EQ(copy_sensitive_diagnostics(u.traces)[0].rfind(
                "legacy_critical_uci_warning\nchanged_keys=proxy_backend\n", 0),
            0u);
  // The old settings, with the proxy switched off.
  EXPECT_EQ(u.r.exec("uci -q get mihomo.main.proxy_backend; uci -q get mihomo.main.token").out,
            "tproxy\nold-token-value\n");
  EXPECT_EQ(testing::switches(u.r), "0\n0\n0\n");
  EXPECT_NE(u.r.exec("pidof mihomo").status, 0);
}

// The whole protected upgrade as a developer runs it, with real waits.
TEST_F(LegacyVerifyLab, DevtoolInstallIpkAcrossTheBoundary) {
  Router r = testing::running_old_router();
  const std::string before = testing::protected_files(r);
  r.write_file("/tmp/vexa-deployer/luci-app-mihomo.ipk", lab::build_ipk(testing::service_package("2026.7.22.6-r1")));
  auto run = testing::run_program({std::string(VEXA_BINARY_DIR) + "/bin/vexa_devtool", "install-ipk", r.address(),
                                   "root", r.password(), "/tmp/vexa-deployer/luci-app-mihomo.ipk"});
  EXPECT_EQ(run.out, "ok=true message=installed:mode=upgrade:pkg_update_skipped:upgrade:legacy_upgrade_restore_ok\n")
      << run.err;
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(r.exec("opkg list-installed luci-app-mihomo").out, "luci-app-mihomo - 2026.7.22.6-r1\n");
  EXPECT_EQ(r.exec("ls -d /tmp/vexa-mihomo-installer-upgrade-* 2>/dev/null").out, "");  // snapshot deleted
  EXPECT_EQ(testing::protected_files(r), before);
  EXPECT_EQ(r.exec("pidof vexa-core >/dev/null && pidof mihomo >/dev/null").status, 0);
}

}  // namespace
}  // namespace vexa::desktop
