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

platform::Result<LifecycleConfig> LoadLifecycleConfig(const platform::Context& ctx, SettingsStore& settings,
                                                      config::TProxyProbe& tproxy) {
  settings.MigrateSensitiveUCI(ctx);
  SettingsReads stored(settings, ctx);
  auto read = [&](const char* option, const char* def) { return platform::TrimSpace(stored(option, def)); };

  LifecycleConfig c;
  c.enabled = read("enabled", "0") == "1";
  c.binary_path = read("binary_path", kDefaultBinaryPath);
  c.config_path = read("config_path", kDefaultConfigPath);
  c.data_dir = read("data_dir", kDefaultDataDir);
  c.api_addr = read("api_addr", kDefaultAPIAddr);
  c.api_secret = read("api_secret", "");
  c.sub_url = NormalizeSubURL(read("sub_url", ""));
  c.email = read("email", "");
  c.token = read("token", "");
  c.user_id = read("userid", "");
  c.plan_id = read("plan_id", "");
  c.mode = NormalizeModeValue(read("mode", kDefaultMode));
  // The mode becomes a line of the kernel profile: one stored by other means
  // with a line break or another control character would add lines of its own.
  if (!platform::IsSingleLineText(c.mode)) c.mode = kDefaultMode;
  c.proxy_backend = NormalizeBackendValue(read("proxy_backend", config::kDefaultBackend));
  c.tproxy_port = NormalizePortValue(read("tproxy_port", "7892"), "7892");
  c.tproxy_mark = NormalizeMarkValue(read("tproxy_mark", kDefaultTProxyMark), kDefaultTProxyMark);
  c.tproxy_mask = NormalizeMarkValue(read("tproxy_mask", kDefaultTProxyMask), kDefaultTProxyMask);
  c.tproxy_table = NormalizeUintValue(read("tproxy_table", kDefaultTProxyTable), kDefaultTProxyTable);
  c.tproxy_pref = NormalizeUintValue(read("tproxy_pref", kDefaultTProxyPref), kDefaultTProxyPref);
  c.tun_device = NormalizeTunDeviceValue(read("tun_device", "tun0"));
  c.tun_mark = NormalizeMarkValue(read("tun_mark", kDefaultTunMark), kDefaultTunMark);
  c.tun_mask = NormalizeMarkValue(read("tun_mask", kDefaultTunMask), kDefaultTunMask);
  c.tun_table = NormalizeUintValue(read("tun_table", kDefaultTunTable), kDefaultTunTable);
  c.tun_pref = NormalizeUintValue(read("tun_pref", kDefaultTunPref), kDefaultTunPref);
  c.dns_applied = read("dns_applied", "0") == "1";
  c.fw_applied = read("fw_applied", "0") == "1";
  c.auto_update = read("auto_update", "1") != "0";
  c.account_migration_pending = read("account_migration_pending", "0") == "1";

  if (auto ok = stored.status(); !ok) return ok.err();

  c.effective_backend = ResolveBackendState(ctx, tproxy, c.proxy_backend).second;
  // A probe that could not run for a caller gone away says nothing of the router.
  if (auto ended = ctx.Err()) return platform::Fail(kSettingsReadFailed, ended->text);

  c.state_dir = JoinPath(c.data_dir, "state");
  c.last_update_file = JoinPath(c.state_dir, "last_update");
  c.fail_flag = JoinPath(c.state_dir, "update_failed");
  c.fail_time_file = JoinPath(c.state_dir, "last_fail");
  c.backup_file = JoinPath(c.state_dir, "config.last");
  c.profile_last_file = JoinPath(c.state_dir, "profile_last_update");
  c.profile_fail_flag = JoinPath(c.state_dir, "profile_failed");
  c.profile_fail_time = JoinPath(c.state_dir, "profile_last_fail");
  return c;
}

std::pair<config::Backend, config::Backend> ResolveBackendState(const platform::Context& ctx,
                                                                platform::Runner& runner,
                                                                const std::string& requested) {
  config::TProxyProbe fresh(runner);
  return ResolveBackendState(ctx, fresh, requested);
}

std::pair<config::Backend, config::Backend> ResolveBackendState(const platform::Context& ctx,
                                                                config::TProxyProbe& tproxy,
                                                                const std::string& requested_text) {
  config::Backend requested = config::NormalizeBackend(requested_text);
  // Probed whatever was requested: the probe is part of every load.
  const bool tproxy_supported = tproxy.Supported(ctx);
  config::Backend effective = requested;
  if (requested == config::kBackendTProxy && !tproxy_supported) effective = std::string(config::kBackendTun);
  return {requested, effective};
}

std::string ReadPlainCommand(const platform::Context& ctx, platform::Runner& runner,
                             const std::string& program, const std::vector<std::string>& args) {
  return platform::TrimSpace(runner.CombinedOutput(ctx, program, args).output);
}

}  // namespace vexa::router::service
