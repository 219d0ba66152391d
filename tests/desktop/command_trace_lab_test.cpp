// Trace records of real router commands: each sensitivity marker redacts.
#include <gtest/gtest.h>

#include "src/command_trace.h"
#include "src/remote_command.h"
#include "tests/desktop/lab_session.h"
#include "tests/lab/lab_router.h"

namespace vexa::deploy {
namespace {

using lab::Router;

class CommandTraceLabTest : public lab::LabTest {};

TEST_F(CommandTraceLabTest, EachMarkerRedactsTheCommandOrTheLine) {
  Router router = Router::start();
  SshSession session = testing::login(router);
  const std::string markers[] = {"mihomo.main.token", "MIHOMO.MAIN.SUB_URL", "account_password",
                                 "Authorization:",    "Password=",           "passwd=",
                                 "Private Key"};
  for (const auto& marker : markers) {
    clear_command_traces();
    // The marker in the command: the command and its non-empty output redacted.
    std::string named = "echo 'x " + marker + "'";
    ASSERT_TRUE(run_command_impl(session, named, true).ok());
    // The marker only in an output line (the command holds it in two halves):
    // that line alone is redacted.
    std::string half = marker.substr(0, marker.size() / 2), rest = marker.substr(marker.size() / 2);
    std::string printed =
        "a='" + half + "'; b='" + rest + "'; printf 'before\\nx %s%s y\\nafter\\n' \"$a\" \"$b\" >&2";
    ASSERT_FALSE(command_trace_text_is_sensitive(printed));
    ASSERT_TRUE(run_command_impl(session, printed, true).ok());

    EXPECT_EQ(
        take_command_traces(),
        (std::vector<std::string>{
            "command: <redacted_sensitive>\nstatus: 0\nstdout:\n<redacted_sensitive>\nstderr:\n<empty>\n"
            "command_end",
            "command: " + printed +
                "\nstatus: 0\nstdout:\n<empty>\nstderr:\nbefore\n<redacted_sensitive>\nafter\ncommand_end",
        }))
        << marker;
  }
}

}  // namespace
}  // namespace vexa::deploy
