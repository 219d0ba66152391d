#include "router/internal/service/controller_client.h"

#include <algorithm>

#include "router/internal/platform/json_writer.h"
#include "router/internal/platform/text.h"
#include "router/internal/service/controller_reply.h"
#include "router/internal/service/normalize.h"
#include "router/internal/transport/client.h"

namespace vexa::router::service {

namespace {

using platform::fail;
using platform::Result;

constexpr auto kRetryPause = std::chrono::seconds(1);
constexpr auto kPollPause = std::chrono::milliseconds(250);
constexpr auto kBetweenCuts = std::chrono::milliseconds(300);

bool Is2xx(int status) { return status >= 200 && status <= 299; }

// {"key":"value"} as the kernel reads it.
std::string OneKeyBody(std::string_view key, std::string_view value) {
  std::string out = "{";
  platform::AppendJsonString(out, key);
  out += ":";
  platform::AppendJsonString(out, value);
  return out + "}";
}

constexpr std::string_view kSelectorGroups[] = {"Proxies", "Proxy"};

}  // namespace

std::string compactJSONStrings(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ",";
    platform::AppendJsonString(out, items[i]);
  }
  return out + "]";
}

platform::Result<ControllerClient::Reply> ControllerClient::request(const Context& ctx,
                                                                    const std::string& method,
                                                                    const std::string& url,
                                                                    const std::string& secret,
                                                                    const std::string* body) {
  if (!client_) return fail("no outbound client");
  transport::Request req;
  req.method = method;
  req.url = url;
  if (!secret.empty()) req.headers.emplace_back("Authorization", "Bearer " + secret);
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = *body;
  }
  auto resp = client_->HTTP.Do(ctx, req);
  if (!resp) return resp.err();
  return Reply{resp->status, std::move(resp->body)};
}

bool ControllerClient::waitAPIReady(const Context& ctx, const std::string& base, const std::string& secret,
                                    int tries) {
  for (; tries > 0; --tries) {
    auto r = request(ctx, "GET", base + "/configs", secret, nullptr);
    if (r && Is2xx(r->status)) return true;
    clock_.Sleep(Context::Background(), kRetryPause);
  }
  return false;
}

platform::Result<proxyGroup> ControllerClient::resolveGroupByName(const Context& ctx, const std::string& base,
                                                                  const std::string& secret,
                                                                  const std::string& name) {
  auto r = request(ctx, "GET", base + "/proxies/" + name, secret, nullptr);
  if (!r) return r.err();
  const std::string_view wanted[] = {name};
  auto reply = decodeProxiesReply(r->body, wanted, /*own_group=*/true);
  if (!reply) return reply.err();
  if (reply->group.name == name && !reply->group.all.empty())
    return proxyGroup{name, std::move(reply->group.now), std::move(reply->group.all)};
  if (auto it = reply->groups.find(name); it != reply->groups.end() && !it->second.all.empty())
    return proxyGroup{name, std::move(it->second.now), std::move(it->second.all)};
  return fail("group_not_found");
}

platform::Result<proxyGroup> ControllerClient::resolveProxyGroup(const Context& ctx, const std::string& base,
                                                                 const std::string& secret) {
  for (std::string_view name : kSelectorGroups)
    if (auto g = resolveGroupByName(ctx, base, secret, std::string(name))) return g;
  auto r = request(ctx, "GET", base + "/proxies", secret, nullptr);
  if (!r) return r.err();
  // The whole map may be tens of megabytes: only the selector groups are kept.
  auto reply = decodeProxiesReply(r->body, kSelectorGroups, /*own_group=*/false);
  if (!reply) return reply.err();
  for (std::string_view name : kSelectorGroups)
    if (auto it = reply->groups.find(std::string(name)); it != reply->groups.end())
      return proxyGroup{std::string(name), std::move(it->second.now), std::move(it->second.all)};
  return fail("no_proxies");
}

std::variant<regionApplyResult, ServiceError> ControllerClient::applyRegionWithConvergence(
    const Context& ctx, const std::string& base, const std::string& secret, const std::string& wanted,
    int polls, const std::string& mode) {
  auto group = resolveProxyGroup(ctx, base, secret);
  if (!group) return regionApplyError("no_proxies");
  const std::string region = normalizeRegionForOptions(wanted, group->All);

  std::string body = OneKeyBody("name", region);
  auto put = request(ctx, "PUT", base + "/proxies/" + group->Name, secret, &body);
  if (!put) return regionApplyError("region_apply_failed");
  if (!Is2xx(put->status)) return regionApplyError("region_apply_failed", std::to_string(put->status));

  std::optional<proxyGroup> seen;
  std::string last_now;
  for (int i = 0; i < polls && !seen; ++i) {
    auto g = resolveProxyGroup(ctx, base, secret);
    last_now = g ? g->Now : "";
    if (g && g->Now == region) {
      seen = std::move(*g);
      break;
    }
    clock_.Sleep(Context::Background(), kPollPause);
  }
  if (!seen) return regionApplyError("region_verify_failed", last_now);

  if (mode == "global") {
    auto global = ensureGlobalGroupTarget(ctx, base, secret, seen->Name, polls);
    if (!global.ok) return regionApplyError("global_group_apply_failed", global.detail);
  }
  for (int cut = 0; cut < 2; ++cut) {
    if (cut) clock_.Sleep(Context::Background(), kBetweenCuts);
    auto cut_result = interruptConnections(ctx, base, secret);
    if (!cut_result.ok) return regionApplyError("connections_interrupt_failed", cut_result.detail);
  }
  return regionApplyResult{region, seen->Now, compactJSONStrings(seen->All)};
}

