// Whether a router already carries a working login of the router package: the
// package is installed, the login and plan options are set, and the package's
// control script confirms the profile. When it does, the wizard deploys at once
// without plan settings. The token and the subscription URL are read only to
// check they are there; they are never returned.
#pragma once

#include "src/records.h"
#include "src/result.h"
#include "src/ssh/command_trace.h"

namespace vexa::desktop {

// ok true for every router state it can read: "not_installed",
// "missing_login_fields", "missing_subscription_fields",
// "existing_login_confirmed" (loggedIn true) or "ctl_profile_failed:status={}".
// Errors: the router cannot be reached or a command cannot be run.
Result<ExistingLoginResponse> detect_existing_login_impl(const RouterCredentials& login,
                                                         CommandTraces& traces);

}  // namespace vexa::desktop
