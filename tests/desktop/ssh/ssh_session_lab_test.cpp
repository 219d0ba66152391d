// Sessions and commands against the lab's fake router.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "src/ssh/command_trace.h"
#include "src/ssh/connect.h"
#include "src/ssh/remote_command.h"
#include "src/router_ops/router_queries.h"
#include "src/text/shell_quote.h"
#include "src/ssh/ssh_session.h"
#include "tests/desktop/lab_session.h"
#include "tests/lab/lab_router.h"

namespace vexa::desktop {
namespace {

using lab::Router;
using testing::login;

class SshSessionLabTest : public lab::LabTest {};

TEST_F(SshSessionLabTest, ConnectWithTheRightPasswordOnlyAndPlainHostOnPort22) {
  CommandTraces traces;
  Router router = Router::start();
  auto ok = connect_impl({router.address(), "root", router.password()}, traces);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_TRUE(ok->ok);
  EXPECT_EQ(ok->message, "connected");

  auto plain = connect_impl({router.host(), "root", router.password()}, traces);  // port 22 by default
  ASSERT_TRUE(plain.ok()) << plain.error();

  auto wrong = connect_impl({router.address(), "root", router.password() + "x"}, traces);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().rfind("auth_failed: [Session(-18)] ", 0), 0u) << wrong.error();
  EXPECT_TRUE(login_refused(wrong.error()));  // an answer: no wait brings it back

  auto empty = connect_impl({router.address(), "root", ""}, traces);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().rfind("auth_failed: ", 0), 0u) << empty.error();
  EXPECT_TRUE(login_refused(empty.error()));
}

TEST_F(SshSessionLabTest, CommandGivesStdoutStderrAndStatusAndIsTraced) {
  CommandTraces traces;
  Router router = Router::start();
  SshSession session = login(router, traces);
  clear_command_traces(traces);

  auto output = run_command_impl(session, "echo out; echo err >&2; exit 3", true);
  ASSERT_TRUE(output.ok()) << output.error();
  EXPECT_EQ(output->stdout_text, "out\n");
  EXPECT_EQ(output->stderr_text, "err\n");
  EXPECT_EQ(output->status, 3);

  // One session, commands one after another; the untraced one leaves no record.
  auto quiet = run_command_impl(session, "printf quiet", false);
  ASSERT_TRUE(quiet.ok());
  EXPECT_EQ(quiet->stdout_text, "quiet");
  EXPECT_EQ(quiet->status, 0);

  EXPECT_EQ(take_command_traces(traces),
            std::vector<std::string>{"command: echo out; echo err >&2; exit 3\n"
                                     "status: 3\nstdout:\nout\nstderr:\nerr\ncommand_end"});
}

TEST_F(SshSessionLabTest, OddBytesBecomeReplacementCharacters) {
  CommandTraces traces;
  Router router = Router::start();
  router.write_file("/etc/banner", "Welcome \xFF to \xC3 router\n");
  auto output = run_command_impl(login(router, traces), "cat /etc/banner; printf '\\376' >&2", true);
  ASSERT_TRUE(output.ok()) << output.error();
  EXPECT_EQ(output->stdout_text, "Welcome \xEF\xBF\xBD to \xEF\xBF\xBD router\n");
  EXPECT_EQ(output->stderr_text, "\xEF\xBF\xBD");
}

TEST_F(SshSessionLabTest, LargeStderrBesideStdoutDoesNotStall) {
  CommandTraces traces;
  Router router = Router::start();
  // Far more than a channel window on stderr while stdout stays open.
  auto output = run_command_impl(
      login(router, traces),
      "head -c 8000000 /dev/zero | tr '\\000' e >&2; head -c 3000000 /dev/zero | tr '\\000' o", true);
  ASSERT_TRUE(output.ok()) << output.error();
  EXPECT_EQ(output->stderr_text.size(), 8000000u);
  EXPECT_EQ(output->stdout_text.size(), 3000000u);
  EXPECT_EQ(output->stderr_text.find_first_not_of('e'), std::string::npos);
  EXPECT_EQ(output->status, 0);
}

