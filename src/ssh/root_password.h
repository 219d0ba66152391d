// Setting the root password of a router that has none yet.
#pragma once

#include <string_view>

#include "src/records.h"
#include "src/result.h"
#include "src/ssh/command_trace.h"

namespace vexa::desktop {

inline constexpr std::string_view kPasswordLineBreakError =
    "password_invalid: a password cannot hold a line break (CR or LF) or a NUL";

// Logs in with an empty password and answers the router's `passwd` with the
// new password (request.password) twice on its standard input: the password is
// never placed in a command line, a trace or a log line.
// A password holding a carriage return, a line feed or a NUL is refused before
// anything is sent: passwd would set only a part of it.
// Errors: kPasswordLineBreakError, the session's ("auth_failed: {}" when the router wants a password),
// "channel_failed: {}", "exec_failed: {}", "write_failed: {}", "send_eof_failed: {}",
// "read_stdout_failed: {}", "read_stderr_failed: {}", "wait_close_failed: {}",
// "exit_status_failed: {}", "passwd_failed: status={} stderr={}".
Result<StepResult> set_root_password_impl(RouterCredentials request, CommandTraces& traces);

}  // namespace vexa::desktop
