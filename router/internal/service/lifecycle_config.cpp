#include "router/internal/service/lifecycle_config.h"

#include <vector>

#include "router/internal/config/build_values.h"
#include "router/internal/platform/text.h"
#include "router/internal/service/normalize.h"
#include "router/internal/service/settings_store.h"

namespace vexa::router::service {

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return platform::CleanPath(name);
  if (name.empty()) return platform::CleanPath(dir);
  return platform::CleanPath(std::string(dir) + "/" + std::string(name));
}

platform::Result<lifecycleConfig> loadLifecycleConfig(const platform::Context& ctx, SettingsStore& settings,
                                                      config::TProxyProbe& tproxy) {
  settings.migrateSensitiveUCI(ctx);
  SettingsReads stored(settings, ctx);
  auto read = [&](const char* option, const char* def) { return platform::TrimSpace(stored(option, def)); };

  lifecycleConfig c;
  c.Enabled = read("enabled", "0") == "1";
  c.BinaryPath = read("binary_path", kDefaultBinaryPath);
  c.ConfigPath = read("config_path", kDefaultConfigPath);
  c.DataDir = read("data_dir", kDefaultDataDir);
  c.APIAddr = read("api_addr", kDefaultAPIAddr);
  c.APISecret = read("api_secret", "");
  c.SubURL = normalizeSubURL(read("sub_url", ""));
  c.Email = read("email", "");
  c.Token = read("token", "");
  c.UserID = read("userid", "");
  c.PlanID = read("plan_id", "");
  c.Mode = normalizeModeValue(read("mode", kDefaultMode));
  // The mode becomes a line of the kernel profile: one stored by other means
  // with a line break or another control character would add lines of its own.
  if (!platform::IsSingleLineText(c.Mode)) c.Mode = kDefaultMode;
  c.ProxyBackend = normalizeBackendValue(read("proxy_backend", config::kDefaultBackend));
  c.TProxyPort = normalizePortValue(read("tproxy_port", "7892"), "7892");
  c.TProxyMark = normalizeMarkValue(read("tproxy_mark", kDefaultTProxyMark), kDefaultTProxyMark);
  c.TProxyMask = normalizeMarkValue(read("tproxy_mask", kDefaultTProxyMask), kDefaultTProxyMask);
  c.TProxyTable = normalizeUintValue(read("tproxy_table", kDefaultTProxyTable), kDefaultTProxyTable);
  c.TProxyPref = normalizeUintValue(read("tproxy_pref", kDefaultTProxyPref), kDefaultTProxyPref);
  c.TunDevice = normalizeTunDeviceValue(read("tun_device", "tun0"));
  c.TunMark = normalizeMarkValue(read("tun_mark", kDefaultTunMark), kDefaultTunMark);
  c.TunMask = normalizeMarkValue(read("tun_mask", kDefaultTunMask), kDefaultTunMask);
  c.TunTable = normalizeUintValue(read("tun_table", kDefaultTunTable), kDefaultTunTable);
  c.TunPref = normalizeUintValue(read("tun_pref", kDefaultTunPref), kDefaultTunPref);
  c.DNSApplied = read("dns_applied", "0") == "1";
  c.FWApplied = read("fw_applied", "0") == "1";
  c.AutoUpdate = read("auto_update", "1") != "0";
  c.AccountMigrationPending = read("account_migration_pending", "0") == "1";

  if (auto ok = stored.status(); !ok) return ok.err();

  c.EffectiveBackend = resolveBackendState(ctx, tproxy, c.ProxyBackend).second;
  // A probe that could not run for a caller gone away says nothing of the router.
  if (auto ended = ctx.Err()) return platform::Fail(kSettingsReadFailed, ended->text);

  c.StateDir = JoinPath(c.DataDir, "state");
  c.LastUpdateFile = JoinPath(c.StateDir, "last_update");
  c.FailFlag = JoinPath(c.StateDir, "update_failed");
  c.FailTimeFile = JoinPath(c.StateDir, "last_fail");
  c.BackupFile = JoinPath(c.StateDir, "config.last");
  c.ProfileLastFile = JoinPath(c.StateDir, "profile_last_update");
  c.ProfileFailFlag = JoinPath(c.StateDir, "profile_failed");
  c.ProfileFailTime = JoinPath(c.StateDir, "profile_last_fail");
  return c;
}

std::pair<config::Backend, config::Backend> resolveBackendState(const platform::Context& ctx,
                                                                platform::Runner& runner,
                                                                const std::string& requested) {
  config::TProxyProbe fresh(runner);
  return resolveBackendState(ctx, fresh, requested);
}

std::pair<config::Backend, config::Backend> resolveBackendState(const platform::Context& ctx,
                                                                config::TProxyProbe& tproxy,
                                                                const std::string& requested_text) {
  config::Backend requested = config::NormalizeBackend(requested_text);
  // Probed whatever was requested: the probe is part of every load.
  const bool tproxy_supported = tproxy.Supported(ctx);
  config::Backend effective = requested;
  if (requested == config::kBackendTProxy && !tproxy_supported) effective = std::string(config::kBackendTun);
  return {requested, effective};
}

std::string readPlainCommand(const platform::Context& ctx, platform::Runner& runner,
                             const std::string& program, const std::vector<std::string>& args) {
  return platform::TrimSpace(runner.CombinedOutput(ctx, program, args).output);
}

}  // namespace vexa::router::service
