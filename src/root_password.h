// Setting the root password of a router that has none yet.
#pragma once

#include "src/records.h"
#include "src/result.h"

namespace vexa::deploy {

// Logs in with an empty password and answers the router's `passwd` with the
// new password (request.password) twice on its standard input: the password is
// never placed in a command line, a trace or a log line.
// Errors: the session's ("auth_failed: {}" when the router wants a password),
// "channel_failed: {}", "exec_failed: {}", "write_failed: {}", "send_eof_failed: {}",
// "read_stdout_failed: {}", "read_stderr_failed: {}", "wait_close_failed: {}",
// "exit_status_failed: {}", "passwd_failed: status={} stderr={}".
Result<StepResult> set_root_password_impl(RouterCredentials request);

}  // namespace vexa::deploy
