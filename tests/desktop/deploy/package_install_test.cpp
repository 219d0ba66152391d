// Reading the installed router package's version from opkg's status output.
#include "src/deploy/package_install.h"

#include <gtest/gtest.h>

namespace vexa::desktop {
namespace {

TEST(PackageInstall, OpkgStatusVersion) {
  struct Case {
    const char* output;
    const char* version;  // or the error text
    bool ok;
  } cases[] = {
      {"package: luci-app-mihomo\nVERSION: 1.2-r3\n", "1.2-r3", true},
      {"Package: luci-app-mihomo-extra\nVersion: 9.9-r9\n\nPackage: luci-app-mihomo\nStatus: install ok installed\n"
       "Version: 2026.7.22.6-r1\n",
       "2026.7.22.6-r1", true},
      // A later field of the same name replaces an earlier one; CR LF lines.
      {"Package: luci-app-mihomo\r\nVersion: 1-r1\r\nVersion: 2-r2\r\n\r\n", "2-r2", true},
      {"Package: luci-app-mihomo-extra\nVersion: 9.9-r9\n", "package_version_not_found", false},
      {"Package: luci-app-mihomo\n\nVersion: 1-r1\n", "package_version_not_found", false},
      {"", "package_version_not_found", false},
  };
  for (const Case& c : cases) {
    auto v = opkg_status_version(c.output);
    ASSERT_EQ(v.ok(), c.ok) << c.output;
    EXPECT_EQ(v.ok() ? v->raw : v.error(), c.version) << c.output;
  }
  // The paragraph's version that does not parse is that paragraph's verdict.
  EXPECT_FALSE(opkg_status_version("Package: luci-app-mihomo\nVersion: x-rz\n").ok());
}

}  // namespace
}  // namespace vexa::desktop