std::optional<ServiceError> ControllerClient::applyDefaultRegion(const Context& ctx) {
  const std::string base = "http://" + settings_.readUCI(ctx, "api_addr", kDefaultAPIAddr);
  const std::string secret = settings_.readUCI(ctx, "api_secret", "");
  const std::string mode = normalizeModeValue(settings_.readUCI(ctx, "mode", kDefaultMode));

  if (!waitAPIReady(ctx, base, secret, 6)) return errAPINotReady;
  auto group = resolveProxyGroup(ctx, base, secret);
  if (!group || group->All.empty() || platform::TrimSpace(group->All.front()).empty())
    return regionApplyError("no_proxies");
  auto applied = applyRegionWithConvergence(ctx, base, secret, group->All.front(), 12, mode);
  if (auto* err = std::get_if<ServiceError>(&applied)) return *err;
  const auto& result = std::get<regionApplyResult>(applied);

  if (!settings_.writeUCI(ctx, {"region", result.Applied, "proxies_now", result.Now, "proxies_cache",
                                result.CacheJSON, "proxies_cache_ts", unixNowText(clock_)}))
    return ServiceError{ServiceError::Kind::kPlain, "uci_write_failed", ""};
  if (auto commit = settings_.commitUCI(ctx); !commit)
    return ServiceError{ServiceError::Kind::kPlain, commit.error(), ""};
  return std::nullopt;
}

std::string ControllerClient::getRuntimeMode(const Context& ctx, const std::string& base,
                                             const std::string& secret) {
  auto r = request(ctx, "GET", base + "/configs", secret, nullptr);
  if (!r) return "";
  auto mode = decodeConfigsMode(r->body);
  return mode ? *mode : "";
}

StepOutcome ControllerClient::ensureModeApplied(const Context& ctx, const std::string& base,
                                                const std::string& secret, const std::string& profile_path,
                                                const std::string& wanted) {
  const std::string mode = normalizeModeValue(wanted);
  if (mode.empty()) return {};
  auto put = httpPutJSONRetry(ctx, base + "/configs", secret, OneKeyBody("mode", mode), 3);
  if (!put.ok()) return {false, "mode_apply_failed", std::to_string(put.status)};
  if (getRuntimeMode(ctx, base, secret) == mode) return {};

  // The kernel took the request but kept its mode: write the mode into the
  // stored profile and have the kernel reload it.
  if (auto set = profiles_.setConfigMode(ctx, profile_path, mode); !set.ok) return {false, set.message, ""};
  auto reload = httpPutJSONRetry(ctx, base + "/configs", secret, OneKeyBody("path", profile_path), 3);
  if (!reload.ok()) return {false, "mode_reload_failed", std::to_string(reload.status)};
  if (getRuntimeMode(ctx, base, secret) != mode) return {false, "mode_verify_failed", getRuntimeMode(ctx, base, secret)};
  return {};
}

StepOutcome ControllerClient::ensureGlobalGroupTarget(const Context& ctx, const std::string& base,
                                                      const std::string& secret, const std::string& target,
                                                      int polls) {
  auto global = resolveGroupByName(ctx, base, secret, "GLOBAL");
  if (!global) return {};  // a kernel without a usable GLOBAL group needs nothing
  std::vector<std::string> candidates;
  if (!target.empty()) candidates.push_back(target);
  candidates.insert(candidates.end(), {"Proxies", "Proxy"});
  std::string chosen;
  for (const auto& c : candidates) {
    if (std::find(global->All.begin(), global->All.end(), c) != global->All.end()) {
      chosen = c;
      break;
    }
  }
  if (chosen.empty() || global->Now == chosen) return {};

  auto put = httpPutJSONRetry(ctx, base + "/proxies/GLOBAL", secret, OneKeyBody("name", chosen), 3);
  if (!put.ok()) return {false, "", std::to_string(put.status)};
  std::string last_now = global->Now;
  for (int i = 0; i < polls; ++i) {
    auto g = resolveGroupByName(ctx, base, secret, "GLOBAL");
    if (g) {
      last_now = g->Now;
      if (g->Now == chosen) return {};
    }
    clock_.Sleep(Context::Background(), kPollPause);
  }
  return {false, "", last_now};
}

StepOutcome ControllerClient::interruptConnections(const Context& ctx, const std::string& base,
                                                   const std::string& secret) {
  int status = 0;
  for (const char* path : {"/connections", "/connections/"}) {
    auto del = httpDeleteRetry(ctx, base + path, secret, 1);
    if (del.error) return {false, "", ""};
    status = del.status;
    if (Is2xx(status)) return {};
    if (status != 404 && status != 405) break;
  }
  return {false, "", std::to_string(status)};
}

HTTPAttempts ControllerClient::httpPutJSONRetry(const Context& ctx, const std::string& url,
                                                const std::string& secret, const std::string& body,
                                                int tries) {
  HTTPAttempts last;
  for (; tries > 0; --tries) {
    auto r = request(ctx, "PUT", url, secret, &body);
    if (!r) {
      last.error = r.err();
    } else {
      last.status = r->status;
      if (Is2xx(r->status)) return {r->status, std::nullopt};
    }
    clock_.Sleep(Context::Background(), kRetryPause);
  }
  return last;
}

HTTPAttempts ControllerClient::httpDeleteRetry(const Context& ctx, const std::string& url,
                                               const std::string& secret, int tries) {
  HTTPAttempts last;
  for (int attempt = 0; attempt < tries; ++attempt) {
    if (attempt) clock_.Sleep(Context::Background(), kRetryPause);
    auto r = request(ctx, "DELETE", url, secret, nullptr);
    if (!r) {
      last.error = r.err();
    } else {
      last.status = r->status;
      if (Is2xx(r->status)) return {r->status, std::nullopt};
    }
  }
  return last;
}

}  // namespace vexa::router::service
