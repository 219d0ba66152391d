#include "src/ssh/root_password.h"

#include "src/ssh/ssh_channel.h"
#include "src/ssh/ssh_session.h"
#include "src/text/redaction.h"
#include "src/text/utf8.h"

namespace vexa::desktop {

Result<StepResult> set_root_password_impl(RouterCredentials request, CommandTraces& traces) {
  // passwd reads one line per answer: a line break would end the password early
  // (and answer the next question), a NUL would end it in passwd's C strings.
  // Either way the router would keep another password than the one typed.
  if (request.password.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    return fail(std::string(kPasswordLineBreakError));
  auto session = connect_session(request.host, request.username, "", traces);
  if (!session) return fail(session.error());
  auto channel = SshChannel::open_session(*session);
  if (!channel) return fail("channel_failed: " + channel.error());
  if (auto started = channel->exec("passwd"); !started) return fail("exec_failed: " + started.error());

  // passwd asks for the new password and then for it again.
  std::string answer = request.password + "\n" + request.password + "\n";
  if (auto written = channel->write_all(answer); !written) return fail("write_failed: " + written.error());
  if (auto eof = channel->send_eof(); !eof) return fail("send_eof_failed: " + eof.error());

  std::string out, err;
  if (auto read = channel->read_to_end(out, err); !read) return fail(read.error());
  auto status = finish_channel(*channel);
  if (!status) return fail(status.error());
  if (*status != 0) {
    return fail("passwd_failed: status=" + std::to_string(*status) +
                " stderr=" + hide_sensitive_lines(utf8_lossy(err)));
  }
  return StepResult::success("password_set");
}

}  // namespace vexa::desktop
