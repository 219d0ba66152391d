#include "router/internal/service/status.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "router/internal/platform/cancellable_mutex.h"
#include "router/internal/platform/event_log.h"
#include "router/internal/platform/json_reader.h"
#include "router/internal/platform/text.h"
#include "router/internal/service/kernel_process.h"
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
// A failed settings read answers its code alone: its detail is uci's text.
StatusResponse Failed(const platform::Error& e) {
  return e.text == kSettingsReadFailed ? Failed(e.text) : Failed(e.text, e.detail);
}

platform::Error ReadFailed() { return platform::Fail(kSettingsReadFailed); }

bool Contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The status lock: one exclusive advisory lock across every process that
// runs Status. The descriptor is close-on-exec: Status may start the kernel,
// and a kernel that inherited it would hold the lock for its whole life, so
// every later Status call would wait forever.
//
// A Status call may hold it for a minute or more (its waits for the kernel),
// and the web interface polls meanwhile. The callers of this process queue
// on a lock of their own, so only the first of them tries the file, and each
// waiter stops waiting as soon as its caller has gone: a poll whose client
// gave up never runs after the holder.
class StatusLock {
 public:
  explicit StatusLock(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  }
  ~StatusLock() {
    if (fd_ < 0) return;
    if (locked_) ::flock(fd_, LOCK_UN);
    ::close(fd_);
    if (queued_) ProcessQueue().Unlock();
  }
  bool opened() const { return fd_ >= 0; }
  // False when the lock failed or `ctx` ended first.
  bool Lock(const Context& ctx, platform::Clock& clock) {
    queued_ = ProcessQueue().Lock(ctx);
    if (!queued_) return false;
    // Another process's holder is seen only by trying: the file is tried
    // again after each short pause until it is free or the caller has gone.
    for (;;) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return locked_ = true;
      if (errno != EWOULDBLOCK && errno != EINTR) return false;
      if (!clock.Sleep(ctx, kRetry)) return false;
    }
  }

 private:
  static constexpr std::chrono::milliseconds kRetry{50};
  static platform::CancellableMutex& ProcessQueue() {
    static auto* queue = new platform::CancellableMutex;
    return *queue;
  }
  int fd_ = -1;
  bool queued_ = false;
  bool locked_ = false;
};

}  // namespace

void RemoveDeploySwitchRecord() { (void)::unlink(kDeploySwitchRecordPath); }

StatusResponse StatusSwitch::Status(const Context& ctx, const std::string& switch_, const std::string& mode,
                                    const std::string& region) {
  StatusLock lock(kStatusLockPath);
  if (!lock.opened()) return Failed("status_lock_open_failed");
  if (!lock.Lock(ctx, clock_)) return Failed("status_lock_failed");
  return StatusLocked(ctx, switch_, mode, region);
}

StatusResponse StatusSwitch::StatusLocked(const Context& ctx, const std::string& switch_,
                                          const std::string& mode_in, const std::string& region_in) {
  Request req;
  req.sw = platform::TrimSpace(switch_);
  req.has_switch = req.sw == "on" || req.sw == "off";
  req.mode = NormalizeModeValue(mode_in);
  req.region = platform::TrimSpace(region_in);
  // Both go into UCI, and the mode also into the kernel profile as a line of
  // its own, where a line break would add keys of the caller's choosing. A
  // value holding a control character is refused before anything is stored.
  if (!platform::IsSingleLineText(req.mode)) return Failed("invalid_mode");
  if (!platform::IsSingleLineText(req.region)) return Failed("invalid_region");

  // Read once the lock is held: what another Status stored meanwhile counts.
  std::string stored_mode;
  {
    SettingsReads read(settings_, ctx);
    req.stored_enabled = read("enabled", "0");
    stored_mode = NormalizeModeValue(read("mode", kDefaultMode));
    req.old_region = read("region", "");
    req.old_now = read("proxies_now", "");
    if (!read.ok()) return Failed(kSettingsReadFailed);
  }
  req.target = req.sw == "on" ? "1" : req.sw == "off" ? "0" : req.stored_enabled;
  req.target_on = req.target == "1";
  if (auto checked = CheckSwitchOn(ctx, req); !checked) return Failed(checked.err());

  StatusResponse r;
  if (!req.has_switch && req.mode.empty() && req.region.empty()) {
    r.ok = true;
    r.enabled = req.stored_enabled;
    r.mode = stored_mode;
    r.region = req.old_region;
    return r;
  }

  if (auto stored = StoreRequest(ctx, req); !stored) return Failed(stored.err());
  const std::string effective_mode = !req.mode.empty() ? req.mode : stored_mode;

  if (req.has_switch)
    if (auto applied = ApplySwitch(ctx, req); !applied) return Failed(applied.err());
  std::string region = req.region;
  if (req.target_on)
    if (auto steered = SteerKernel(ctx, req, effective_mode, region); !steered) return Failed(steered.err());

  r.ok = true;
  r.enabled = req.target;
  r.mode = effective_mode;
  r.region = region;
  return r;
}

