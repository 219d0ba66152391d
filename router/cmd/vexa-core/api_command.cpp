#include "router/cmd/vexa-core/api_command.h"

#include "router/internal/contract/requests.h"
#include "router/internal/contract/responses.h"
#include "router/internal/daemon/call.h"
#include "router/internal/platform/files.h"

namespace vexa::router::cli {

namespace {

// The whole of standard input decoded into `request`. The input is bounded
// as the daemon bounds a request body: a request has no business being larger.
template <class Request>
platform::Result<Request> ReadRequest(CliEnv& env) {
  auto input = platform::ReadAll(env.in_fd, "/dev/stdin", daemon::kBodyLimit);
  if (!input) return input.err();
  Request request;
  if (auto read = contract::ReadJson(*input, request); !read) return read.err();
  return request;
}

template <class Reply>
Status Print(CliEnv& env, const Reply& reply) {
  return WriteJsonText(env, contract::EncodeJson(reply));
}

}  // namespace

Status RunApi(const Context& ctx, const std::string& operation, CliEnv& env) {
  platform::AppendAudit(*env.clock, "binary", operation, env.audit_path);
  auto svc = env.new_service();
  if (operation == "diag") return Print(env, svc->Diag(ctx));
  if (operation == "config") return Print(env, svc->Config(ctx));
  if (operation == "logout") return Print(env, svc->Logout(ctx));
  if (operation == "proxies") return Print(env, svc->Proxies(ctx));
  if (operation == "login") {
    auto req = ReadRequest<contract::LoginRequest>(env);
    if (!req) return req.err();
    return Print(env, svc->Login(ctx, req->email, req->token));
  }
  if (operation == "status") {
    auto req = ReadRequest<contract::StatusRequest>(env);
    if (!req) return req.err();
    return Print(env, svc->Status(ctx, req->switch_, req->mode, req->region, req->current_region));
  }
  if (operation == "services") {
    auto req = ReadRequest<contract::ServicesRequest>(env);
    if (!req) return req.err();
    return Print(env, svc->Services(ctx, req->userid));
  }
  if (operation == "settings") {
    auto req = ReadRequest<contract::SettingsRequest>(env);
    if (!req) return req.err();
    return Print(env, svc->Settings(ctx, req->proxy_backend, req->tun_device, req->tproxy_port));
  }
  if (operation == "plan-select") {
    auto req = ReadRequest<contract::PlanSelectRequest>(env);
    if (!req) return req.err();
    auto printed = Print(env, svc->PlanSelect(ctx, req->plan_id));
    // A queued selection or a slow apply's completion ends with this process,
    // which exits right after its reply; the apply job itself runs on.
    (void)svc.release();
    return printed;
  }
  return Print(env, svc->NotImplemented(operation));
}

}  // namespace vexa::router::cli
