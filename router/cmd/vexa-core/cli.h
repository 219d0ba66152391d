// The vexa-core command line: dispatch, transport and printing. Every
// operation is a method of the service's API (service/api.h); this layer only
// picks it, feeds it its request and prints its reply.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "router/internal/config/build_values.h"
#include "router/internal/platform/clock.h"
#include "router/internal/platform/context.h"
#include "router/internal/platform/event_log.h"
#include "router/internal/platform/output.h"
#include "router/internal/platform/result.h"
#include "router/internal/service/api.h"

namespace vexa::router::cli {

using platform::Context;
using platform::Status;

inline constexpr const char* kUsage = "usage: vexa-core <version|daemon|lifecycle|firewall|api>";

// The pin policy set in force and the TLS profile, as `version` reports them.
struct TLSMetadata {
  std::string profile;
  std::string pinset_version;
  std::string pinset_source;
};

// What the command line touches of the world; main() fills it with the real
// things, tests with their own.
struct CliEnv {
  int in_fd = 0;  // standard input, read by the api operations that take a request
  platform::Output* out = &platform::Stdout();
  platform::Clock* clock = &platform::SystemClock();
  std::string socket_path = config::kDefaultSocketPath;  // lifecycle's daemon
  std::string audit_path = platform::kAuditLogPath;
  std::function<std::unique_ptr<service::API>()> new_service;  // a fresh service object per operation
  std::function<TLSMetadata()> tls_metadata;
  std::function<Status(const Context&, const std::string& socket_path)> run_daemon;
};

CliEnv DefaultEnv();

// Runs one command line (the arguments after the program name). The caller
// prints a returned error on standard error and exits 1.
Status Run(const Context& ctx, const std::vector<std::string>& args, CliEnv& env);

// The JSON form of the command line: indented, final newline.
Status WriteJsonText(CliEnv& env, const platform::Result<std::string>& encoded);

}  // namespace vexa::router::cli