platform::Status StatusSwitch::CheckSwitchOn(const Context& ctx, const Request& req) {
  if (req.sw != "on") return {};
  {
    SettingsReads read(settings_, ctx);
    const bool plan = !read("plan_id", "").empty() && !read("sub_url", "").empty();
    if (!read.ok()) return ReadFailed();
    if (!plan) return platform::Fail("missing_plan");
  }
  if (req.stored_enabled == "1" && KernelRunning()) return {};
  auto found = DetectConflictingFirewallStacks(ctx);
  if (found.empty()) return {};
  // Committed whatever the write did: nothing of it stays staged for
  // someone else's commit to publish.
  (void)settings_.WriteUCI(ctx, {"unsupported_device", "1"});
  (void)settings_.CommitUCI(ctx);
  std::string stacks;
  for (const auto& f : found) stacks += (stacks.empty() ? "" : ",") + f;
  return platform::Fail("conflicting_firewall_stack", stacks);
}

platform::Status StatusSwitch::StoreRequest(const Context& ctx, const Request& req) {
  bool wrote = false;
  if (req.has_switch) {
    if (!settings_.WriteUCI(ctx, {"enabled", req.target})) return platform::Fail("uci_write_failed");
    wrote = true;
  }
  if (!req.mode.empty()) {
    if (!settings_.WriteUCI(ctx, {"mode", req.mode})) return platform::Fail("uci_write_failed");
    wrote = true;
  }
  if (!req.region.empty() && !req.target_on) {
    if (!settings_.WriteUCI(ctx, {"region", req.region, "proxies_now", req.region}))
      return platform::Fail("uci_write_failed");
    wrote = true;
  }
  if (wrote && !settings_.CommitUCI(ctx)) return platform::Fail("uci_commit_failed");
  if (req.has_switch) RemoveDeploySwitchRecord();
  return {};
}

platform::Status StatusSwitch::ApplySwitch(const Context& ctx, const Request& req) {
  const bool running = KernelRunning();
  if (!req.target_on) {
    if (req.stored_enabled == "1" || running) (void)StopMihomoRuntime(ctx, runner_);
    steps_.DNSOff(ctx);
    steps_.FWOff(ctx);
    return {};
  }
  if (!(req.stored_enabled == "1" && running) && !runner_.Run(ctx, "/etc/init.d/mihomo", {"start"}))
    return platform::Fail("start_failed");
  steps_.DNSOn(ctx);
  steps_.FWOn(ctx);
  return {};
}

platform::Status StatusSwitch::SteerKernel(const Context& ctx, const Request& req, const std::string& effective_mode,
                                           std::string& region) {
  // The kernel's start and the network steps may have taken a while, and
  // a plan apply running beside them writes the controller settings.
  settings_.Refresh();
  auto controller = ControllerFromSettings(ctx, client_, clock_, settings_, profiles_);
  if (!controller) return ReadFailed();
  ControllerClient& kernel = *controller;
  auto profile = settings_.Read(ctx, "config_path", kDefaultConfigPath);
  if (!profile) return ReadFailed();
  if (auto ready = kernel.WaitAPIReady(ctx, 30); !ready) {
    platform::AppendFailure(clock_, "api_not_ready", ready.err());
    return platform::Fail("api_not_ready");
  }
  if (!req.mode.empty())
    if (auto applied = kernel.EnsureModeApplied(ctx, *profile, req.mode); !applied) return applied;
  if (effective_mode == "global")
    if (auto global = kernel.EnsureGlobalGroupTarget(ctx, "Proxies", 10); !global) return global;
  if (req.sw == "on" && region.empty() && effective_mode != "direct") {
    auto chosen = ChooseRegion(ctx, kernel);
    if (!chosen) return chosen.err();
    region = std::move(*chosen);
  }
  if (region.empty()) return {};

  auto applied = kernel.ApplyRegionWithConvergence(ctx, region, 10, effective_mode);
  if (!applied) {
    // The kernel did not take the region: the stored choice stays the old one.
    (void)settings_.WriteUCI(ctx, {"region", req.old_region, "proxies_now", req.old_now});
    (void)settings_.CommitUCI(ctx);
    return applied.err();
  }
  region = applied->applied;
  if (!settings_.WriteUCI(ctx, {"region", applied->applied, "proxies_now", applied->now, "proxies_cache",
                                applied->cache_json, "proxies_cache_ts", UnixNowText(clock_)}))
    return platform::Fail("uci_write_failed");
  if (!settings_.CommitUCI(ctx)) return platform::Fail("uci_commit_failed");
  return {};
}

