/*
 * Checks shell_escape_single in two ways: against exact expected texts, then by passing its result
 * to a real sh and comparing what printf writes with the original value.
 */
#include "src/text/shell_quote.h"

#include <gtest/gtest.h>

#include "tests/desktop/run_program.h"

namespace vexa::desktop {
namespace {

TEST(ShellEscapeSingle, QuotesEveryValueWhole) {
  EXPECT_EQ(shell_escape_single("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_escape_single(""), "''");
  EXPECT_EQ(shell_escape_single("a b$c;d"), "'a b$c;d'");
  // Each quote turns into '\'' (close, escaped quote, reopen), so two quotes give two such groups
  // inside the outer pair.
  EXPECT_EQ(shell_escape_single("''"), "''\\'''\\'''");
}

// The quoted value reaches a real POSIX shell's printf unchanged and runs nothing.
TEST(ShellEscapeSingle, ShellReadsTheValueBackLiterally) {
  const std::string values[] = {
      "it's",
      "",
      "$(touch /tmp/vexa-quote-pwned) `id` ; echo pwned && false || true",
      "line one\nline two\n",
      "\\' \" $HOME * ? ~ # !",
  };
  for (const auto& value : values) {
    auto result = testing::run_program({"sh", "-c", "printf %s " + shell_escape_single(value)});
    EXPECT_EQ(result.status, 0) << value;
    EXPECT_EQ(result.out, value);
    EXPECT_EQ(result.err, "");
  }
}

}  // namespace
}  // namespace vexa::desktop
