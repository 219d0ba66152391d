#include "src/packages/package_records.h"

#include <gtest/gtest.h>

namespace vexa::desktop::packages {
namespace {

OpenWrtPackageVersion v(const char* text) { return OpenWrtPackageVersion::parse(text).value(); }

TEST(PackageRecords, ModesAndTheirOpkgCommands) {
  EXPECT_EQ(package_operation_mode(PackageManager::opkg, std::nullopt, v("1")), PackageOperationMode::install);
  EXPECT_EQ(package_operation_mode(PackageManager::apk, std::nullopt, v("1")), PackageOperationMode::install);
  EXPECT_EQ(package_operation_mode(PackageManager::opkg, v("1.0"), v("1.1")), PackageOperationMode::upgrade);
  EXPECT_EQ(package_operation_mode(PackageManager::opkg, v("1.0"), v("1")), PackageOperationMode::reinstall);
  EXPECT_EQ(package_operation_mode(PackageManager::opkg, v("2"), v("1.9")), PackageOperationMode::downgrade);
  EXPECT_EQ(package_operation_mode(PackageManager::apk, v("2"), v("1.9")), PackageOperationMode::reinstall);
  EXPECT_EQ(package_operation_mode(PackageManager::apk, v("1"), v("2")), PackageOperationMode::reinstall);

  EXPECT_EQ(mode_text(PackageOperationMode::downgrade), "downgrade");
  EXPECT_EQ(opkg_install_command(PackageOperationMode::install, " /tmp/vexa-deployer/a b.ipk\n"),
            "opkg install '/tmp/vexa-deployer/a b.ipk'");
  EXPECT_EQ(opkg_install_command(PackageOperationMode::upgrade, "/tmp/x'y.ipk"), "opkg install '/tmp/x'\\''y.ipk'");
  EXPECT_EQ(opkg_install_command(PackageOperationMode::reinstall, "/tmp/p.ipk"),
            "opkg --force-reinstall install '/tmp/p.ipk'");
  EXPECT_EQ(opkg_install_command(PackageOperationMode::downgrade, "/tmp/p.ipk"),
            "opkg --force-downgrade install '/tmp/p.ipk'");
}

TEST(PackageRecords, LegacyProtectionThresholds) {
  EXPECT_TRUE(legacy_protection_applies(v("2026.7.22.4-r9"), v("2026.7.22.6-r1")));
  EXPECT_TRUE(legacy_protection_applies(v("1.0"), v("2027.1")));
  EXPECT_FALSE(legacy_protection_applies(v("2026.7.22.5-r1"), v("2026.7.22.6-r1")));  // not before the threshold
  EXPECT_FALSE(legacy_protection_applies(v("2026.7.22.4"), v("2026.7.22.6")));       // target before -r1
  EXPECT_FALSE(legacy_protection_applies(std::nullopt, v("2026.7.22.6-r1")));
}

TEST(PackageRecords, SnapshotFromFacts) {
  auto s = snapshot_from_facts("/tmp/vexa-mihomo-installer-upgrade-AbC123", v("1-r1"), v("2-r1"),
                               {{"config", "present"},
                                {"local_key", "missing"},
                                {"encrypted_config", "present"},
                                {"state", "1"},  // only "present" counts for files
                                {"enabled", "1"},
                                {"init_enabled", "present"},
                                {"daemon_running", "0"},
                                {"dns_applied", "1"},
                                {"fw_applied", "0"}});
  EXPECT_TRUE(s.config);
  EXPECT_FALSE(s.local_key);
  EXPECT_TRUE(s.encrypted_config);
  EXPECT_FALSE(s.state);
  EXPECT_FALSE(s.state_config_last);  // missing fact
  EXPECT_TRUE(s.enabled);
  EXPECT_TRUE(s.init_enabled);
  EXPECT_FALSE(s.daemon_running);
  EXPECT_FALSE(s.runtime_running);
  EXPECT_EQ(s.dns_applied, AppliedFlag::on);
  EXPECT_EQ(s.fw_applied, AppliedFlag::off);
  EXPECT_EQ(snapshot_from_facts("d", v("1"), v("2"), {{"dns_applied", "missing"}}).dns_applied, AppliedFlag::unset);
  EXPECT_EQ(snapshot_from_facts("d", v("1"), v("2"), {{"fw_applied", " 1"}}).fw_applied, AppliedFlag::unset);
}

TEST(PackageRecords, SnapshotPathRule) {
  for (const char* good : {"/tmp/vexa-mihomo-installer-upgrade-AbC123", "/tmp/vexa-mihomo-installer-upgrade-x/y..z",
                           "/tmp/vexa-mihomo-installer-upgrade-..abcd"}) {
    EXPECT_TRUE(validate_legacy_snapshot_path(good).ok()) << good;
  }
  for (const char* bad : {"/tmp/vexa-mihomo-installer-upgrade-12345",  // 40 bytes
                          "/tmp/vexa-mihomo-installer-upgrade", "/etc/vexa-mihomo-installer-upgrade-AbC123",
                          "/tmp/vexa-mihomo-installer-upgrade-AbC\n123", "/tmp/vexa-mihomo-installer-upgrade-AbC\r123",
                          // rm -rf of these would leave the scratch folder
                          "/tmp/vexa-mihomo-installer-upgrade-AbC123/..", "/tmp/vexa-mihomo-installer-upgrade-AbC123/../../etc",
                          "/tmp/vexa-mihomo-installer-upgrade-AbC123/x/../../../"}) {
    auto r = validate_legacy_snapshot_path(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "legacy_upgrade_snapshot_path_invalid");
  }
}

}  // namespace
}  // namespace vexa::desktop::packages
