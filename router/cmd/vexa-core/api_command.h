// The `api` namespace: one local API operation run in-process, its request
// read from standard input, its reply printed. The exit status does not follow
// the reply's `ok`: only a request that cannot be read, or output that cannot
// be written, fails the run.
#pragma once

#include <string>

#include "router/cmd/vexa-core/cli.h"

namespace vexa::router::cli {

Status RunApi(const Context& ctx, const std::string& operation, CliEnv& env);

}  // namespace vexa::router::cli
