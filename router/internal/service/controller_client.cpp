#include "router/internal/service/controller_client.h"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "router/internal/platform/json_writer.h"
#include "router/internal/platform/text.h"
#include "router/internal/service/normalize.h"
#include "router/internal/transport/client.h"

namespace vexa::router::service {

namespace {

using nlohmann::json;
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

// Reads a text member: missing or null is empty, another type fails the decode.
bool TextMember(const json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

bool TextListMember(const json& obj, const char* key, std::vector<std::string>* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& item : *it) {
    if (!item.is_string()) return false;
    out->push_back(item.get<std::string>());
  }
  return true;
}

// The decoded reply object, or the decoding error.
Result<json> DecodeObject(const std::string& body) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return fail("json_decode_failed: invalid JSON");
  if (!j.is_object() && !j.is_null()) return fail("json_decode_failed: not an object");
  return j.is_null() ? json::object() : j;
}

struct GroupReply {
  std::string name;
  std::string now;
  std::vector<std::string> all;
};

Result<GroupReply> DecodeGroup(const json& obj) {
  GroupReply g;
  if (!obj.is_object() || !TextMember(obj, "name", &g.name) || !TextMember(obj, "now", &g.now) ||
      !TextListMember(obj, "all", &g.all))
    return fail("json_decode_failed: proxy group");
  return g;
}

// The "proxies" member: group name -> group, each entry decoded.
Result<std::map<std::string, GroupReply>> DecodeGroupMap(const json& obj) {
  std::map<std::string, GroupReply> groups;
  auto it = obj.find("proxies");
  if (it == obj.end() || it->is_null()) return groups;
  if (!it->is_object()) return fail("json_decode_failed: proxies");
  for (const auto& [name, entry] : it->items()) {
    auto g = DecodeGroup(entry);
    if (!g) return g.err();
    groups[name] = std::move(*g);
  }
  return groups;
}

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
  auto obj = DecodeObject(r->body);
  if (!obj) return obj.err();
  auto group = DecodeGroup(*obj);
  if (!group) return group.err();
  if (group->name == name && !group->all.empty()) return proxyGroup{name, group->now, group->all};
  auto nested = DecodeGroupMap(*obj);
  if (!nested) return nested.err();
  if (auto it = nested->find(name); it != nested->end() && !it->second.all.empty())
    return proxyGroup{name, it->second.now, it->second.all};
  return fail("group_not_found");
}

platform::Result<proxyGroup> ControllerClient::resolveProxyGroup(const Context& ctx, const std::string& base,
                                                                 const std::string& secret) {
  for (const char* name : {"Proxies", "Proxy"})
    if (auto g = resolveGroupByName(ctx, base, secret, name)) return g;
  auto r = request(ctx, "GET", base + "/proxies", secret, nullptr);
  if (!r) return r.err();
  auto obj = DecodeObject(r->body);
  if (!obj) return obj.err();
  auto groups = DecodeGroupMap(*obj);
  if (!groups) return groups.err();
  for (const char* name : {"Proxies", "Proxy"})
    if (auto it = groups->find(name); it != groups->end()) return proxyGroup{name, it->second.now, it->second.all};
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
  auto obj = DecodeObject(r->body);
  std::string mode;
  if (!obj || !TextMember(*obj, "mode", &mode)) return "";
  return mode;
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
