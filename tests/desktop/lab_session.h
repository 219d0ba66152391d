// Helpers for desktop tests against a lab router: logging in as root, and
// giving root a login shell that changes what a command finds.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/ssh/command_trace.h"
#include "src/ssh/ssh_session.h"
#include "tests/lab/lab_router.h"

namespace vexa::desktop::testing {

// A session as root with the router's password, tracing into `traces`; a failed
// login fails the test and gives an empty handle.
inline SshSession login(const lab::Router& router, CommandTraces& traces) {
  auto session = connect_session(router.address(), "root", router.password(), traces);
  EXPECT_TRUE(session.ok()) << session.error();
  return session.ok() ? *session : SshSession();
}

// Makes root's login shell a script that runs `prelude` before each command.
// The lab's busybox shell runs its own applets before anything found on PATH,
// so this is how a test gives the router a tar or a passwd that fails (a shell
// function of that name), or a shell that refuses every command.
inline void set_login_shell(const lab::Router& router, const std::string& prelude) {
  // The SSH server runs "<shell> -c <command>".
  router.write_file("/bin/testsh", "#!/bin/sh\n" + prelude + "\neval \"$2\"\n", 0755);
  router.exec(
      "sed -i 's#^\\(root:.*:\\)[^:]*$#\\1/bin/testsh#' /etc/passwd && echo /bin/testsh >> /etc/shells");
}

// A session as root that the test cannot go on without.
inline SshSession session_of(const lab::Router& router, CommandTraces& traces) {
  return connect_session(router.address(), "root", router.password(), traces).value();
}

// The commands traced into `traces` since the last call, without their outputs.
inline std::vector<std::string> traced_commands(CommandTraces& traces) {
  std::vector<std::string> commands;
  for (const std::string& record : take_command_traces(traces))
    commands.push_back(record.substr(9, record.find('\n') - 9));
  return commands;
}

}  // namespace vexa::desktop::testing