// A router command that prints 100 MB on either stream fails at the limit of
// what is collected, and the session goes on. Time and memory are printed.
TEST_F(SshSessionLabTest, HugeOutputFailsAtTheLimit) {
  CommandTraces traces;
  Router router = Router::start();
  SshSession session = login(router, traces);
  const std::string flood = "head -c 100000000 /dev/zero | tr '\\000' x";
  for (auto [redirect, step] : {std::pair{"", "read_stdout_failed"}, std::pair{" >&2", "read_stderr_failed"}}) {
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    auto started = std::chrono::steady_clock::now();
    auto output = run_command_impl(session, flood + redirect, true);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    ASSERT_FALSE(output.ok());
    EXPECT_EQ(output.error(), std::string(step) + ": output exceeds the limit of 8388608 bytes");
    std::printf("100 MB of output (%s): failed after %lld ms, peak memory grew by %ld KiB\n", step,
                static_cast<long long>(took.count()), after.ru_maxrss - before.ru_maxrss);
  }
  auto next = run_command_impl(session, "echo still here", true);
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(next->stdout_text, "still here\n");
}

TEST_F(SshSessionLabTest, CommandEndedBySignalIsNeverStatusZero) {
  CommandTraces traces;
  Router router = Router::start();
  SshSession session = login(router, traces);
  for (auto [command, status] : {std::pair{"kill -KILL $$", 128 + 9}, std::pair{"kill -TERM $$", 128 + 15}}) {
    auto output = run_command_impl(session, command, true);
    ASSERT_TRUE(output.ok()) << output.error();
    EXPECT_EQ(output->status, status) << command;
  }
}

TEST_F(SshSessionLabTest, ConnectFailsWhenTheRouterCannotRunTrue) {
  CommandTraces traces;
  Router router = Router::start();
  // A login shell that refuses every command: the session opens, "true" fails.
  testing::set_login_shell(router, "echo 'no commands here' >&2; exit 7");
  auto result = connect_impl({router.address(), "root", router.password()}, traces);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "connect_failed: status=7 stderr=no commands here\n");
}

// A value with quotes, $( ), backticks, ; and a line feed goes through
// shell_escape_single into `uci set`, comes back unchanged through `uci get`,
// and runs nothing on the way.
TEST_F(SshSessionLabTest, QuotedValueRoundTripsThroughUciAndRunsNothing) {
  CommandTraces traces;
  Router router = Router::start({.packages = {"mihomo"}});
  SshSession session = login(router, traces);
  const std::string value =
      "it's \"q\" $(touch /tmp/pwned1) `touch /tmp/pwned2`; touch /tmp/pwned3\nline 2 \\n $HOME";

  auto set = run_command_impl(session, "uci set mihomo.main.email=" + shell_escape_single(value), true);
  ASSERT_TRUE(set.ok()) << set.error();
  ASSERT_EQ(set->status, 0) << set->stderr_text;
  ASSERT_EQ(run_command_impl(session, "uci commit mihomo", true)->status, 0);

  auto read = read_uci_value(session, "mihomo.main.email");
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->value_or("<absent>"), value);
  EXPECT_EQ(router.exec("ls /tmp/pwned1 /tmp/pwned2 /tmp/pwned3 2>/dev/null").out, "");
}

TEST_F(SshSessionLabTest, UciValueAbsentWhenMissingOrEmpty) {
  CommandTraces traces;
  Router router = Router::start({.packages = {"mihomo"}});
  router.exec("uci set mihomo.main.token=''; uci set mihomo.main.plan_id='  42 '; uci commit mihomo");
  SshSession session = login(router, traces);
  struct Case {
    const char* path;
    std::optional<std::string> value;
  } cases[] = {
      {"mihomo.main.no_such_option", std::nullopt},
      {"mihomo.main.token", std::nullopt},
      {"mihomo.main.plan_id", "42"},
  };
  for (const auto& c : cases) {
    auto read = read_uci_value(session, c.path);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, c.value) << c.path;
  }
}

}  // namespace
}  // namespace vexa::desktop
