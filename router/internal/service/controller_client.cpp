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

std::string CompactJSONStrings(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ",";
    platform::AppendJsonString(out, items[i]);
  }
  return out + "]";
}

platform::Result<int> ControllerClient::Request(const Context& ctx, const std::string& method,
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
    // A failed read ends the decoding at once; Do reports the failure.
    platform::JsonPull pull = [&](char* buf, size_t n) -> std::optional<size_t> {
      auto got = source.Read(buf, n);
      if (!got) return std::nullopt;
      return *got;
    };
    if (decode) {
      decode(pull);
    } else {
      char scratch[4096];
      while (pull(scratch, sizeof scratch).value_or(0) > 0) {
      }
    }
  });
  if (!resp) return resp.err();
  return resp->status;
}

platform::Status ControllerClient::WaitAPIReady(const Context& ctx, int tries) {
  platform::Error last = Fail("api_not_ready");
  for (; tries > 0; --tries) {
    auto r = Request(ctx, "GET", "/configs", nullptr);
    if (r && Is2xx(*r)) return {};
    last = r ? Fail("http_status_" + std::to_string(*r)) : r.err();
    if (!clock_.Sleep(ctx, kRetryPause)) break;
  }
  return last;
}

platform::Result<ProxyGroup> ControllerClient::ResolveGroupByName(const Context& ctx,
                                                                  const std::string& name) {
  const std::string_view wanted[] = {name};
  Result<ProxiesReply> reply = Fail("json_decode_failed: invalid JSON");
  auto r = Request(ctx, "GET", "/proxies/" + name, nullptr,
                   [&](const platform::JsonPull& body) { reply = DecodeProxiesReply(body, wanted, /*own_group=*/true); });
  if (!r) return r.err();
  if (!reply) return reply.err();
  if (reply->group.name == name && !reply->group.all.empty())
    return ProxyGroup{name, std::move(reply->group.now), std::move(reply->group.all)};
  if (auto it = reply->groups.find(name); it != reply->groups.end() && !it->second.all.empty())
    return ProxyGroup{name, std::move(it->second.now), std::move(it->second.all)};
  return Fail("group_not_found");
}

platform::Result<ProxyGroup> ControllerClient::ResolveProxyGroup(const Context& ctx) {
  for (std::string_view name : kSelectorGroups)
    if (auto g = ResolveGroupByName(ctx, std::string(name))) return g;
  // The whole map may be tens of megabytes: only the selector groups are kept.
  Result<ProxiesReply> reply = Fail("json_decode_failed: invalid JSON");
  auto r = Request(ctx, "GET", "/proxies", nullptr, [&](const platform::JsonPull& body) {
    reply = DecodeProxiesReply(body, kSelectorGroups, /*own_group=*/false);
  });
  if (!r) return r.err();
  if (!reply) return reply.err();
  for (std::string_view name : kSelectorGroups)
    if (auto it = reply->groups.find(std::string(name)); it != reply->groups.end())
      return ProxyGroup{std::string(name), std::move(it->second.now), std::move(it->second.all)};
  return Fail("no_proxies");
}

platform::Result<RegionApplyResult> ControllerClient::ApplyRegionWithConvergence(const Context& ctx,
                                                                                 const std::string& wanted,
                                                                                 int polls,
                                                                                 const std::string& mode) {
  auto group = ResolveProxyGroup(ctx);
  if (!group) return Fail("no_proxies");
  const std::string region = NormalizeRegionForOptions(wanted, group->all);

  std::string body = OneKeyBody("name", region);
  auto put = Request(ctx, "PUT", "/proxies/" + group->name, &body);
  if (!put) return Fail("region_apply_failed");
  if (!Is2xx(*put)) return Fail("region_apply_failed", std::to_string(*put));

  std::optional<ProxyGroup> seen;
  std::string last_now;
  for (int i = 0; i < polls && !seen; ++i) {
    auto g = ResolveProxyGroup(ctx);
    last_now = g ? g->now : "";
    if (g && g->now == region) {
      seen = std::move(*g);
      break;
    }
    if (!clock_.Sleep(ctx, kPollPause)) break;
  }
  if (!seen) return Fail("region_verify_failed", last_now);

  if (mode == "global")
    if (auto global = EnsureGlobalGroupTarget(ctx, seen->name, polls); !global) return global.err();
  for (int cut = 0; cut < 2; ++cut) {
    if (cut && !clock_.Sleep(ctx, kBetweenCuts)) return Fail("connections_interrupt_failed");
    if (auto cut_result = InterruptConnections(ctx); !cut_result) return cut_result.err();
  }
  return RegionApplyResult{region, seen->now, CompactJSONStrings(seen->all)};
}

