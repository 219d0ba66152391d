#include "router/cmd/vexa-core/lifecycle.h"

#include <cerrno>

#include "router/internal/contract/responses.h"
#include "router/internal/daemon/call.h"
#include "router/internal/platform/text.h"

namespace vexa::router::cli {

namespace {

using service::API;
using service::LifecycleResult;

struct Action {
  const char* word;
  const char* route;
  const char* flag;        // the one second argument that has an effect, or null
  const char* flag_route;  // the route with that flag
  LifecycleResult (*run)(API&, const Context&, bool flag);
};

const Action kActions[] = {
    {"ensure", "/lifecycle/ensure", nullptr, nullptr, [](API& s, const Context& c, bool) { return s.Ensure(c); }},
    {"update", "/lifecycle/update", "--force", "/lifecycle/update?force=1",
     [](API& s, const Context& c, bool f) { return s.Update(c, f); }},
    {"retry", "/lifecycle/retry", nullptr, nullptr, [](API& s, const Context& c, bool) { return s.Retry(c); }},
    {"profile", "/lifecycle/profile", nullptr, nullptr,
     [](API& s, const Context& c, bool) { return s.Profile(c); }},
    {"profile-retry", "/lifecycle/profile-retry", nullptr, nullptr,
     [](API& s, const Context& c, bool) { return s.ProfileRetry(c); }},
    {"healthcheck", "/lifecycle/healthcheck", nullptr, nullptr,
     [](API& s, const Context& c, bool) { return s.Healthcheck(c); }},
    {"runtime-sync", "/lifecycle/runtime-sync", nullptr, nullptr,
     [](API& s, const Context& c, bool) { return s.RuntimeSync(c); }},
    {"reload", "/lifecycle/reload", nullptr, nullptr, [](API& s, const Context& c, bool) { return s.Reload(c); }},
    {"patch", "/lifecycle/patch", nullptr, nullptr, [](API& s, const Context& c, bool) { return s.Patch(c); }},
    {"dns-on", "/lifecycle/dns/on", nullptr, nullptr, [](API& s, const Context& c, bool) { return s.DNSOn(c); }},
    {"dns-off", "/lifecycle/dns/off", nullptr, nullptr,
     [](API& s, const Context& c, bool) { return s.DNSOff(c); }},
    {"fw-on", "/lifecycle/fw/on", nullptr, nullptr, [](API& s, const Context& c, bool) { return s.FWOn(c); }},
    {"fw-off", "/lifecycle/fw/off", nullptr, nullptr, [](API& s, const Context& c, bool) { return s.FWOff(c); }},
    {"net-tune-on", "/lifecycle/net-tune/on", nullptr, nullptr,
     [](API& s, const Context& c, bool) { return s.NetTuneOn(c); }},
    {"net-tune-off", "/lifecycle/net-tune/off", nullptr, nullptr,
     [](API& s, const Context& c, bool) { return s.NetTuneOff(c); }},
    {"cron", "/lifecycle/cron", "--remove", "/lifecycle/cron?remove=1",
     [](API& s, const Context& c, bool f) { return s.Cron(c, f); }},
};

const Action* FindAction(const std::string& word) {
  for (const auto& a : kActions)
    if (word == a.word) return &a;
  return nullptr;
}

bool FlagGiven(const Action& a, const std::vector<std::string>& args) {
  return a.flag && args.size() >= 3 && args[2] == a.flag;
}

platform::Error LifecycleFailed(const std::string& message) {
  std::string m = platform::TrimSpace(message);
  return platform::fail("lifecycle failed: " + (m.empty() ? std::string("unknown_error") : m));
}

}  // namespace

// args: "lifecycle", the action word, then optional arguments.
platform::Result<std::string> LifecyclePath(const std::vector<std::string>& args) {
  const Action* a = FindAction(args.at(1));
  if (!a) return platform::fail("unknown lifecycle action: " + args[1]);
  return std::string(FlagGiven(*a, args) ? a->flag_route : a->route);
}

LifecycleResult RunLifecycleDirect(const Context& ctx, const std::vector<std::string>& args, API& svc) {
  const Action* a = FindAction(args.at(1));
  if (!a) return {false, "unknown_lifecycle_action"};
  return a->run(svc, ctx, FlagGiven(*a, args));
}

bool IsLifecycleDaemonUnavailable(const platform::Error& err) {
  return err.sys_errno == ENOENT || err.sys_errno == ECONNREFUSED;
}

Status WriteLifecycleResult(CliEnv& env, bool ok, const std::string& message) {
  auto written = WriteJsonText(env, contract::EncodeJson(contract::OKResponse{ok, message}));
  if (!written) return written;
  if (!ok) return LifecycleFailed(message);
  return {};
}

Status LifecycleResponseError(const std::string& body) {
  contract::OKResponse reply;
  // Blank input is an empty request where requests are read; a reply must say something.
  Status read = platform::TrimSpace(body).empty() ? platform::fail("unexpected end of JSON input")
                                                  : contract::ReadJson(body, reply);
  if (!read) return platform::fail("invalid lifecycle response: " + read.error());
  if (reply.ok) return {};
  return LifecycleFailed(reply.message);
}

Status RunLifecycle(const Context& ctx, const std::vector<std::string>& args, CliEnv& env) {
  auto route = LifecyclePath(args);
  if (!route) return route.err();
  auto reply = daemon::Call(ctx, env.socket_path, "POST", *route);
  if (!reply) {
    if (!IsLifecycleDaemonUnavailable(reply.err())) return reply.err();
    auto svc = env.new_service();
    auto result = RunLifecycleDirect(ctx, args, *svc);
    return WriteLifecycleResult(env, result.ok, result.message);
  }
  env.out->Write(reply->body);
  if (reply->status < 200 || reply->status > 299)
    return platform::fail("lifecycle request failed: " + std::to_string(reply->status));
  return LifecycleResponseError(reply->body);
}

}  // namespace vexa::router::cli
