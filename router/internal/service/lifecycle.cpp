// The lifecycle operations that bring the router into line with the
// service's settings (tuning, DNS takeover, firewall, the kernel's executable,
// profile and controller), and the cron lines that run them.
//
// Each operation loads its own settings, stops at its first failing step and
// reports that step's code; the codes of the operations it calls are not
// passed on, only whether they succeeded.
#include "router/internal/platform/text.h"
#include "router/internal/service/api_service.h"
#include "router/internal/service/crontab.h"
#include "router/internal/service/kernel_binary.h"

namespace vexa::router::service {

namespace {

// Tuning restored, then DNS takeover and firewall off; `done` when both went
// off. Every step runs even after a failed one, and the first failure is
// reported: a DNS restore that failed must not leave the LAN steered into a
// kernel that is going away.
template <class Svc>
LifecycleResult TakeDown(Svc& svc, const Context& ctx, std::string done) {
  (void)svc.NetTuneOff(ctx);
  const bool dns_off = svc.DNSOff(ctx).ok;
  const bool fw_off = svc.FWOff(ctx).ok;
  if (!dns_off) return {false, "dns_restore_failed"};
  if (!fw_off) return {false, "fw_restore_failed"};
  return {true, std::move(done)};
}

// A step's error as a lifecycle code: "code:detail", or the code alone.
LifecycleResult Failed(const platform::Error& e) { return {false, e.detail.empty() ? e.text : e.text + ":" + e.detail}; }

}  // namespace

LifecycleResult APIService::Ensure(const Context& ctx) {
  Operation op(*this);
  lifecycleConfig c = loadLifecycleConfig(ctx);
  (void)restoreBinaryIfNeeded(Platform, clock_, c);
  if (c.AccountMigrationPending) return TakeDown(*this, ctx, "account_migration_pending");
  if (!c.Enabled) return TakeDown(*this, ctx, "");
  disableGLNetAccelIfNeeded(ctx);
  if (!NetTuneOn(ctx).ok) return {false, "net_tune_apply_failed"};
  if (!DNSOn(ctx).ok) return {false, "dns_apply_failed"};
  if (!FWOn(ctx).ok) return {false, "fw_apply_failed"};
  return {true, ""};
}

LifecycleResult APIService::Reload(const Context& ctx) {
  Operation op(*this);
  lifecycleConfig c = loadLifecycleConfig(ctx);
  if (!c.Enabled) return {true, ""};
  if (!updater_.hotReload(ctx, c)) return {false, "reload_failed"};
  return {true, ""};
}

LifecycleResult APIService::Patch(const Context& ctx) {
  Operation op(*this);
  lifecycleConfig c = loadLifecycleConfig(ctx);
  if (!profiles_.patchConfig(ctx, c)) return {false, "patch_failed"};
  profiles_.updateAPIFromConfig(ctx, c);
  return Ensure(ctx);
}

LifecycleResult APIService::Healthcheck(const Context& ctx) {
  Operation op(*this);
  // A takeover or restore killed part-way left changes staged in dhcp, which
  // anyone's next commit of dhcp (the web interface's) would publish: they go
  // now, a minute at most after the kill. A look at a file in RAM otherwise.
  if (dns_.interrupted()) (void)lockDNS(ctx);
  lifecycleConfig c = loadLifecycleConfig(ctx);
  bool running = settings_.serviceRunning(ctx);
  const bool credentials_missing = c.Email.empty() || c.Token.empty() || c.UserID.empty();
  const bool plan_missing = c.AccountMigrationPending || c.PlanID.empty();
  bool enabled = c.Enabled;

  // Every step's own result is ignored: the check takes the router down as
  // far as it can and leaves bringing DNS and firewall up to Ensure.
  if (!enabled && running) {
    (void)stopMihomoRuntime(ctx);
    (void)DNSOff(ctx);
    (void)FWOff(ctx);
    running = false;
  }
  if (credentials_missing) {
    if (enabled) {
      if (settings_.writeUCI(ctx, {"enabled", "0"})) (void)settings_.commitUCI(ctx);
      enabled = false;
    }
    if (running) (void)stopMihomoRuntime(ctx);
    (void)DNSOff(ctx);
    (void)FWOff(ctx);
    running = false;
  }
  if (plan_missing && running) {
    (void)stopMihomoRuntime(ctx);
    running = false;
  }
  if (dns_.dnsCheckFailed(ctx) || !running || plan_missing) {
    (void)DNSOff(ctx);
    (void)FWOff(ctx);
  }
  if (enabled && !running && !credentials_missing && !plan_missing) {
    (void)Platform.CombinedOutput(ctx, "/etc/init.d/mihomo", {"start"});
    clock_.Sleep(Context::Background(), std::chrono::seconds(1));
    running = settings_.serviceRunning(ctx);
  }
  if (enabled && running && !plan_missing) routing_.policyRoutingApply(ctx, c);
  profiles_.updateAPIFromConfig(ctx, c);

  // Without the controller's secret nothing can steer the kernel: a fresh
  // profile brings one, whatever the switch says.
  if (!loadLifecycleConfig(ctx).APISecret.empty()) return {true, ""};
  if (running) {
    (void)Platform.CombinedOutput(ctx, "killall", {"mihomo"});
    (void)DNSOff(ctx);
    (void)FWOff(ctx);
  }
  return Update(ctx, true);
}

LifecycleResult APIService::RuntimeSync(const Context& ctx) {
  Operation op(*this);
  lifecycleConfig c = loadLifecycleConfig(ctx);
  auto blank = [](const std::string& s) { return platform::TrimSpace(s).empty(); };
  if (!c.Enabled || blank(c.APIAddr) || (blank(c.Mode) && blank(settings_.readUCI(ctx, "region", ""))))
    return {true, ""};

  ControllerClient kernel = controller("http://" + c.APIAddr, c.APISecret);
  if (!kernel.waitAPIReady(ctx, 20)) return {false, "api_not_ready"};

  const std::string mode = platform::TrimSpace(c.Mode);
  if (!mode.empty())
    if (auto applied = kernel.ensureModeApplied(ctx, c.ConfigPath, mode); !applied) return Failed(applied.err());
  if (mode == "global")
    if (auto global = kernel.ensureGlobalGroupTarget(ctx, "Proxies", 10); !global) return Failed(global.err());

  // After the waits for the kernel: the region as stored now.
  settings_.refresh();
  const std::string region = platform::TrimSpace(settings_.readUCI(ctx, "region", ""));
  if (!region.empty()) {
    auto applied = kernel.applyRegionWithConvergence(ctx, region, 10, mode);
    if (!applied) return Failed(applied.err());
    if (!settings_.writeUCI(ctx, {"region", applied->Applied, "proxies_now", applied->Now, "proxies_cache",
                                  applied->CacheJSON, "proxies_cache_ts", unixNowText(clock_)}) ||
        !settings_.commitUCI(ctx))
      return {false, "uci_write_failed"};
  }

  if (c.AccountMigrationPending && !completeAccountMigrationRuntimeSync(ctx)) return {false, "uci_write_failed"};
  return {true, ""};
}

platform::Status APIService::completeAccountMigrationRuntimeSync(const Context& ctx) {
  auto roll_back = [&](platform::Error e) {
    (void)FWOff(ctx);
    (void)DNSOff(ctx);
    (void)NetTuneOff(ctx);
    return e;
  };
  if (!NetTuneOn(ctx).ok) return roll_back(platform::fail("net_tune_apply_failed"));
  if (!DNSOn(ctx).ok) return roll_back(platform::fail("dns_apply_failed"));
  if (!FWOn(ctx).ok) return roll_back(platform::fail("fw_apply_failed"));
  if (auto cleared = clearAccountMigrationPending(ctx); !cleared) return roll_back(cleared.err());
  return {};
}

platform::Status APIService::clearAccountMigrationPending(const Context& ctx) {
  return settings_.clearAccountMigrationPending(ctx);
}

void APIService::disableGLNetAccelIfNeeded(const Context& ctx) {
  if (readPlainCommand(ctx, Platform, "uci", {"-q", "get", "mtkhnat.global.enable"}) != "1") return;
  (void)Platform.CombinedOutput(ctx, "uci", {"-q", "set", "mtkhnat.global.enable=0"});
  (void)Platform.CombinedOutput(ctx, "uci", {"-q", "commit", "mtkhnat"});
  (void)Platform.CombinedOutput(
      ctx, "sh",
      {"-c",
       "[ -x /etc/init.d/mtk-hwnat-post ] && (/etc/init.d/mtk-hwnat-post restart >/dev/null 2>&1 || "
       "/etc/init.d/mtk-hwnat-post start >/dev/null 2>&1)"});
}

LifecycleResult APIService::Cron(const Context& ctx, bool remove) {
  Operation op(*this);
  lifecycleConfig c = loadLifecycleConfig(ctx);
  auto current = readCrontab(kCrontabPath);
  if (!current) return {false, "cron_read_failed"};
  if (!replaceCrontab(kCrontabPath, cronContent(*current, !remove && c.AutoUpdate), *current))
    return {false, "cron_write_failed"};
  (void)Platform.CombinedOutput(ctx, "/etc/init.d/cron", {"restart"});
  return {true, ""};
}

}  // namespace vexa::router::service
