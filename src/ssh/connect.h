// The login test of the wizard and of `vexa_devtool connect`: log in and run
// "true".
#pragma once

#include "src/records.h"
#include "src/result.h"
#include "src/ssh/command_trace.h"

namespace vexa::desktop {

// StepResult ok with "connected"; the session's error texts, or
// "connect_failed: status={} stderr={}" when the router cannot run "true".
Result<StepResult> connect_impl(RouterCredentials request, CommandTraces& traces);

}  // namespace vexa::desktop
