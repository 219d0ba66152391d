#include "src/text/text_format.h"

#include <gtest/gtest.h>

#include "src/text/utf8.h"

namespace vexa::desktop {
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

// A value past the limit keeps its head and tail around a marker counting
// the bytes left out; the result, escapes included, never passes the limit and
// never splits a character.
TEST(BoundedText, HeadAndTailAroundAMarker) {
  EXPECT_EQ(bounded_text("short", 64), "short");
  EXPECT_EQ(printable_line("a\nb", 64), "a\\nb");
  std::string big = std::string(100, 'h') + std::string(100, '.') + std::string(100, 't');
  std::string cut = bounded_text(big, 200);
  EXPECT_LE(cut.size(), 200u);
  EXPECT_EQ(cut.rfind(std::string(60, 'h'), 0), 0u) << cut;
  EXPECT_EQ(cut.substr(cut.size() - 60), std::string(60, 't')) << cut;
  EXPECT_NE(cut.find(" bytes left out]..."), std::string::npos);

  struct Case {
    std::string text;
    std::size_t limit;
  } cases[] = {
      {std::string(3'000'000, 'x'), kLineLimit},
      {std::string(10'000, '\x1b'), 256},                          // six bytes written per byte
      {std::string(5'000, '\xff'), 256},                           // three bytes per invalid byte
      {"\xe2\x9c\x93" + std::string(4'000, 'x') + "\xe2\x9c\x93", 100},  // characters at both ends
      {std::string(2'000, '\n') + "forged line", 128},
  };
  for (const Case& c : cases) {
    std::string line = printable_line(c.text, c.limit);
    EXPECT_LE(line.size(), c.limit);
    EXPECT_EQ(line.find_first_of(std::string("\n\r\x1b\0", 4)), std::string::npos);
    EXPECT_EQ(plain_text(line), line) << "not valid, printable UTF-8";
    EXPECT_NE(line.find(" bytes left out]..."), std::string::npos);
    std::string raw = bounded_text(c.text, c.limit);
    EXPECT_LE(raw.size(), c.limit);
    if (utf8_valid(c.text)) {
      EXPECT_TRUE(utf8_valid(raw)) << raw;
    }
  }
  // What is left out is counted in bytes of the text, not of its escapes.
  std::string escapes = printable_line(std::string(1000, '\x07'), 200);
  std::size_t kept = 0;
  for (std::size_t at = escapes.find("\\u{7}"); at != std::string::npos; at = escapes.find("\\u{7}", at + 1)) ++kept;
  EXPECT_NE(escapes.find("...[" + std::to_string(1000 - kept) + " bytes left out]..."), std::string::npos) << escapes;
  EXPECT_LE(debug_quote(std::string(10'000, '"')).size(), kLineLimit + 2);
}

}  // namespace
}  // namespace vexa::desktop
