/*
 * Pins the debug text forms by exact comparison: debug_quote puts a text in double quotes and
 * escapes it, debug_option writes Some(...) or None, and bool_text writes a bare boolean.
 */
#include "src/text_format.h"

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
      {std::string("\0\x1b\x7f", 3), "\"\\0\\u{1b}\\u{7f}\""},
      {"\xC2\x85", "\"\\u{85}\""},                                   // C1 control
      {"caf\xC3\xA9 \xE2\x9C\x93", "\"caf\xC3\xA9 \xE2\x9C\x93\""},  // printable non-ASCII stays
      {"it's", "\"it's\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out) << c.in;
}

TEST(DebugFormat, OptionalValues) {
  EXPECT_EQ(debug_option(std::optional<std::string>()), "None");
  // A text inside Some keeps its quotes, while numbers and booleans stand bare.
  EXPECT_EQ(debug_option(std::optional<std::string>("/tmp/etc-backup-1.tar.gz")),
            "Some(\"/tmp/etc-backup-1.tar.gz\")");
  EXPECT_EQ(debug_option(std::optional<std::uint64_t>(12)), "Some(12)");
  EXPECT_EQ(debug_option(std::optional<std::uint64_t>()), "None");
  EXPECT_EQ(debug_option(std::optional<bool>(true)), "Some(true)");
  EXPECT_EQ(bool_text(false), "false");
}

}  // namespace
}  // namespace vexa::deploy
