#include "src/ssh/connect.h"

#include "src/ssh/remote_command.h"
#include "src/ssh/ssh_session.h"

namespace vexa::desktop {

Result<StepResult> connect_impl(RouterCredentials request, CommandTraces& traces) {
  auto session = connect_session(request.host, request.username, request.password, traces);
  if (!session) return fail(session.error());
  auto output = run_command_impl(*session, "true", true);
  if (!output) return fail(output.error());
  if (output->status != 0) {
    return fail("connect_failed: " + status_and_stderr(*output, false));
  }
  return StepResult::success("connected");
}

}  // namespace vexa::desktop
