// CommandOutput: what one remote command that ran to its end gave back.
#pragma once

#include <cstdint>
#include <string>

namespace vexa::desktop {

struct CommandOutput {
  std::string stdout_text;  // whole standard output, as UTF-8
  std::string stderr_text;  // whole standard error, as UTF-8
  std::int32_t status = 0;  // exit status the router reported; never 0 for a command ended by a signal
};

}  // namespace vexa::desktop
