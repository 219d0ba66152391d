// The `lifecycle` namespace: one action, through the daemon when it runs,
// in-process when its socket is missing or refuses the connection.
#pragma once

#include <string>
#include <vector>

#include "router/cmd/vexa-core/cli.h"

namespace vexa::router::cli {

// The daemon route of an action ("/lifecycle/update?force=1"); the flag is
// the second argument and only the action's own flag counts.
platform::Result<std::string> LifecyclePath(const std::vector<std::string>& args);

// The action run on `svc` with the same flag rules.
service::LifecycleResult RunLifecycleDirect(const Context& ctx, const std::vector<std::string>& args,
                                            service::API& svc);

// True only for a failed dial: no socket file, or nobody listening.
bool IsLifecycleDaemonUnavailable(const platform::Error& err);

// Prints {ok, message}; ok false becomes "lifecycle failed: <message>".
Status WriteLifecycleResult(CliEnv& env, bool ok, const std::string& message);

// The daemon's reply body judged as an OKResponse.
Status LifecycleResponseError(const std::string& body);

Status RunLifecycle(const Context& ctx, const std::vector<std::string>& args, CliEnv& env);

}  // namespace vexa::router::cli
