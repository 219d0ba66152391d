// A logged-in session to a router together with whether the router package is
// installed there: where the checks of a deployed router start.
#pragma once

#include "src/records.h"
#include "src/result.h"
#include "src/ssh/command_trace.h"
#include "src/ssh/ssh_session.h"

namespace vexa::desktop {

struct PackageSession {
  SshSession session;
  bool installed = false;
};

// Logs in, detects the package manager and asks it about the router package.
// Errors: those of the login, the detection and the query.
Result<PackageSession> connect_with_package_state(const RouterCredentials& login, CommandTraces& traces);

}  // namespace vexa::desktop
