// Trace records of real router commands: each sensitivity marker redacts.
#include <gtest/gtest.h>

#include "src/ssh/command_trace.h"
#include "src/ssh/remote_command.h"
#include "tests/desktop/lab_session.h"
#include "tests/lab/lab_router.h"

namespace vexa::desktop {
namespace {

using lab::Router;

class CommandTraceLabTest : public lab::LabTest {};

TEST_F(CommandTraceLabTest, EachMarkerRedactsTheCommandOrTheLine) {
  CommandTraces traces;
  Router router = Router::start();
  SshSession session = testing::login(router, traces);
  const std::string markers[] = {"mihomo.main.token", "MIHOMO.MAIN.SUB_URL", "account_password",
                                 "Authorization:",    "Password=",           "passwd=",
                                 "Private Key"};
  for (const auto& marker : markers) {
    clear_command_traces(traces);
    // The marker in the command: the command and its non-empty output redacted.
    std::string named = "echo 'x " + marker + "'";
    ASSERT_TRUE(run_command_impl(session, named, true).ok());
    // The marker only in an output line (the command reads it from a file):
    // that line alone is redacted.
    router.write_file("/tmp/printed", "before\nx " + marker + " y\nafter\n");
    std::string printed = "cat /tmp/printed >&2";
    ASSERT_FALSE(command_trace_text_is_sensitive(printed));
    ASSERT_TRUE(run_command_impl(session, printed, true).ok());

    EXPECT_EQ(
        take_command_traces(traces),
        (std::vector<std::string>{
            "command: <redacted_sensitive>\nstatus: 0\nstdout:\n<redacted_sensitive>\nstderr:\n<empty>\n"
            "command_end",
            "command: " + printed +
                "\nstatus: 0\nstdout:\n<empty>\nstderr:\nbefore\n<redacted_sensitive>\nafter\ncommand_end",
        }))
        << marker;
  }
}

// What the router's uci prints of the account settings, in the export and the
// show form and for a named and an anonymous section, never reaches a trace.
TEST_F(CommandTraceLabTest, UciExportAndShowOfTheAccountSettingsHoldNoSecret) {
  CommandTraces lists;
  Router router = Router::start();
  router.write_file("/etc/config/mihomo", "");
  const std::string token = "t0k-9f8e7d", url = "https://sub.example/api/v1/client/s3cr3t";
  router.exec("uci set mihomo.main=mihomo && uci set mihomo.main.token='" + token + "' && uci set mihomo.main.sub_url='" +
              url + "\nsecond-line' && uci set mihomo.main.mode=rule && uci add mihomo extra && "
              "uci set mihomo.@extra[0].token='" + token + "' && uci commit mihomo");
  SshSession session = testing::login(router, lists);
  clear_command_traces(lists);
  for (const char* command : {"uci export mihomo", "uci show mihomo", "uci export"}) {
    auto output = run_command_impl(session, command, true);
    ASSERT_TRUE(output.ok()) << output.error();
    ASSERT_NE(output->stdout_text.find(token), std::string::npos) << command;  // the router did print them
  }
  auto traces = take_command_traces(lists);
  ASSERT_EQ(traces.size(), 3u);
  for (const std::string& trace : traces) {
    EXPECT_EQ(trace.find(token), std::string::npos) << trace;
    EXPECT_EQ(trace.find("s3cr3t"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("second-line"), std::string::npos) << trace;
    EXPECT_NE(trace.find("rule"), std::string::npos) << trace;  // the rest stays readable
  }
}

// A router that wraps its lines by bytes breaks a held-back value inside one
// of its characters: the trace redacts both pieces, as it does a value broken
// between characters (the line that then begins with the mark behind a
// backslash, as every line that begins like one of the log's own), and shows
// the router's other odd bytes as U+FFFD.
TEST_F(CommandTraceLabTest, AValueBrokenInsideACharacterGoesFromBothLines) {
  CommandTraces traces;
  Router router = Router::start();
  SshSession session = testing::login(router, traces);
  HoldBack held(traces, {"p\xc3\xa4sswort1"});
  clear_command_traces(traces);
  auto output = run_command_impl(session, "printf 'login p\\303\\n\\244sswort1 refused\\n\\377\\n'", true);
  ASSERT_TRUE(output.ok()) << output.error();
  EXPECT_EQ(take_command_traces(traces),
            (std::vector<std::string>{"command: printf 'login p\\303\\n\\244sswort1 refused\\n\\377\\n'\nstatus: 0\n"
                                      "stdout:\nlogin <redacted_sensitive>\n\\<redacted_sensitive> refused\n\xef\xbf\xbd\n"
                                      "stderr:\n<empty>\ncommand_end"}));
}

}  // namespace
}  // namespace vexa::desktop
