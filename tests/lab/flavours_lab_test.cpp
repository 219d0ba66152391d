// Each flavour answers device detection's probes with its own facts, and a router
// carries the router package only when asked to.
#include <gtest/gtest.h>

#include <string>

#include "tests/lab/lab_router.h"

namespace vexa::lab {
namespace {

// One row of the test table: what a router of this flavour must report when probed.
struct Flavour {
  std::string name;
  std::string model;         // in `ubus call system board`
  std::string distribution;  // release.distribution
  std::string pkg_manager;   // what `command -v opkg || command -v apk` finds
  bool friendlywrt_banner;
  bool glinet_scripts;
};

class FlavourTest : public LabTest, public ::testing::WithParamInterface<Flavour> {};

TEST_P(FlavourTest, AnswersTheDetectionProbes) {
  const Flavour& f = GetParam();
  // No packages are asked for, which the last three checks of this test depend on.
  auto r = Router::start({.flavour = f.name});
  auto run = [&](const std::string& cmd) { return ssh_exec(r, r.password(), cmd); };

  auto board = run("ubus call system board");
  EXPECT_EQ(board.status, 0);
  // The needle includes the quotes and the blank after the colon, so the JSON layout is checked
  // along with the value.
  EXPECT_NE(board.out.find("\"model\": \"" + f.model + "\""), std::string::npos) << board.out;
  EXPECT_NE(board.out.find("\"distribution\": \"" + f.distribution + "\""), std::string::npos) << board.out;
  EXPECT_EQ(run("uname -m").out, "aarch64\n");

  auto df = run("df -m /overlay");
  EXPECT_EQ(df.status, 0) << df.err;
  // The mount point ends the df line, so this fails if /overlay is only a folder on the root
  // filesystem.
  EXPECT_NE(df.out.find("/overlay\n"), std::string::npos) << df.out;
  EXPECT_EQ(run("df -m /").status, 0);

  // The second lookup runs only if the first finds nothing, so a router with both managers would
  // report opkg. The full path is compared as well.
  EXPECT_EQ(run("command -v opkg || command -v apk").out,
            f.pkg_manager == "opkg" ? "/bin/opkg\n" : "/usr/bin/apk\n");
  EXPECT_EQ(run("grep -q \"DISTRIB_ID='" + f.distribution + "'\" /etc/openwrt_release").status, 0);
  auto banner = run("cat '/etc/banner' 2>/dev/null");
  EXPECT_EQ(banner.status, 0);
  // Compared in both directions: a flavour without the FriendlyWrt banner must not show it either.
  EXPECT_EQ(banner.out.find("FriendlyWrt") != std::string::npos, f.friendlywrt_banner) << banner.out;
  EXPECT_EQ(run("test -r /usr/bin/uninit_luci.sh").status == 0, f.glinet_scripts);
  EXPECT_NE(run("test -x '/usr/bin/emmctools-cli'").status, 0);

  // Failed probes must look real too, with the exit status and the error text on stderr both
  // checked.
  auto unknown = run("ubus call system nosuch");
  EXPECT_EQ(unknown.status, 4);
  EXPECT_NE(unknown.err.find("Command failed: Not found"), std::string::npos) << unknown.err;
  auto no_dir = run("df -m /nonexistent");
  EXPECT_EQ(no_dir.status, 1);
  EXPECT_NE(no_dir.err.find("df: /nonexistent: No such file or directory"), std::string::npos) << no_dir.err;

  // Without --package the router package is absent.
  EXPECT_NE(run("test -x /etc/init.d/mihomo").status, 0);
  EXPECT_NE(run("test -e /usr/lib/mihomo/ctl").status, 0);
  EXPECT_NE(run("uci -q get mihomo.main").status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Lab, FlavourTest,
    ::testing::Values(
        Flavour{"openwrt-23.05", "Raspberry Pi 4 Model B Rev 1.4", "OpenWrt", "opkg", false, false},
        Flavour{"openwrt-25.12", "Bananapi BPI-R4", "OpenWrt", "apk", false, false},
        Flavour{"glinet-mt6000", "GL.iNet GL-MT6000", "OpenWrt", "opkg", false, true},
        Flavour{"glinet-axt1800", "GL.iNet GL-AXT1800", "OpenWrt", "opkg", false, true},
        Flavour{"nanopi-r6s-friendlywrt", "FriendlyElec NanoPi R6S", "OpenWrt", "opkg", true, false},
        Flavour{"nanopi-r6s-vexa", "FriendlyElec NanoPi R6S", "VEXA", "opkg", false, false}),
    [](const auto& info) {
      std::string name = info.param.name;
      // GoogleTest allows only letters, digits and underscores here, so "openwrt-23.05" becomes
      // "openwrt_23_05". The cast keeps isalnum defined for negative char values.
      for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

// The steps share one router and depend on their order: update and profile must fail before the
// subscription URL and email are committed, and succeed afterwards.
TEST_F(LabTest, RouterPackageIsThereWhenAsked) {
  auto r = Router::start({.packages = {"mihomo"}});
  EXPECT_EQ(r.exec("test -x /etc/init.d/mihomo && test -x /usr/lib/mihomo/ctl").status, 0);
  EXPECT_EQ(r.exec("uci get mihomo.main").out, "mihomo\n");
  EXPECT_EQ(r.exec("uci get mihomo.main.enabled").out, "0\n");

  auto ctl = [&](const std::string& args) { return r.exec("/usr/lib/mihomo/ctl " + args).status; };
  EXPECT_EQ(ctl("ensure"), 0);
  EXPECT_NE(ctl("update --force"), 0);  // no subscription yet
  EXPECT_NE(ctl("profile"), 0);         // not logged in
  ASSERT_EQ(r.exec("uci set mihomo.main.sub_url='https://sub.example/x' && uci set mihomo.main.email=a@b && "
                   "uci commit mihomo").status,
            0);
  EXPECT_EQ(ctl("update --force"), 0);
  EXPECT_EQ(ctl("profile"), 0);
  // A test can make any verb fail (or do more) with a hook.
  r.write_file("/usr/share/lab/hooks/ctl-ensure", "#!/bin/sh\necho broken >&2\nexit 7\n", 0755);
  // The same verb returned 0 above, so status 7 and the text on stderr can only come from the
  // hook.
  auto hooked = r.exec("/usr/lib/mihomo/ctl ensure");
  EXPECT_EQ(hooked.status, 7);
  EXPECT_EQ(hooked.err, "broken\n");
}

}  // namespace
}  // namespace vexa::lab
