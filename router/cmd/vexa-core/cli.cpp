#include "router/cmd/vexa-core/cli.h"

#include <cerrno>
#include <iterator>

#include <nlohmann/json.hpp>

#include "router/cmd/vexa-core/api_command.h"
#include "router/cmd/vexa-core/lifecycle.h"
#include "router/internal/contract/responses.h"
#include "router/internal/daemon/run.h"
#include "router/internal/platform/errno_text.h"
#include "router/internal/platform/text.h"
#include "router/internal/service/api_service.h"
#include "router/internal/transport/client.h"

namespace vexa::router::cli {

namespace {

// A fresh outbound client's hello profile and the pin policy set in force
// (asking re-reads the pin policy files). `version` builds no client for it:
// it prints and exits.
TLSMetadata ClientTLSMetadata() {
  auto meta = transport::ProductionTLSMetadata();
  return {meta.profile, meta.version, meta.source};
}

Status PrintVersion(CliEnv& env) {
  TLSMetadata tls = env.tls_metadata();
  nlohmann::json version = {
      {"default_backend", config::kDefaultBackend},
      {"ok", true},
      {"subscription_client", config::kSubscriptionClientID},
      {"tls_client_profile", tls.profile},
      {"tls_pinset_source", tls.pinset_source},
      {"tls_pinset_version", tls.pinset_version},
      {"user_agent", config::kDefaultUserAgent},
      {"version", config::kBuildVersion},
  };
  return WriteJsonText(env, contract::EncodeJson(version));
}

// The service object of an in-process operation, over the process's one
// outbound client: built on first use and kept for the life of the process,
// so it outlives every service object that uses it.
std::unique_ptr<service::API> NewProcessService() {
  static std::unique_ptr<transport::Client> client =
      transport::Client::New(config::kDefaultUserAgent, config::kSubscriptionClientID);
  return service::NewAPIService(client.get());
}

std::string DaemonSocketPath(const std::vector<std::string>& args) {
  if (args.size() >= 3 && args[1] == "--socket" && !platform::TrimSpace(args[2]).empty()) return args[2];
  return config::kDefaultSocketPath;
}

}  // namespace

CliEnv DefaultEnv() {
  CliEnv env;
  env.tls_metadata = ClientTLSMetadata;
  env.new_service = NewProcessService;
  env.run_daemon = daemon::Run;
  return env;
}

Status WriteJsonText(CliEnv& env, const platform::Result<std::string>& encoded) {
  if (!encoded) return encoded.err();
  if (!env.out->Write(*encoded + '\n')) {
    int err = errno;
    return platform::Fail("write /dev/stdout: " + platform::ErrnoText(err), err);
  }
  return {};
}

Status Run(const Context& ctx, const std::vector<std::string>& args, CliEnv& env) {
  const size_t n = args.size();
  if (n == 1 && args[0] == "version") return PrintVersion(env);
  if (n >= 1 && args[0] == "daemon") return env.run_daemon(ctx, DaemonSocketPath(args));
  if (n >= 2 && args[0] == "lifecycle") return RunLifecycle(ctx, args, env);
  if (n >= 2 && args[0] == "firewall") {
    if (args[1] != "include") return platform::Fail("unknown firewall action: " + args[1]);
    env.new_service()->FirewallInclude(ctx);
    return {};
  }
  if (n >= 2 && args[0] == "api") return RunApi(ctx, args[1], env);
  if (n >= 2) return platform::Fail("unknown namespace: " + args[0]);
  return platform::Fail(kUsage);
}

}  // namespace vexa::router::cli
