#include "router/internal/platform/processes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace vexa::router {
namespace {

// A child that has taken its name once the call returns: its end of the pipe
// closes when it has renamed itself (`comm`) or replaced itself with sleep
// under the first argument `argv0`.
pid_t StartNamed(const std::string& comm, const std::string& argv0) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    if (!comm.empty()) {
      ::prctl(PR_SET_NAME, comm.c_str());
      ::close(ready[1]);
      ::pause();
      ::_exit(0);
    }
    ::execl("/bin/sleep", argv0.c_str(), "1000", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ready[1]);
  char byte;
  while (::read(ready[0], &byte, 1) > 0) {
  }
  ::close(ready[0]);
  return pid;
}

TEST(ProcessRuns, MatchesTheCommandNameOrTheFirstArgumentsLastPartWhileTheProcessLives) {
  const std::string id = std::to_string(::getpid());
  const std::string comm = "vxc" + id;  // at most 15 bytes, as the kernel keeps it
  const std::string program = "vexa probe (" + id + ")";
  const pid_t renamed = StartNamed(comm, "");
  const pid_t execed = StartNamed("", "/no/such dir/" + program);
  ASSERT_GT(renamed, 0);
  ASSERT_GT(execed, 0);

  EXPECT_TRUE(platform::ProcessRuns(comm));
  EXPECT_TRUE(platform::ProcessRuns(program));
  EXPECT_FALSE(platform::ProcessRuns("vxc"));
  EXPECT_FALSE(platform::ProcessRuns("/no/such dir/" + program));

  // Ended but not yet reaped: a zombie, which no longer runs.
  for (pid_t pid : {renamed, execed}) {
    ::kill(pid, SIGKILL);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);
  }
  EXPECT_FALSE(platform::ProcessRuns(comm));
  EXPECT_FALSE(platform::ProcessRuns(program));
  for (pid_t pid : {renamed, execed}) ::waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace vexa::router
