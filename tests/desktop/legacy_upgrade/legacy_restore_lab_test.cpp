// Putting a legacy snapshot back with the restore script, run by the router's
// busybox shell in a lab router. Needs root.
#include <gtest/gtest.h>

#include "src/legacy_upgrade/legacy_restore.h"
#include "tests/desktop/lab_session.h"
#include "tests/desktop/legacy_router.h"

namespace vexa::desktop::legacy_upgrade {
namespace {

using lab::Router;

class LegacyRestoreLab : public lab::LabTest {};

std::string uci_show(const Router& r) { return r.exec("uci show mihomo").out; }

TEST_F(LegacyRestoreLab, RoundTripAfterTheNewPackageOverwroteEverything) {
  CommandTraces traces;
  Router r = Router::start({});
  testing::install_service_package(r, "2026.7.22.4-r9");
  testing::lay_old_settings(r);
  const std::string before = testing::protected_files(r);
  std::string settings = uci_show(r);
  // The restore switches the proxy's applied flags off; the router program
  // applies them again when it starts.
  for (const char* flag : {"dns_applied", "fw_applied"}) {
    std::string on = std::string("mihomo.main.") + flag + "='1'";
    settings.replace(settings.find(on), on.size(), std::string("mihomo.main.") + flag + "='0'");
  }
  auto snapshot = testing::take_snapshot(r, traces);
  ASSERT_TRUE(snapshot.local_key && snapshot.encrypted_config && snapshot.state && snapshot.enabled);
  testing::overwrite_as_new_package(r);
  ASSERT_NE(testing::protected_files(r), before);

  auto restored = restore_legacy_files_and_uci(testing::session_of(r, traces), snapshot);
  ASSERT_TRUE(restored.ok()) << restored.error();
  auto lines = [](std::string text) {  // the settings file's content changes with the flags
    return text.substr(text.find('\n'));
  };
  EXPECT_EQ(lines(testing::protected_files(r)), lines(before));
  EXPECT_EQ(uci_show(r), settings);
  EXPECT_EQ(r.exec("stat -c %a /etc/config/mihomo").out, "644\n");
  const std::string& d = snapshot.snapshot_dir;
  EXPECT_EQ(r.exec("cat " + d + "/files_restored_ok " + d + "/state_restored_ok; stat -c %a " + d +
                   "/files_restored_ok; ls -a /etc/mihomo | grep vexa")
                .out,
            "1\n1\n600\n");  // no temporary or parked folder left
  // A second run (a ladder after the post-install restore) does the same.
  EXPECT_TRUE(restore_legacy_files_and_uci(testing::session_of(r, traces), snapshot).ok());
  EXPECT_EQ(lines(testing::protected_files(r)), lines(before));
}

TEST_F(LegacyRestoreLab, ATamperedStateCopyPutsTheNewFolderBackAndFails) {
  CommandTraces traces;
  Router r = Router::start({});
  testing::install_service_package(r, "2026.7.22.4-r9");
  testing::lay_old_settings(r);
  auto snapshot = testing::take_snapshot(r, traces);
  testing::overwrite_as_new_package(r);
  const std::string state_before = r.exec("cd /etc/mihomo/state && find . | sort && cat extra").out;
  r.exec("echo tampered >> " + snapshot.snapshot_dir + "/state/config.last");

  EXPECT_EQ(restore_legacy_files_and_uci(testing::session_of(r, traces), snapshot).error(),
            "legacy_upgrade_restore_failed");
  EXPECT_EQ(r.exec("cd /etc/mihomo/state && find . | sort && cat extra").out, state_before);
  EXPECT_EQ(r.exec("ls -a /etc/mihomo | grep vexa; ls " + snapshot.snapshot_dir + " | grep restored_ok").out, "");
  EXPECT_EQ(r.exec("uci -q get mihomo.main.dns_applied").out, "1\n");  // switches not rewritten
}

// A restore that cannot stand on its snapshot must not report success, nor
// rewrite the switches of a router it restored nothing onto.
TEST_F(LegacyRestoreLab, NoSnapshotOrNoMarkerIsAFailure) {
  CommandTraces traces;
  Router r = Router::start({});
  testing::install_service_package(r, "2026.7.22.4-r9");
  struct Case {
    const char* what;
    const char* breakage;  // run in the snapshot folder
    const char* enabled_after;
  } cases[] = {
      {"folder gone", "rm -rf \"$PWD\"", "0"},
      {"manifest gone", "rm manifest", "0"},
      {"marker cannot be written", "mkdir files_restored_ok", "1"},  // the files went back, the marker did not
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::lay_old_settings(r);
    auto snapshot = testing::take_snapshot(r, traces);
    testing::overwrite_as_new_package(r);
    r.exec("cd " + snapshot.snapshot_dir + " && " + c.breakage);
    EXPECT_EQ(restore_legacy_files_and_uci(testing::session_of(r, traces), snapshot).error(),
              "legacy_upgrade_restore_failed");
    EXPECT_EQ(r.exec("uci -q get mihomo.main.enabled").out, std::string(c.enabled_after) + "\n");
    r.exec("rm -rf " + snapshot.snapshot_dir);
  }
}

// /tmp is RAM on a router: a reboot between the install and the restore takes
// the snapshot with it.
TEST_F(LegacyRestoreLab, ARebootThatKeptEtcLosesTheSnapshotAndTheRestoreFails) {
  CommandTraces traces;
  Router r = Router::start({});
  testing::install_service_package(r, "2026.7.22.4-r9");
  testing::lay_old_settings(r);
  auto snapshot = testing::take_snapshot(r, traces);
  testing::overwrite_as_new_package(r);
  const std::string after_install = testing::protected_files(r);
  r.reboot();
  EXPECT_EQ(restore_legacy_files_and_uci(testing::session_of(r, traces), snapshot).error(),
            "legacy_upgrade_restore_failed");
  EXPECT_EQ(testing::protected_files(r), after_install);
  EXPECT_EQ(r.exec("uci -q get mihomo.main.enabled").out, "0\n");
}

TEST_F(LegacyRestoreLab, ItemsTheOldRouterLackedAreLeftAsTheNewPackageMadeThem) {
  CommandTraces lists;
  Router r = Router::start({});
  testing::install_service_package(r, "2026.7.22.4-r9");
  auto snapshot = testing::take_snapshot(r, lists);  // no key, no profile path, no state
  EXPECT_FALSE(snapshot.local_key || snapshot.encrypted_config || snapshot.state || snapshot.enabled);
  r.exec("mkdir -p /etc/mihomo/state && echo new > /etc/mihomo/state/config.last && printf k > /etc/mihomo/.local.key");
  clear_command_traces(lists);
  ASSERT_TRUE(restore_legacy_files_and_uci(testing::session_of(r, lists), snapshot).ok());
  EXPECT_EQ(r.exec("cat /etc/mihomo/state/config.last /etc/mihomo/.local.key; uci -q get mihomo.main.enabled").out,
            "new\nk0\n");
  auto traces = take_command_traces(lists);
  ASSERT_EQ(traces.size(), 1u);
  for (const char* line : {"\nconfig=ok\n", "\nlocal_key=missing_skipped\n", "\nencrypted_config=missing_skipped\n",
                           "\nstate=missing_skipped\n", "\nlegacy_upgrade_restore_ok\n"})
    EXPECT_NE(traces[0].find(line), std::string::npos) << line << traces[0];
  // A path that breaks the rule is refused before anything runs.
  snapshot.snapshot_dir = "/tmp/elsewhere";
  EXPECT_EQ(restore_legacy_files_and_uci(testing::session_of(r, lists), snapshot).error(),
            "legacy_upgrade_snapshot_path_invalid");
}

}  // namespace
}  // namespace vexa::desktop::legacy_upgrade
