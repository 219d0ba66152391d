// Status and proxy groups: the service switch, the kernel's mode and the
// selected region, as the router's web interface reads and changes them, and
// the region list it offers.
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "router/internal/platform/text.h"
#include "router/internal/service/api_service.h"
#include "router/internal/service/normalize.h"

namespace vexa::router::service {

namespace {

using contract::ProxiesResponse;
using contract::StatusResponse;

StatusResponse Failed(std::string message, std::string code = "") {
  StatusResponse r;
  r.ok = false;
  r.message = std::move(message);
  r.code = std::move(code);
  return r;
}

// A step's error in the reply: its code as the message, its detail as the code.
StatusResponse Failed(const platform::Error& e) { return Failed(e.text, e.detail); }

bool Contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The status lock: one exclusive advisory lock across every process that
// runs Status. The descriptor is close-on-exec: Status may start the kernel,
// and a kernel that inherited it would hold the lock for its whole life, so
// every later Status call would wait forever.
class StatusLock {
 public:
  explicit StatusLock(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  }
  ~StatusLock() {
    if (fd_ < 0) return;
    if (locked_) ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  bool opened() const { return fd_ >= 0; }
  bool Lock() {
    int rc;
    do rc = ::flock(fd_, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    locked_ = rc == 0;
    return locked_;
  }

 private:
  int fd_ = -1;
  bool locked_ = false;
};

}  // namespace

StatusResponse APIService::Status(const Context& ctx, const std::string& switch_, const std::string& mode,
                                  const std::string& region, const std::string&) {
  Operation op(*this);
  StatusLock lock(kStatusLockPath);
  if (!lock.opened()) return Failed("status_lock_open_failed");
  if (!lock.Lock()) return Failed("status_lock_failed");
  return statusLocked(ctx, switch_, mode, region);
}

StatusResponse APIService::statusLocked(const Context& ctx, const std::string& switch_, const std::string& mode_in,
                                        const std::string& region_in) {
  const std::string sw = platform::TrimSpace(switch_);
  const bool has_switch = sw == "on" || sw == "off";
  const std::string mode = normalizeModeValue(mode_in);
  std::string region = platform::TrimSpace(region_in);
  // Both go into UCI, and the mode also into the kernel profile as a line of
  // its own, where a line break would add keys of the caller's choosing. A
  // value holding a control character is refused before anything is stored.
  if (!platform::IsSingleLineText(mode)) return Failed("invalid_mode");
  if (!platform::IsSingleLineText(region)) return Failed("invalid_region");

  const std::string stored_enabled = settings_.readUCI(ctx, "enabled", "0");
  const std::string target = sw == "on" ? "1" : sw == "off" ? "0" : stored_enabled;
  const bool target_on = target == "1";

  if (sw == "on") {
    if (settings_.readUCI(ctx, "plan_id", "").empty() || settings_.readUCI(ctx, "sub_url", "").empty())
      return Failed("missing_plan");
    if (!(stored_enabled == "1" && settings_.serviceRunning(ctx))) {
      auto found = detectConflictingFirewallStacks(ctx);
      if (!found.empty()) {
        // Committed whatever the write did: nothing of it stays staged for
        // someone else's commit to publish.
        (void)settings_.writeUCI(ctx, {"unsupported_device", "1"});
        (void)settings_.commitUCI(ctx);
        std::string code;
        for (const auto& f : found) code += (code.empty() ? "" : ",") + f;
        return Failed("conflicting_firewall_stack", code);
      }
    }
  }

  if (!has_switch && mode.empty() && region.empty()) {
    StatusResponse r;
    r.ok = true;
    r.enabled = stored_enabled;
    r.mode = normalizeModeValue(settings_.readUCI(ctx, "mode", kDefaultMode));
    r.region = settings_.readUCI(ctx, "region", "");
    return r;
  }

  const std::string old_region = settings_.readUCI(ctx, "region", "");
  const std::string old_now = settings_.readUCI(ctx, "proxies_now", "");

  bool wrote = false;
  if (has_switch) {
    if (!settings_.writeUCI(ctx, {"enabled", target})) return Failed("uci_write_failed");
    wrote = true;
  }
  if (!mode.empty()) {
    if (!settings_.writeUCI(ctx, {"mode", mode})) return Failed("uci_write_failed");
    wrote = true;
  }
  if (!region.empty() && !target_on) {
    if (!settings_.writeUCI(ctx, {"region", region, "proxies_now", region}))
      return Failed("uci_write_failed");
    wrote = true;
  }
  if (wrote && !settings_.commitUCI(ctx)) return Failed("uci_commit_failed");
  const std::string effective_mode =
      !mode.empty() ? mode : normalizeModeValue(settings_.readUCI(ctx, "mode", kDefaultMode));

  if (has_switch) {
    const bool running = settings_.serviceRunning(ctx);
    if (!target_on) {
      if (stored_enabled == "1" || running) (void)stopMihomoRuntime(ctx);
      DNSOff(ctx);
      FWOff(ctx);
    } else {
      if (!(stored_enabled == "1" && running) && !Platform.Run(ctx, "/etc/init.d/mihomo", {"start"}))
        return Failed("start_failed");
      DNSOn(ctx);
      FWOn(ctx);
    }
  }

  if (target_on) {
    // The kernel's start and the network steps may have taken a while, and
    // a plan apply running beside them writes the controller settings.
    settings_.refresh();
    ControllerClient kernel = controller(ctx);
    const std::string profile = settings_.readUCI(ctx, "config_path", kDefaultConfigPath);
    if (!kernel.waitAPIReady(ctx, 30)) return Failed("api_not_ready");
    if (!mode.empty())
      if (auto applied = kernel.ensureModeApplied(ctx, profile, mode); !applied) return Failed(applied.err());
    if (effective_mode == "global")
      if (auto global = kernel.ensureGlobalGroupTarget(ctx, "Proxies", 10); !global) return Failed(global.err());
    if (sw == "on" && region.empty() && effective_mode != "direct") {
      std::optional<proxyGroup> group;
      for (int i = 0; i < 120 && !group; ++i) {
        auto g = kernel.resolveProxyGroup(ctx);
        if (g && !g->All.empty()) {
          group = std::move(*g);
          break;
        }
        clock_.Sleep(Context::Background(), std::chrono::milliseconds(250));
      }
      if (!group) return Failed("no_proxies");
      settings_.refresh();  // after the waits: the region as stored now
      std::string saved = settings_.readUCI(ctx, "region", "");
      if (saved.empty()) saved = settings_.readUCI(ctx, "proxies_now", "");
      region = normalizeRegionForOptions(saved, group->All);
      if (!Contains(group->All, region)) region = group->All.front();
      if (region.empty()) return Failed("no_proxies");
    }
    if (!region.empty()) {
      auto applied = kernel.applyRegionWithConvergence(ctx, region, 10, effective_mode);
      if (!applied) {
        // The kernel did not take the region: the stored choice stays the old one.
        (void)settings_.writeUCI(ctx, {"region", old_region, "proxies_now", old_now});
        (void)settings_.commitUCI(ctx);
        return Failed(applied.err());
      }
      region = applied->Applied;
      if (!settings_.writeUCI(ctx, {"region", applied->Applied, "proxies_now", applied->Now, "proxies_cache",
                                    applied->CacheJSON, "proxies_cache_ts", unixNowText(clock_)}))
        return Failed("uci_write_failed");
      if (!settings_.commitUCI(ctx)) return Failed("uci_commit_failed");
    }
  }

  StatusResponse r;
  r.ok = true;
  r.enabled = target;
  r.mode = effective_mode;
  r.region = region;
  return r;
}

std::vector<std::string> APIService::detectConflictingFirewallStacks(const Context& ctx) {
  std::string shown = Platform.Output(ctx, "uci", {"-q", "show", "firewall"}).output;
  std::transform(shown.begin(), shown.end(), shown.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::vector<std::string> found;
  for (const char* word : {"nikki", "openclash"})
    if (shown.find(word) != std::string::npos) found.emplace_back(word);
  return found;
}

platform::Status APIService::stopMihomoRuntime(const Context& ctx) {
  for (const char* instance : {"runtime", "instance2"}) {
    std::string arg = std::string("{\"name\":\"mihomo\",\"instance\":\"") + instance + "\"}";
    if (Platform.Run(ctx, "ubus", {"call", "service", "delete", arg})) return {};
  }
  if (Platform.Run(ctx, "killall", {"mihomo"})) return {};
  return platform::fail("stop_runtime_failed");
}

ProxiesResponse APIService::Proxies(const Context& ctx) {
  Operation op(*this);
  ControllerClient kernel = controller(ctx);
  ProxiesResponse r;
  if (settings_.readUCI(ctx, "enabled", "0") == "1") {
    if (auto g = kernel.resolveProxyGroup(ctx); g && !g->All.empty()) {
      (void)writeProxyCache(ctx, g->All, g->Now);
      r.ok = true;
      r.now = g->Now;
      r.options = g->All;
      return r;
    }
  }
  r.options = readProxyCache(ctx);
  if (r.options.empty()) {
    r.message = "no_proxies";
    return r;
  }
  std::string saved = settings_.readUCI(ctx, "region", "");
  if (saved.empty()) saved = settings_.readUCI(ctx, "proxies_now", "");
  std::string norm = normalizeRegionForOptions(saved, r.options);
  if (!norm.empty() && norm != saved) {
    (void)settings_.writeUCI(ctx, {"region", norm});
    (void)settings_.commitUCI(ctx);
    r.now = norm;
  } else {
    r.now = saved;
  }
  r.ok = true;
  r.cached = true;
  return r;
}

std::vector<std::string> APIService::readProxyCache(const Context& ctx) {
  std::string cached = platform::TrimSpace(settings_.readUCI(ctx, "proxies_cache", ""));
  if (cached.empty()) return {};
  auto j = nlohmann::json::parse(cached, nullptr, false);
  if (!j.is_array()) return {};
  std::vector<std::string> out;
  for (const auto& item : j) {
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

platform::Status APIService::writeProxyCache(const Context& ctx, const std::vector<std::string>& options,
                                             const std::string& now) {
  if (options.empty()) return {};
  if (auto w = settings_.writeUCI(
          ctx, {"proxies_cache", compactJSONStrings(options), "proxies_cache_ts", unixNowText(clock_)});
      !w)
    return w;
  if (!now.empty())
    if (auto w = settings_.writeUCI(ctx, {"proxies_now", now}); !w) return w;
  return settings_.commitUCI(ctx);
}

}  // namespace vexa::router::service
