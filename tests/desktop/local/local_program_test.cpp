#include "src/local/local_program.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "src/local/env.h"
#include "tests/desktop/temp_dir.h"

namespace vexa::desktop {
namespace {

// The blocked and ignored standard signals (1 to 31) of a /proc/<pid>/status
// text. Signals 32 and 33 belong to the C library's threads and are left as
// the library keeps them.
std::string signal_lines(const std::string& status) {
  std::string out;
  std::regex line("(SigBlk|SigIgn):\\s*([0-9a-f]+)");
  for (auto it = std::sregex_iterator(status.begin(), status.end(), line); it != std::sregex_iterator(); ++it) {
    unsigned long long bits = std::stoull((*it)[2].str(), nullptr, 16) & 0x7fffffffULL;
    out += (*it)[1].str() + "=" + std::to_string(bits) + "\n";
  }
  return out;
}

TEST(LocalProgram, CaptureTakesStandardOutputOnly) {
  EXPECT_EQ(capture_program_output("sh", {"-c", "printf 'gateway: 10.0.0.1\\n\\377'; echo noise >&2; exit 3"}),
            "gateway: 10.0.0.1\n\xEF\xBF\xBD");
  EXPECT_EQ(capture_program_output("vexa-no-such-program", {}), std::nullopt);
  EXPECT_EQ(start_program({"vexa-no-such-program"}, ChildOutput::discard).error(),
            "spawn_failed: vexa-no-such-program: No such file or directory");
  EXPECT_EQ(*wait_program(*start_program({"sh", "-c", "kill -TERM $$"}, ChildOutput::discard)), 128 + SIGTERM);
}

// The shell blocks its quit signals in every thread and ignores SIGPIPE; every
// program it starts (route tools, xdg-open, the browser) must start clean all
// the same, whichever way it is started.
TEST(LocalProgram, ChildrenStartWithDefaultSignalsAndAnEmptyMask) {
  test::TempDir dir;
  std::string via_start = (dir.path() / "status").string();
  std::string captured, direct;
  std::thread shell_thread([&] {
    sigset_t quit;
    sigemptyset(&quit);
    sigaddset(&quit, SIGINT);
    sigaddset(&quit, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &quit, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction before {};
    sigaction(SIGPIPE, &ignore, &before);
    direct = Env::system().program_output("cat", {"/proc/self/status"}).value_or("");
    auto pid = start_program({"sh", "-c", "exec cat /proc/self/status > " + via_start}, ChildOutput::inherit);
    if (pid) wait_program(*pid).ok();
    sigaction(SIGPIPE, &before, nullptr);
  });
  shell_thread.join();
  const std::string clean = "SigBlk=0\nSigIgn=0\n";
  EXPECT_EQ(signal_lines(direct), clean);
  EXPECT_EQ(signal_lines(test::read_file(via_start)), clean);
}

}  // namespace
}  // namespace vexa::desktop
