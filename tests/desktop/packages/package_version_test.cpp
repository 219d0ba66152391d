/*
 * Pins how package version text is parsed, compared and picked out of the output of an opkg trial
 * run. The parser tests go through tables of texts and check either the parsed fields or the error
 * code. The ordering test parses both sides of a pair with that same parser, so a parser fault
 * shows up there too. The last two tests pass whole multi-line outputs to
 * parse_noaction_target_version and check which line supplies the version, or which error comes
 * back. No state is shared between tests.
 */
#include "src/packages/package_version.h"

#include <gtest/gtest.h>

#include <vector>

namespace vexa::desktop::packages {
namespace {

using Numbers = std::vector<std::uint64_t>;

// A null raw marks a text that must be refused; release and revision are not looked at in that
// row.
struct ParseCase {
  const char* text;
  // Expected without trailing zeros: "1.0.0" gives {1}. One number is kept when all are zero, so
  // "0.0" gives {0}.
  Numbers release;
  std::uint64_t revision;
  const char* raw;
};

TEST(OpenWrtPackageVersion, ParsesReleaseRevisionAndCleanedText) {
  // Cleaning drops a "Version:" label in either case, brackets, end punctuation and whatever
  // follows the version: "  VERSION : (1.0.0-r1).  extra" leaves "1.0.0-r1". A text without -r has
  // revision 0.
  const ParseCase cases[] = {
      {"2026.7.22.5-r1", {2026, 7, 22, 5}, 1, "2026.7.22.5-r1"},
      {"Version: 1.0-r3", {1}, 3, "1.0-r3"},
      {"  VERSION : (1.0.0-r1).  extra", {1}, 1, "1.0.0-r1"},
      {"1.2", {1, 2}, 0, "1.2"},
      {"1.0-r+5", {1}, 5, "1.0-r+5"},
      {"0.0", {0}, 0, "0.0"},
      {"1.0.0", {1}, 0, "1.0.0"},
      {"((2.5,;", {2, 5}, 0, "2.5"},
      {"3-r1-r2", {}, 0, nullptr},  // the last -r splits: "3-r1" is no release
  };
  for (const ParseCase& c : cases) {
    auto v = OpenWrtPackageVersion::parse(c.text);
    if (!c.raw) {
      EXPECT_FALSE(v.ok()) << c.text;
      continue;
    }
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error();
    EXPECT_EQ(v->release, c.release) << c.text;
    EXPECT_EQ(v->revision, c.revision) << c.text;
    EXPECT_EQ(v->raw, c.raw) << c.text;
  }
}

TEST(OpenWrtPackageVersion, RejectsWithTheCodeOfTheBadPart) {
  // Text with nothing left after cleaning, such as "(.)", counts as empty. Without "-r" the whole
  // text is the release, so "1.2.3-1" fails on its last part "3-1". 18446744073709551616 is 2^64,
  // one more than a 64-bit number holds.
  const std::pair<const char*, const char*> cases[] = {
      {"", "package_version_empty"},
      {"(.)", "package_version_empty"},
      {"((", "package_version_empty"},
      {"1.0-r", "package_version_revision_invalid"},
      {"1.0-r-5", "package_version_revision_invalid"},
      {"1.0-rc1", "package_version_revision_invalid"},
      {"1.0-r18446744073709551616", "package_version_revision_invalid"},
      {"18446744073709551616.1", "package_version_release_invalid"},
      {"1..2", "package_version_release_invalid"},
      {"1.2.3-1", "package_version_release_invalid"},
      {"1.a", "package_version_release_invalid"},
      {"+1.2", "package_version_release_invalid"},
      {"1:2.0", "package_version_release_invalid"},  // an epoch is no version here
      {"release: 1.0", "package_version_release_invalid"},
  };
  for (const auto& [text, code] : cases) {
    auto v = OpenWrtPackageVersion::parse(text);
    ASSERT_FALSE(v.ok()) << text;
    EXPECT_EQ(v.error(), code) << text;
  }
  // 2^64 - 1 is the largest number that fits, and it is accepted in both places.
  EXPECT_TRUE(OpenWrtPackageVersion::parse("18446744073709551615.0-r18446744073709551615").ok());
}

TEST(OpenWrtPackageVersion, OrdersByReleasePositionsThenRevision) {
  auto v = [](const char* text) { return OpenWrtPackageVersion::parse(text).value(); };
  // a < b in each row
  const std::pair<const char*, const char*> less[] = {
      {"1.9", "1.10"},
      {"1-r1", "1.0-r2"},
      {"2026.7.22.5-r1", "2026.7.22.6-r1"},
      {"2026.7.22.5-r1", "2026.7.22.5-r2"},
      {"1.0-r9", "1.0.1"},
      {"0.9.9.9", "1"},
  };
  // Positions compare as numbers, so 9 < 10 puts "1.9" before "1.10". The release decides before
  // the revision: "1.0-r9" is below "1.0.1".
  for (const auto& [a, b] : less) {
    EXPECT_LT(v(a), v(b)) << a << " < " << b;
    EXPECT_GT(v(b), v(a)) << b << " > " << a;
    EXPECT_NE(v(a), v(b));
  }
  const std::pair<const char*, const char*> equal[] = {
      {"1.0", "1"}, {"1.0-r1", "(1.0.0-r1)."}, {"1-r1", "1.0-r1"}, {"1.0-r0", "1"}};
  for (const auto& [a, b] : equal) {
    EXPECT_EQ(v(a), v(b)) << a << " == " << b;
    // Equality and the three-way comparison must agree even where the raw texts differ, as with
    // "1.0" and "1".
    EXPECT_EQ(v(a) <=> v(b), std::strong_ordering::equal);
  }
  EXPECT_EQ(v("1.0-r1").raw, "1.0-r1");  // equal versions keep their own text
}

TEST(NoactionTargetVersion, ReadsTheVersionOpkgWouldInstall) {
  // The first row holds both a bracket and " to ", and the bracket wins; otherwise "root" would be
  // read as a version.
  const std::pair<const char*, const char*> found[] = {
      {"Installing luci-app-mihomo (2026.7.22.6-r1) to root...\n", "2026.7.22.6-r1"},
      {"Upgrading luci-app-mihomo on root from 2026.7.22.5-r1 to 2026.7.22.6-r1...\n", "2026.7.22.6-r1"},
      {"Not downgrading package luci-app-mihomo on root from 2.0 to 1.0.\n", "1.0"},
      {"Package luci-app-mihomo (1.5-r2) installed in root is up to date.\n", "1.5-r2"},
      {"Downloading x\r\nInstalling   luci-app-mihomo\t(3.0-r1)  to root...\r\n", "3.0-r1"},
      // a line with " to " but a bad version is passed over
      {"luci-app-mihomo moved to nowhere\nUpgrading luci-app-mihomo from 1 to 2-r4\n", "2-r4"},
  };
  for (const auto& [text, version] : found) {
    auto v = parse_noaction_target_version(text);
    ASSERT_TRUE(v.ok()) << text << ": " << v.error();
    EXPECT_EQ(v->raw, version) << text;
  }
}

TEST(NoactionTargetVersion, FirstBracketedVersionDecidesEvenWhenBad) {
  // The bad bracketed version ends the search with its own error. The good "from 1 to 2" on the
  // next line is not used as a way out.
  auto v = parse_noaction_target_version(
      "Installing luci-app-mihomo (1.0-rc1) to root...\nUpgrading luci-app-mihomo on root from 1 to 2\n");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error(), "package_version_revision_invalid");

  // Near misses: no text, the name without a version, another package, and a bracket that is never
  // closed. In the last one the word after " to " is "root", which is no version either.
  for (const char* text : {"", "luci-app-mihomo is here\nno version\n", "Configuring luci-app-mihomo.\n",
                           "Installing other (1.0) to root...\n", "Installing luci-app-mihomo (1.0 to root\n"}) {
    auto none = parse_noaction_target_version(text);
    ASSERT_FALSE(none.ok()) << text;
    EXPECT_EQ(none.error(), "package_preflight_version_not_reported") << text;
  }
}

}  // namespace
}  // namespace vexa::desktop::packages
