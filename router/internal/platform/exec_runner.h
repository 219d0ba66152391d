// ExecRunner: Runner over posix_spawn.
//
// The program is looked up on PATH here rather than by posix_spawnp: under
// qemu-user a spawn of a missing program reports success and then a child exit
// status (127, as for any exec that fails there), so "not found" must be
// decided before the start. Every descriptor
// the runner opens is close-on-exec, so a child inherits only its three
// standard streams from the runner. On cancellation the child is killed
// (SIGKILL), reaped, and whatever output was collected is returned at once,
// even when a grandchild still holds the pipe. A caller's input reaches the
// child through a file in memory (memfd), written whole before the start: no
// size a pipe could hold back, no path anyone could plant or see.
#pragma once

#include "router/internal/platform/runner.h"

namespace vexa::router::platform {

class ExecRunner : public Runner {
 public:
  CommandResult Exec(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                     Capture capture, std::string_view input) override;
};

// The path that running `program` would execute: a name with a slash as it
// stands, otherwise the first executable regular file of that name in PATH.
Result<std::string> LookPath(const std::string& program);

}  // namespace vexa::router::platform
