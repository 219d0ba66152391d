#include "src/ssh/remote_command.h"

#include "src/ssh/command_trace.h"
#include "src/ssh/ssh_channel.h"
#include "src/text/utf8.h"

namespace vexa::desktop {

Result<CommandOutput> run_command_impl(const SshSession& session, const std::string& command, bool trace) {
  auto channel = SshChannel::open_session(session);
  if (!channel) return fail("channel_failed: " + channel.error());
  if (auto started = channel->exec(command); !started) return fail("exec_failed: " + started.error());

  std::string out, err;
  if (auto read = channel->read_to_end(out, err); !read) return fail(read.error());
  auto status = finish_channel(*channel);
  if (!status) return fail(status.error());

  CommandOutput output{utf8_lossy(out), utf8_lossy(err), *status};
  if (trace) push_command_trace(session.traces(), command, output);
  return output;
}

}  // namespace vexa::desktop
