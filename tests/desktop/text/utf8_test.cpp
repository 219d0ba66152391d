#include "src/text/utf8.h"

#include <gtest/gtest.h>

namespace vexa::desktop {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text", "plain text"},
      {"caf\xC3\xA9 \xE2\x9C\x93", "caf\xC3\xA9 \xE2\x9C\x93"},
      {"Welcome \xFF router", "Welcome \xEF\xBF\xBD router"},    // one odd byte in a banner
      {"\xC3", "\xEF\xBF\xBD"},                                  // cut short at the end
      {"\xE2\x9C", "\xEF\xBF\xBD"},                              // truncated 3-byte sequence: one U+FFFD
      {"\xE2\x9Cx", "\xEF\xBF\xBDx"},                            // the byte after it survives
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: each byte replaced
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(utf8_valid(c.in), c.in == c.out) << c.in;
  }
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim("  value\n"), "value");
  EXPECT_EQ(trim("\t\r\n"), "");
  EXPECT_EQ(trim("\xC2\xA0x y\xE3\x80\x80"), "x y");  // no-break space, ideographic space
  EXPECT_EQ(trim("\xE2\x9C\x93"), "\xE2\x9C\x93");    // a non-space multibyte character stays
  EXPECT_EQ(trim("x\xFF"), "x\xFF");                  // an odd byte is not white space
}

}  // namespace
}  // namespace vexa::desktop
