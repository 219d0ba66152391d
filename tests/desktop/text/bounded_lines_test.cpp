#include "src/text/bounded_lines.h"

#include <gtest/gtest.h>

namespace vexa::desktop {
namespace {

TEST(PrintableLines, KeepsEveryLineWithinTheBudget) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\r\nb\n", "a\nb"},          {"\n\nabc", "\n\nabc"},  // blank lines at the start are lines too
      {"a\n\n\nb", "a\n\n\nb"},      {"\n", ""},
      {"x\x1b[0m\n", "x\\u{1b}[0m"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable_lines(c.in, 1024, 80), c.out) << c.in;
}

TEST(PrintableLines, LeavesOutTheMiddleAndCountsIt) {
  std::string text;
  for (int i = 0; i < 10; ++i) text += "line" + std::to_string(i) + "\n";
  // 6 bytes a line with its line feed: two lines fit each half of 12 bytes.
  EXPECT_EQ(printable_lines(text, 12, 80), "line0\nline1\n<6 lines, 36 bytes left out>\nline8\nline9");
  EXPECT_EQ(printable_lines("\n\n" + text, 12, 80), "\n\nline0\n<7 lines, 42 bytes left out>\nline8\nline9");
}

}  // namespace
}  // namespace vexa::desktop
