// How one poll of the control script's update job is judged.
#include "src/deploy/verify_install.h"

#include <gtest/gtest.h>

namespace vexa::desktop {
namespace {

TEST(VerifyInstall, UpdatePollVerdicts) {
  struct Case {
    const char* output;
    UpdatePoll verdict;
  } cases[] = {
      {"pending\n", UpdatePoll::pending},
      {"", UpdatePoll::pending},
      {"rc=0\n__stdout__\nok\n__stderr__\n", UpdatePoll::succeeded},
      {"  rc=0  \r\n__stdout__\n", UpdatePoll::succeeded},
      // The rc file caught before the job wrote its code: still running.
      {"rc=\n__stdout__\n__stderr__\n", UpdatePoll::pending},
      {"rc=  \n__stdout__\n", UpdatePoll::pending},
      {"rc=1\n__stdout__\n", UpdatePoll::failed},
      {"rc=garbage\n", UpdatePoll::failed},
      {"rc= 0\n", UpdatePoll::failed},
      // The first rc= line decides, even when the job's output prints another.
      {"rc=2\n__stdout__\nrc=0\n", UpdatePoll::failed},
      {"xrc=0\n", UpdatePoll::pending},
  };
  for (const Case& c : cases) EXPECT_EQ(judge_update_poll(c.output), c.verdict) << c.output;
}

}  // namespace
}  // namespace vexa::desktop
