#include "src/text/text_format.h"

#include <gtest/gtest.h>

namespace vexa::deploy {
namespace {

TEST(DebugFormat, QuotesAndEscapesTexts) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"FriendlyElec NanoPi R6S", "\"FriendlyElec NanoPi R6S\""},
      {"", "\"\""},
      {"say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\""},
      {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {std::string("\0\x1b\x7f", 3), "\"\\u{0}\\u{1b}\\u{7f}\""},  // NUL as any other control
      {"\xC2\x85", "\"\\u{85}\""},                                       // C1 control
      {"caf\xC3\xA9 \xE2\x9C\x93", "\"caf\xC3\xA9 \xE2\x9C\x93\""},      // printable non-ASCII stays
      {"it's", "\"it's\""},
      {"a\xFF", "\"a\xEF\xBF\xBD\""},  // not UTF-8: the replacement character
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out) << c.in;
}

// Characters that show nothing of their own are escaped in both forms: format
// characters, separators other than the blank, private-use and unassigned code
// points. Printable text of any script stays.
TEST(DebugFormat, InvisibleCharactersAreEscaped) {
  struct Case {
    const char* in;
    const char* plain;
  } cases[] = {
      {"soft\u00ADhyphen", "soft\\u{ad}hyphen"},
      {"zero\u200Bwidth", "zero\\u{200b}width"},
      {"\uFEFFbom", "\\u{feff}bom"},
      {"line\u2028sep\u2029para", "line\\u{2028}sep\\u{2029}para"},
      {"rlo\u202Eevil", "rlo\\u{202e}evil"},
      {"no\u00A0break", "no\\u{a0}break"},
      {"\uE000 private", "\\u{e000} private"},
      {"\U0010FFFF", "\\u{10ffff}"},
      {"\u0378", "\\u{378}"},  // unassigned
      {"\u65E5\u672C \uD55C\uAE00 \u00E9\u0301 \U0001F600", "\u65E5\u672C \uD55C\uAE00 \u00E9\u0301 \U0001F600"},
      {"back\\slash \"q\"", "back\\slash \"q\""},  // plain form: printable stays, quotes included
      {"a\nb\x1b]0;x\x07", "a\\nb\\u{1b}]0;x\\u{7}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plain_text(c.in), c.plain) << c.in;
    if (std::string_view(c.in).find_first_of("\"\\") == std::string_view::npos) {
      EXPECT_EQ(debug_quote(c.in), "\"" + std::string(c.plain) + "\"") << c.in;
    }
  }
}

TEST(DebugFormat, OptionalValues) {
  EXPECT_EQ(debug_option(std::optional<std::string>()), "None");
  EXPECT_EQ(debug_option(std::optional<std::string>("/tmp/etc-backup-1.tar.gz")),
            "Some(\"/tmp/etc-backup-1.tar.gz\")");
  EXPECT_EQ(debug_option(std::optional<std::uint64_t>(12)), "Some(12)");
  EXPECT_EQ(debug_option(std::optional<std::uint64_t>()), "None");
  EXPECT_EQ(debug_option(std::optional<bool>(true)), "Some(true)");
  EXPECT_EQ(bool_text(false), "false");
}

}  // namespace
}  // namespace vexa::deploy
