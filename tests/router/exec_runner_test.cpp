#include "router/internal/platform/exec_runner.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/router/test_dir.h"

namespace vexa::router {
namespace {

using platform::CancelSource;
using platform::Context;
using platform::ExecRunner;

const Context kBg = Context::Background();

TEST(ExecRunner, TrimsOutputAndReportsExitStatus) {
  ExecRunner runner;
  auto r = runner.Output(kBg, "sh", {"-c", "printf '  value\\n\\n'"});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output, "value");

  auto inner = runner.Output(kBg, "printf", {" a\n b \n"});
  EXPECT_EQ(inner.output, "a\n b");

  auto err_only = runner.Output(kBg, "sh", {"-c", "echo ' oops ' >&2; exit 1"});
  EXPECT_EQ(err_only.output, "");
  ASSERT_TRUE(err_only.error);
  EXPECT_EQ(err_only.error->text, "exit status 1");

  auto combined = runner.CombinedOutput(kBg, "sh", {"-c", "echo one; echo two >&2; echo three; exit 3"});
  EXPECT_EQ(combined.output, "one\ntwo\nthree");
  ASSERT_TRUE(combined.error);
  EXPECT_EQ(combined.error->text, "exit status 3");

  EXPECT_TRUE(runner.Run(kBg, "true", {}));
  EXPECT_EQ(runner.Run(kBg, "false", {}).error(), "exit status 1");
}

TEST(ExecRunner, MissingProgramsFailBeforeAnyFork) {
  ExecRunner runner;
  auto r = runner.Output(kBg, "vexa-no-such-program", {});
  EXPECT_EQ(r.output, "");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text, "exec: \"vexa-no-such-program\": executable file not found in $PATH");
  EXPECT_EQ(runner.CombinedOutput(kBg, "vexa-no-such-program", {}).error->text, r.error->text);
  EXPECT_EQ(runner.Run(kBg, "/nonexistent/prog", {}).error(), "fork/exec /nonexistent/prog: no such file or directory");

  testing::TestDir dir;
  std::string script = dir / "noexec";
  int fd = ::open(script.c_str(), O_CREAT | O_WRONLY, 0644);
  ::close(fd);
  EXPECT_EQ(runner.Run(kBg, script, {}).error(), "fork/exec " + script + ": permission denied");
  testing::ScopedEnv path("PATH", dir.path() + ":/usr/bin:/bin");
  EXPECT_EQ(platform::LookPath("noexec").error(), "exec: \"noexec\": executable file not found in $PATH");
  EXPECT_EQ(*platform::LookPath("sh"), "/usr/bin/sh");
}

// A NUL would cut the argument short at exec: the program would run with
// another value than the one asked for (uci storing "AB" for "AB\0CD").
TEST(ExecRunner, ArgumentsHoldingANulAreRefusedUnrun) {
  ExecRunner runner;
  testing::TestDir dir;
  std::string marker = dir / "ran";
  auto r = runner.CombinedOutput(kBg, "sh", {"-c", "touch " + marker, std::string("AB\0CD", 5)});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text, "exec: \"sh\": argument 3 holds a NUL byte");
  EXPECT_EQ(runner.Run(kBg, std::string("s\0h", 3), {"-c", "touch " + marker}).error(),
            "exec: program name holds a NUL byte");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ExecRunner, ChildSeesEmptyStdinAndOnlyItsStandardStreams) {
  ExecRunner runner;
  EXPECT_EQ(runner.Output(kBg, "sh", {"-c", "cat; echo end"}).output, "end");
  // The child gets its three standard streams and nothing else, not even a
  // descriptor opened without close-on-exec (as a library might).
  int leak_probe = ::open("/dev/null", O_RDONLY);
  ASSERT_GT(leak_probe, 2);
  auto fds = runner.Output(kBg, "ls", {"/proc/self/fd"});
  ::close(leak_probe);
  std::vector<std::string> extra;
  std::istringstream lines(fds.output);
  for (std::string fd; std::getline(lines, fd);)
    if (fd != "0" && fd != "1" && fd != "2") extra.push_back(fd);
  EXPECT_EQ(extra.size(), 1u) << fds.output;  // ls's own
  EXPECT_EQ(runner.Output(kBg, "sh", {"-c", "kill -PIPE $$"}).error->text, "signal: broken pipe");
}

