/*
 * Tables of inputs and expected pieces for the two splitters, Fields and Lines; a failing input
 * goes through PrintToString, so that its blanks show.
 */
#include "router/internal/platform/text.h"

#include <gtest/gtest.h>

namespace vexa::router::platform {
namespace {

using Strings = std::vector<std::string>;

// The explicit length 5 keeps the zero byte in the last input, which does not split a word.
TEST(Text, FieldsSplitAtRunsOfBlanks) {
  struct Case {
    std::string text;
    Strings words;
  } cases[] = {
      {"", {}},
      {" \t\r\n\v\f", {}},
      {"a", {"a"}},
      {"  nft  -a\tlist\r\nchain \n", {"nft", "-a", "list", "chain"}},
      {std::string("a\0b c", 5), {std::string("a\0b", 3), "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Fields(c.text), c.words) << ::testing::PrintToString(c.text);
}

// A newline ends a line, so "a" and "a\n" both give one.
TEST(Text, LinesKeepEmptyLinesAndCarriageReturns) {
  struct Case {
    std::string text;
    Strings lines;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\nb\r\n", {"a\r", "b\r"}},
      {"\n\n", {"", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(Lines(c.text), c.lines) << ::testing::PrintToString(c.text);
}

}  // namespace
}  // namespace vexa::router::platform
