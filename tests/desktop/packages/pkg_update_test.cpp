#include <gtest/gtest.h>

#include "src/packages/pkg_operations.h"

namespace vexa::desktop::packages {
namespace {

// The mirror retry copies, edits and moves back every file the feed search
// names: only files under /etc/opkg/ are feed files.
TEST(GlinetFeedFiles, OnlyFilesUnderTheFeedFolder) {
  EXPECT_EQ(glinet_feed_files(" /etc/opkg/distfeeds.conf \r\n\n/etc/opkg/customfeeds.conf\n/etc/opkg/sub/my feeds"),
            (std::vector<std::string>{"/etc/opkg/distfeeds.conf", "/etc/opkg/customfeeds.conf",
                                      "/etc/opkg/sub/my feeds"}));
  // A file name broken over lines, a relative or foreign path, the folder
  // itself, or a way out of it through "..".
  EXPECT_EQ(glinet_feed_files("/etc/opkg/a\n/etc/shadow\netc/opkg/b\n/etc/opkg/\n/etc/opkg\n"
                              "/etc/opkg/../shadow\n/etc/opkg/keys/..\n/etc/opkgx/c\ngrep: warning\n"),
            std::vector<std::string>{"/etc/opkg/a"});
  EXPECT_TRUE(glinet_feed_files("").empty());
}

}  // namespace
}  // namespace vexa::desktop::packages