// A caller's input reaches the child whole, however large (more than a pipe
// holds), byte for byte (NUL, CR), on its standard input alone.
TEST(ExecRunner, ChildReadsTheCallersInputWhole) {
  ExecRunner runner;
  std::string big(3 << 20, 'x');
  big += std::string("\0\r\nend", 6);
  EXPECT_EQ(runner.Output(kBg, "sh", {"-c", "wc -c"}).output, "0");
  EXPECT_EQ(runner.CombinedOutput(kBg, "sh", {"-c", "wc -c"}, big).output, std::to_string(big.size()));
  EXPECT_EQ(runner.CombinedOutput(kBg, "sh", {"-c", "tail -c 6 | od -An -c | tr -s ' '"}, big).output,
            "\\0 \\r \\n e n d");
  auto fds = runner.CombinedOutput(kBg, "ls", {"/proc/self/fd"}, "input");
  EXPECT_EQ(fds.output, "0\n1\n2\n3");  // 3: ls's own
  // Read once: a second run gets the input from its start again.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(runner.CombinedOutput(kBg, "cat", {}, "once").output, "once");
}

// A child starts with default signal handling whatever the caller set up for
// itself: the daemon ignores SIGPIPE and a thread may have signals blocked.
TEST(ExecRunner, ChildStartsWithDefaultSignalHandling) {
  ExecRunner runner;
  struct sigaction ignore {}, old_pipe {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  sigset_t term, old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &old_mask), 0);
  auto piped = runner.Output(kBg, "sh", {"-c", "kill -PIPE $$"});
  auto termed = runner.Output(kBg, "sh", {"-c", "kill -TERM $$; echo survived"});
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_TRUE(piped.error);
  EXPECT_EQ(piped.error->text, "signal: broken pipe");
  ASSERT_TRUE(termed.error) << termed.output;
  EXPECT_EQ(termed.error->text, "signal: terminated");
}

TEST(ExecRunner, SignalsAreNamed) {
  ExecRunner runner;
  auto r = runner.Run(kBg, "sh", {"-c", "kill -KILL $$"});
  EXPECT_EQ(r.error(), "signal: killed");
  EXPECT_EQ(runner.Run(kBg, "sh", {"-c", "kill -TERM $$"}).error(), "signal: terminated");
}

TEST(ExecRunner, CancelledContextDoesNotStartTheProgram) {
  ExecRunner runner;
  testing::TestDir dir;
  CancelSource cancel;
  cancel.Cancel();
  auto r = runner.Run(cancel.context(), "touch", {dir / "ran"});
  EXPECT_EQ(r.error(), "context canceled");
  EXPECT_NE(::access((dir / "ran").c_str(), F_OK), 0);
}

TEST(ExecRunner, CancellationKillsTheChildAndKeepsItsOutput) {
  ExecRunner runner;
  CancelSource cancel;
  // Cancel only once the child has written its first line: a fixed delay races
  // the shell's start on a loaded machine.
  auto mark = std::filesystem::temp_directory_path() / ("vexa-cancel-" + std::to_string(getpid()));
  std::filesystem::remove(mark);
  std::thread canceller([&] {
    for (int i = 0; i < 1000 && !std::filesystem::exists(mark); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  // The grandchild sleep keeps the pipe open after its shell is killed. Its pid
  // is the mark's content (renamed into place whole), so that the test ends it
  // and leaves nothing running behind it.
  const std::string m = "'" + mark.string() + "'";
  auto r = runner.CombinedOutput(
      cancel.context(), "sh",
      {"-c", "echo started; sleep 30 & echo $! > " + m + ".new && mv " + m + ".new " + m + "; wait; echo never"});
  canceller.join();
  std::ifstream pid_file(mark);
  pid_t grandchild = 0;
  pid_file >> grandchild;
  if (grandchild > 0) ::kill(grandchild, SIGKILL);
  std::filesystem::remove(mark);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(r.output, "started");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text, "context canceled");
}

TEST(ExecRunner, DeadlineEndsTheRun) {
  ExecRunner runner;
  auto ctx = platform::WithTimeout(kBg, std::chrono::milliseconds(150));
  auto r = runner.Run(ctx, "sleep", {"30"});
  EXPECT_EQ(r.error(), "context deadline exceeded");
}

TEST(ExecRunner, ManyRunsAtOnce) {
  ExecRunner runner;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k)
        if (runner.Output(kBg, "echo", {std::to_string(i * 10 + k)}).output == std::to_string(i * 10 + k)) ++good;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 40);
}

}  // namespace
}  // namespace vexa::router
