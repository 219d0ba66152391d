#include "src/packages/package_files.h"

#include <gtest/gtest.h>

namespace vexa::desktop::packages {
namespace {

using Paths = std::vector<std::string>;

// Both tools' listings give the same paths; the settings are left out.
TEST(PackageFiles, FileListsOfOpkgAndApk) {
  struct Case {
    const char* what;
    std::string output;
    Paths paths;
  } cases[] = {
      {"opkg",
       "Package luci-app-mihomo (1.0-r1) is installed on root and has the following files:\n"
       "/etc/config/mihomo\n/etc/init.d/mihomo\r\n/usr/bin/vexa-core\n",
       {"/etc/init.d/mihomo", "/usr/bin/vexa-core"}},
      {"apk",
       "luci-app-mihomo-1.0-r1 contains:\netc/config/mihomo\netc/init.d/mihomo\nusr/bin/vexa-core\n\n",
       {"/etc/init.d/mihomo", "/usr/bin/vexa-core"}},
      {"opkg, not installed", "Package luci-app-mihomo not installed.\n", {}},
      {"nothing", "", {}},
      // A folder of settings' name is no settings file.
      {"opkg, near miss", "/etc/configs/x\n/etc/config\n", {"/etc/configs/x", "/etc/config"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse_package_file_list(c.output), c.paths);
  }
}

}  // namespace
}  // namespace vexa::desktop::packages