platform::Result<std::string> StatusSwitch::ChooseRegion(const Context& ctx, ControllerClient& kernel) {
  std::optional<ProxyGroup> group;
  for (int i = 0; i < 120 && !group; ++i) {
    auto g = kernel.ResolveProxyGroup(ctx);
    if (g && !g->all.empty()) {
      group = std::move(*g);
      break;
    }
    if (!clock_.Sleep(ctx, std::chrono::milliseconds(250))) break;
  }
  if (!group) return platform::Fail("no_proxies");
  settings_.Refresh();  // after the waits: the region as stored now
  auto saved = SavedRegion(ctx);
  if (!saved) return saved.err();
  std::string region = NormalizeRegionForOptions(*saved, group->all);
  if (!Contains(group->all, region)) region = group->all.front();
  if (region.empty()) return platform::Fail("no_proxies");
  return region;
}

std::vector<std::string> StatusSwitch::DetectConflictingFirewallStacks(const Context& ctx) {
  std::string shown = runner_.Output(ctx, "uci", {"-q", "show", "firewall"}).output;
  std::transform(shown.begin(), shown.end(), shown.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::vector<std::string> found;
  for (const char* word : {"nikki", "openclash"})
    if (shown.find(word) != std::string::npos) found.emplace_back(word);
  return found;
}

ProxiesResponse StatusSwitch::Proxies(const Context& ctx) {
  auto read_failed = [] {
    ProxiesResponse failed;
    failed.message = kSettingsReadFailed;
    return failed;
  };
  auto kernel = ControllerFromSettings(ctx, client_, clock_, settings_, profiles_);
  auto enabled = settings_.Read(ctx, "enabled", "0");
  if (!kernel || !enabled) return read_failed();
  ProxiesResponse r;
  if (*enabled == "1") {
    if (auto g = kernel->ResolveProxyGroup(ctx); g && !g->all.empty()) {
      (void)WriteProxyCache(ctx, g->all, g->now);
      r.ok = true;
      r.now = g->now;
      r.options = g->all;
      return r;
    }
    // The kernel's answer may have been long in coming: the cache and the
    // region as stored now.
    settings_.Refresh();
  }
  auto cache = ReadProxyCache(ctx);
  auto saved = SavedRegion(ctx);
  if (!cache || !saved) return read_failed();
  r.options = std::move(*cache);
  if (r.options.empty()) {
    r.message = "no_proxies";
    return r;
  }
  std::string norm = NormalizeRegionForOptions(*saved, r.options);
  if (!norm.empty() && norm != *saved) {
    (void)settings_.WriteUCI(ctx, {"region", norm});
    (void)settings_.CommitUCI(ctx);
    r.now = norm;
  } else {
    r.now = *saved;
  }
  r.ok = true;
  r.cached = true;
  return r;
}

platform::Result<std::string> StatusSwitch::SavedRegion(const Context& ctx) {
  SettingsReads read(settings_, ctx);
  std::string saved = read("region", "");
  if (saved.empty()) saved = read("proxies_now", "");
  if (!read.ok()) return ReadFailed();
  return saved;
}

namespace {

// A flat array of strings; any other event stops the parse.
class ProxyCacheEvents : public platform::JsonEvents {
 public:
  std::vector<std::string> items;
  bool whole = false;  // the array's closing bracket was read

  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t) override { return false; }
  bool number_unsigned(number_unsigned_t) override { return false; }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool binary(binary_t&) override { return false; }
  bool string(string_t& s) override {
    if (!open_) return false;
    items.push_back(std::move(s));
    return true;
  }
  bool start_object(std::size_t) override { return false; }
  bool key(string_t&) override { return false; }
  bool end_object() override { return false; }
  bool start_array(std::size_t) override {
    if (open_ || whole) return false;
    open_ = true;
    return true;
  }
  bool end_array() override {
    open_ = false;
    whole = true;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool open_ = false;
};

}  // namespace

std::vector<std::string> ParseProxyCache(std::string_view text) {
  ProxyCacheEvents events;
  if (platform::ParseJsonEvents(text, events) || !events.whole) return {};
  return std::move(events.items);
}

platform::Result<std::vector<std::string>> StatusSwitch::ReadProxyCache(const Context& ctx) {
  auto stored = settings_.Read(ctx, "proxies_cache", "");
  if (!stored) return ReadFailed();
  return ParseProxyCache(platform::TrimSpace(*stored));
}

platform::Status StatusSwitch::WriteProxyCache(const Context& ctx, const std::vector<std::string>& options,
                                               const std::string& now) {
  if (options.empty()) return {};
  if (auto w = settings_.WriteUCI(
          ctx, {"proxies_cache", CompactJSONStrings(options), "proxies_cache_ts", UnixNowText(clock_)});
      !w)
    return w;
  if (!now.empty())
    if (auto w = settings_.WriteUCI(ctx, {"proxies_now", now}); !w) return w;
  return settings_.CommitUCI(ctx);
}

}  // namespace vexa::router::service
