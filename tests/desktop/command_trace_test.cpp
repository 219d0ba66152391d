#include "src/command_trace.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace vexa::deploy {
namespace {

TEST(CommandTrace, SensitivityMarkersInAnyAsciiCase) {
  struct Case {
    std::string text;
    bool sensitive;
  } cases[] = {
      {"uci set mihomo.main.token='x'", true},
      {"UCI GET MIHOMO.MAIN.TOKEN", true},
      {"uci -q get mihomo.main.sub_url", true},
      {"--account_password", true},
      {"Authorization: Basic abc", true},
      {"Password=hunter2", true},
      {"passwd=x", true},
      {"-----BEGIN OPENSSH PRIVATE KEY-----", true},
      {"uci get mihomo.main.email", false},
      {"passwd", false},  // the word alone names no secret
      {"password", false},
      {"mihomo.main.tokens", true},  // plain substring, no word boundaries
      {"P\xC3\x84SSWORD=", false},   // a non-ASCII capital is not folded
  };
  for (const auto& c : cases) {
    EXPECT_EQ(command_trace_text_is_sensitive(c.text), c.sensitive) << c.text;
    EXPECT_EQ(sanitize_command_trace_text(c.text), c.sensitive ? "<redacted_sensitive>" : c.text);
  }
}

TEST(CommandTrace, RecordOfAPlainCommand) {
  EXPECT_EQ(format_command_trace("uci -q get mihomo.main.email", {"user@example.com\n", "", 0}),
            "command: uci -q get mihomo.main.email\n"
            "status: 0\n"
            "stdout:\n"
            "user@example.com\n"
            "stderr:\n"
            "<empty>\n"
            "command_end");
}

TEST(CommandTrace, SensitiveCommandRedactsCommandAndNonEmptyOutputs) {
  EXPECT_EQ(format_command_trace("uci set MIHOMO.MAIN.TOKEN='s3cret'", {"s3cret\nmore\n", "", -1}),
            "command: <redacted_sensitive>\n"
            "status: -1\n"
            "stdout:\n"
            "<redacted_sensitive>\n"
            "stderr:\n"
            "<empty>\n"
            "command_end");
}

TEST(CommandTrace, OutputLinesAreSplitAndRedactedOneByOne) {
  EXPECT_EQ(format_command_trace("cat /tmp/x", {"a\r\nPassword=1\nb", "\n\n", 1}),
            "command: cat /tmp/x\n"
            "status: 1\n"
            "stdout:\n"
            "a\n"
            "<redacted_sensitive>\n"
            "b\n"
            "stderr:\n"
            "\n"
            "\n"
            "command_end");
  EXPECT_EQ(format_command_trace("echo a", {"a\n", "x", 0}),
            "command: echo a\nstatus: 0\nstdout:\na\nstderr:\nx\ncommand_end");
}

TEST(CommandTrace, BufferKeepsOrderAndTakeEmptiesIt) {
  clear_command_traces();
  push_command_trace("first", {"", "", 0});
  std::thread([] { push_command_trace("second", {"", "", 0}); }).join();
  auto taken = take_command_traces();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].substr(0, 14), "command: first");
  EXPECT_EQ(taken[1].substr(0, 15), "command: second");
  EXPECT_TRUE(take_command_traces().empty());

  push_command_trace("third", {"", "", 0});
  clear_command_traces();
  EXPECT_TRUE(take_command_traces().empty());
}

TEST(SensitiveDiagnostics, StoredUnchangedAndCopiedWithoutEmptying) {
  clear_sensitive_diagnostics();
  append_sensitive_diagnostic("token=abc mihomo.main.token");
  EXPECT_EQ(copy_sensitive_diagnostics(), std::vector<std::string>{"token=abc mihomo.main.token"});
  EXPECT_EQ(copy_sensitive_diagnostics().size(), 1u);
  clear_sensitive_diagnostics();
  EXPECT_TRUE(copy_sensitive_diagnostics().empty());
}

TEST(GuardedList, BrokenByAThreadThatFailedUnderTheLockAndStaysQuiet) {
  GuardedList<std::string> list;
  list.append("kept");
  EXPECT_THROW(list.with_items([](std::vector<std::string>&) { throw std::runtime_error("died"); }),
               std::runtime_error);
  EXPECT_TRUE(list.broken());
  list.append("dropped");
  EXPECT_TRUE(list.copy().empty());
  EXPECT_TRUE(list.take().empty());
  list.clear();  // does nothing and does not fail
  EXPECT_TRUE(list.broken());
}

}  // namespace
}  // namespace vexa::deploy