platform::Status ControllerClient::ApplyDefaultRegion(const Context& ctx) {
  if (auto ready = WaitAPIReady(ctx, 6); !ready) {
    platform::AppendFailure(clock_, "api_not_ready", ready.err());
    return Fail("api_not_ready");
  }
  auto group = ResolveProxyGroup(ctx);
  if (!group || group->all.empty() || platform::TrimSpace(group->all.front()).empty())
    return Fail("no_proxies");
  // After the waits for the kernel: the mode as stored now.
  settings_.Refresh();
  auto mode = settings_.Read(ctx, "mode", kDefaultMode);
  if (!mode) return Fail(kSettingsReadFailed);
  auto applied = ApplyRegionWithConvergence(ctx, group->all.front(), 12, NormalizeModeValue(*mode));
  if (!applied) return applied.err();

  if (!settings_.WriteUCI(ctx, {"region", applied->applied, "proxies_now", applied->now, "proxies_cache",
                                applied->cache_json, "proxies_cache_ts", UnixNowText(clock_)}))
    return Fail("uci_write_failed");
  if (auto commit = settings_.CommitUCI(ctx); !commit) return Fail(commit.error());
  return {};
}

std::string ControllerClient::GetRuntimeMode(const Context& ctx) {
  Result<std::string> mode = Fail("json_decode_failed: invalid JSON");
  auto r = Request(ctx, "GET", "/configs", nullptr,
                   [&](const platform::JsonPull& body) { mode = DecodeConfigsMode(body); });
  if (!r || !mode) return "";
  return *mode;
}

platform::Status ControllerClient::EnsureModeApplied(const Context& ctx, const std::string& profile_path,
                                                     const std::string& wanted) {
  const std::string mode = NormalizeModeValue(wanted);
  if (mode.empty()) return {};
  auto put = HTTPPutJSONRetry(ctx, "/configs", OneKeyBody("mode", mode), 3);
  if (!put) return Fail("mode_apply_failed", put.err().detail);
  if (GetRuntimeMode(ctx) == mode) return {};

  // The kernel took the request but kept its mode: write the mode into the
  // stored profile and have the kernel reload it.
  if (auto set = profiles_.SetConfigMode(ctx, profile_path, mode); !set) {
    platform::AppendFailure(clock_, set.error(), set.err());  // the reply carries the code alone
    return Fail(set.error());
  }
  auto reload = HTTPPutJSONRetry(ctx, "/configs", OneKeyBody("path", profile_path), 3);
  if (!reload) return Fail("mode_reload_failed", reload.err().detail);
  if (GetRuntimeMode(ctx) != mode) return Fail("mode_verify_failed", GetRuntimeMode(ctx));
  return {};
}

platform::Status ControllerClient::EnsureGlobalGroupTarget(const Context& ctx, const std::string& target,
                                                           int polls) {
  constexpr const char* kFailed = "global_group_apply_failed";
  auto global = ResolveGroupByName(ctx, "GLOBAL");
  if (!global) return {};  // a kernel without a usable GLOBAL group needs nothing
  std::vector<std::string> candidates;
  if (!target.empty()) candidates.push_back(target);
  candidates.insert(candidates.end(), {"Proxies", "Proxy"});
  std::string chosen;
  for (const auto& c : candidates) {
    if (std::find(global->all.begin(), global->all.end(), c) != global->all.end()) {
      chosen = c;
      break;
    }
  }
  if (chosen.empty() || global->now == chosen) return {};

  auto put = HTTPPutJSONRetry(ctx, "/proxies/GLOBAL", OneKeyBody("name", chosen), 3);
  if (!put) return Fail(kFailed, put.err().detail);
  std::string last_now = global->now;
  for (int i = 0; i < polls; ++i) {
    auto g = ResolveGroupByName(ctx, "GLOBAL");
    if (g) {
      last_now = g->now;
      if (g->now == chosen) return {};
    }
    if (!clock_.Sleep(ctx, kPollPause)) break;
  }
  return Fail(kFailed, last_now);
}

platform::Status ControllerClient::InterruptConnections(const Context& ctx) {
  constexpr const char* kFailed = "connections_interrupt_failed";
  int status = 0;
  // One try on each path, never a pause.
  for (const char* path : {"/connections", "/connections/"}) {
    auto del = Request(ctx, "DELETE", path, nullptr);
    if (!del) return Fail(kFailed);
    status = *del;
    if (Is2xx(status)) return {};
    if (status != 404 && status != 405) break;
  }
  return Fail(kFailed, std::to_string(status));
}

platform::Result<int> ControllerClient::HTTPPutJSONRetry(const Context& ctx, const std::string& path,
                                                         const std::string& body, int tries) {
  int status = 0;
  std::optional<platform::Error> transport_error;
  for (; tries > 0; --tries) {
    auto r = Request(ctx, "PUT", path, &body);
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

platform::Result<ControllerClient> ControllerFromSettings(const Context& ctx, transport::Client* client,
                                                          platform::Clock& clock, SettingsStore& settings,
                                                          ProfileStore& profiles) {
  SettingsReads read(settings, ctx);
  std::string base = "http://" + read("api_addr", kDefaultAPIAddr);
  std::string secret = read("api_secret", "");
  if (auto ok = read.status(); !ok) return ok.err();
  return ControllerClient(client, clock, settings, profiles, std::move(base), std::move(secret));
}

}  // namespace vexa::router::service
