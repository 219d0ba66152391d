#include "router/cmd/vexa-core/lifecycle.h"

#include <cerrno>

#include "router/internal/contract/responses.h"
#include "router/internal/daemon/call.h"
#include "router/internal/platform/text.h"

namespace vexa::router::cli {

namespace {

using service::API;
using service::LifecycleResult;

using service::LifecycleAction;

const LifecycleAction* FindAction(const std::string& word) {
  for (const auto& a : service::kLifecycleActions)
    if (word == a.word) return &a;
  return nullptr;
}

// The action's switch given as "--FLAG", the second argument.
bool FlagGiven(const LifecycleAction& a, const std::vector<std::string>& args) {
  return !a.flag.empty() && args.size() >= 3 && args[2] == "--" + std::string(a.flag);
}

platform::Error LifecycleFailed(const std::string& message) {
  std::string m = platform::TrimSpace(message);
  return platform::Fail("lifecycle failed: " + (m.empty() ? std::string("unknown_error") : m));
}

}  // namespace

// args: "lifecycle", the action word, then optional arguments.
platform::Result<std::string> LifecyclePath(const std::vector<std::string>& args) {
  const LifecycleAction* a = FindAction(args.at(1));
  if (!a) return platform::Fail("unknown lifecycle action: " + args[1]);
  std::string path(a->path);
  if (FlagGiven(*a, args)) path += "?" + std::string(a->flag) + "=1";
  return path;
}

LifecycleResult RunLifecycleDirect(const Context& ctx, const std::vector<std::string>& args, API& svc) {
  const LifecycleAction* a = FindAction(args.at(1));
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
  Status read = platform::TrimSpace(body).empty() ? platform::Fail("unexpected end of JSON input")
                                                  : contract::ReadJson(body, reply);
  if (!read) return platform::Fail("invalid lifecycle response: " + read.error());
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
    return platform::Fail("lifecycle request failed: " + std::to_string(reply->status));
  return LifecycleResponseError(reply->body);
}

}  // namespace vexa::router::cli
