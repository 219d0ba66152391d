#include "router/internal/service/controller_client.h"

#include <algorithm>
#include <optional>

#include "router/internal/platform/event_log.h"
#include "router/internal/platform/json_writer.h"
#include "router/internal/platform/text.h"
#include "router/internal/service/controller_reply.h"
#include "router/internal/service/normalize.h"
#include "router/internal/transport/client.h"

namespace vexa::router::service {

namespace {

using platform::Fail;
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

platform::Result<int> ControllerClient::request(const Context& ctx, const std::string& method,
                                                const std::string& path, const std::string* body,
                                                const Decode& decode) {
  if (!client_) return Fail("no outbound client");
  transport::Request req;
  req.method = method;
  req.url = base_ + path;
  if (!secret_.empty()) req.headers.emplace_back("Authorization", "Bearer " + secret_);
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = *body;
  }
  // The body is read as it comes and never held: decoded, keeping only what
  // is asked for, or read past.
  auto resp = client_->http().Do(ctx, req, [&](int, transport::BodySource& source) {
    platform::JsonPull pull = [&](char* buf, size_t n) -> size_t {
      auto got = source.Read(buf, n);
      return got ? *got : 0;  // a failed read ends the input; Do reports it
    };
    if (decode) {
      decode(pull);
    } else {
      char scratch[4096];
      while (pull(scratch, sizeof scratch) > 0) {
      }
    }
  });
  if (!resp) return resp.err();
  return resp->status;
}

platform::Status ControllerClient::waitAPIReady(const Context& ctx, int tries) {
  platform::Error last = Fail("api_not_ready");
  for (; tries > 0; --tries) {
    auto r = request(ctx, "GET", "/configs", nullptr);
    if (r && Is2xx(*r)) return {};
    last = r ? Fail("http_status_" + std::to_string(*r)) : r.err();
    if (!clock_.Sleep(ctx, kRetryPause)) break;
  }
  return last;
}

platform::Result<proxyGroup> ControllerClient::resolveGroupByName(const Context& ctx,
                                                                  const std::string& name) {
  const std::string_view wanted[] = {name};
  Result<ProxiesReply> reply = Fail("json_decode_failed: invalid JSON");
  auto r = request(ctx, "GET", "/proxies/" + name, nullptr,
                   [&](const platform::JsonPull& body) { reply = decodeProxiesReply(body, wanted, /*own_group=*/true); });
  if (!r) return r.err();
  if (!reply) return reply.err();
  if (reply->group.name == name && !reply->group.all.empty())
    return proxyGroup{name, std::move(reply->group.now), std::move(reply->group.all)};
  if (auto it = reply->groups.find(name); it != reply->groups.end() && !it->second.all.empty())
    return proxyGroup{name, std::move(it->second.now), std::move(it->second.all)};
  return Fail("group_not_found");
}

platform::Result<proxyGroup> ControllerClient::resolveProxyGroup(const Context& ctx) {
  for (std::string_view name : kSelectorGroups)
    if (auto g = resolveGroupByName(ctx, std::string(name))) return g;
  // The whole map may be tens of megabytes: only the selector groups are kept.
  Result<ProxiesReply> reply = Fail("json_decode_failed: invalid JSON");
  auto r = request(ctx, "GET", "/proxies", nullptr, [&](const platform::JsonPull& body) {
    reply = decodeProxiesReply(body, kSelectorGroups, /*own_group=*/false);
  });
  if (!r) return r.err();
  if (!reply) return reply.err();
  for (std::string_view name : kSelectorGroups)
    if (auto it = reply->groups.find(std::string(name)); it != reply->groups.end())
      return proxyGroup{std::string(name), std::move(it->second.now), std::move(it->second.all)};
  return Fail("no_proxies");
}

platform::Result<regionApplyResult> ControllerClient::applyRegionWithConvergence(const Context& ctx,
                                                                                 const std::string& wanted,
                                                                                 int polls,
                                                                                 const std::string& mode) {
  auto group = resolveProxyGroup(ctx);
  if (!group) return Fail("no_proxies");
  const std::string region = normalizeRegionForOptions(wanted, group->All);

  std::string body = OneKeyBody("name", region);
  auto put = request(ctx, "PUT", "/proxies/" + group->Name, &body);
  if (!put) return Fail("region_apply_failed");
  if (!Is2xx(*put)) return Fail("region_apply_failed", std::to_string(*put));

  std::optional<proxyGroup> seen;
  std::string last_now;
  for (int i = 0; i < polls && !seen; ++i) {
    auto g = resolveProxyGroup(ctx);
    last_now = g ? g->Now : "";
    if (g && g->Now == region) {
      seen = std::move(*g);
      break;
    }
    if (!clock_.Sleep(ctx, kPollPause)) break;
  }
  if (!seen) return Fail("region_verify_failed", last_now);

  if (mode == "global")
    if (auto global = ensureGlobalGroupTarget(ctx, seen->Name, polls); !global) return global.err();
  for (int cut = 0; cut < 2; ++cut) {
    if (cut && !clock_.Sleep(ctx, kBetweenCuts)) return Fail("connections_interrupt_failed");
    if (auto cut_result = interruptConnections(ctx); !cut_result) return cut_result.err();
  }
  return regionApplyResult{region, seen->Now, compactJSONStrings(seen->All)};
}

platform::Status ControllerClient::applyDefaultRegion(const Context& ctx) {
  if (auto ready = waitAPIReady(ctx, 6); !ready) {
    platform::AppendFailure(clock_, "api_not_ready", ready.err());
    return Fail("api_not_ready");
  }
  auto group = resolveProxyGroup(ctx);
  if (!group || group->All.empty() || platform::TrimSpace(group->All.front()).empty())
    return Fail("no_proxies");
  // After the waits for the kernel: the mode as stored now.
  settings_.refresh();
  auto mode = settings_.read(ctx, "mode", kDefaultMode);
  if (!mode) return Fail(kSettingsReadFailed);
  auto applied = applyRegionWithConvergence(ctx, group->All.front(), 12, normalizeModeValue(*mode));
  if (!applied) return applied.err();

  if (!settings_.writeUCI(ctx, {"region", applied->Applied, "proxies_now", applied->Now, "proxies_cache",
                                applied->CacheJSON, "proxies_cache_ts", unixNowText(clock_)}))
    return Fail("uci_write_failed");
  if (auto commit = settings_.commitUCI(ctx); !commit) return Fail(commit.error());
  return {};
}

std::string ControllerClient::getRuntimeMode(const Context& ctx) {
  Result<std::string> mode = Fail("json_decode_failed: invalid JSON");
  auto r = request(ctx, "GET", "/configs", nullptr,
                   [&](const platform::JsonPull& body) { mode = decodeConfigsMode(body); });
  if (!r || !mode) return "";
  return *mode;
}

platform::Status ControllerClient::ensureModeApplied(const Context& ctx, const std::string& profile_path,
                                                     const std::string& wanted) {
  const std::string mode = normalizeModeValue(wanted);
  if (mode.empty()) return {};
  auto put = httpPutJSONRetry(ctx, "/configs", OneKeyBody("mode", mode), 3);
  if (!put) return Fail("mode_apply_failed", put.err().detail);
  if (getRuntimeMode(ctx) == mode) return {};

  // The kernel took the request but kept its mode: write the mode into the
  // stored profile and have the kernel reload it.
  if (auto set = profiles_.setConfigMode(ctx, profile_path, mode); !set) {
    platform::AppendFailure(clock_, set.error(), set.err());  // the reply carries the code alone
    return Fail(set.error());
  }
  auto reload = httpPutJSONRetry(ctx, "/configs", OneKeyBody("path", profile_path), 3);
  if (!reload) return Fail("mode_reload_failed", reload.err().detail);
  if (getRuntimeMode(ctx) != mode) return Fail("mode_verify_failed", getRuntimeMode(ctx));
  return {};
}

platform::Status ControllerClient::ensureGlobalGroupTarget(const Context& ctx, const std::string& target,
                                                           int polls) {
  constexpr const char* kFailed = "global_group_apply_failed";
  auto global = resolveGroupByName(ctx, "GLOBAL");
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

  auto put = httpPutJSONRetry(ctx, "/proxies/GLOBAL", OneKeyBody("name", chosen), 3);
  if (!put) return Fail(kFailed, put.err().detail);
  std::string last_now = global->Now;
  for (int i = 0; i < polls; ++i) {
    auto g = resolveGroupByName(ctx, "GLOBAL");
    if (g) {
      last_now = g->Now;
      if (g->Now == chosen) return {};
    }
    if (!clock_.Sleep(ctx, kPollPause)) break;
  }
  return Fail(kFailed, last_now);
}

platform::Status ControllerClient::interruptConnections(const Context& ctx) {
  constexpr const char* kFailed = "connections_interrupt_failed";
  int status = 0;
  // One try on each path, never a pause.
  for (const char* path : {"/connections", "/connections/"}) {
    auto del = request(ctx, "DELETE", path, nullptr);
    if (!del) return Fail(kFailed);
    status = *del;
    if (Is2xx(status)) return {};
    if (status != 404 && status != 405) break;
  }
  return Fail(kFailed, std::to_string(status));
}

platform::Result<int> ControllerClient::httpPutJSONRetry(const Context& ctx, const std::string& path,
                                                         const std::string& body, int tries) {
  int status = 0;
  std::optional<platform::Error> transport_error;
  for (; tries > 0; --tries) {
    auto r = request(ctx, "PUT", path, &body);
    if (!r) {
      transport_error = r.err();
    } else {
      status = *r;
      if (Is2xx(status)) return status;
    }
    if (!clock_.Sleep(ctx, kRetryPause)) break;
  }
  platform::Error e = transport_error ? *transport_error : Fail("http_status_" + std::to_string(status));
  e.detail = std::to_string(status);
  return e;
}

platform::Result<ControllerClient> controllerFromSettings(const Context& ctx, transport::Client* client,
                                                          platform::Clock& clock, SettingsStore& settings,
                                                          ProfileStore& profiles) {
  SettingsReads read(settings, ctx);
  std::string base = "http://" + read("api_addr", kDefaultAPIAddr);
  std::string secret = read("api_secret", "");
  if (auto ok = read.status(); !ok) return ok.err();
  return ControllerClient(client, clock, settings, profiles, std::move(base), std::move(secret));
}

}  // namespace vexa::router::service
