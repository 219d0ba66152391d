// The configuration reply and the TUN device setting of the web interface.
#include "router/internal/config/backend.h"
#include "router/internal/config/build_values.h"
#include "router/internal/platform/text.h"
#include "router/internal/service/diagnostics.h"
#include "router/internal/service/kernel_process.h"
#include "router/internal/service/lifecycle_config.h"

namespace vexa::router::service {

using namespace contract;

ConfigResponse Diagnostics::Config(const Context& ctx) {
  settings_.MigrateSensitiveUCI(ctx);
  ConfigResponse r;
  ConfigPayload& c = r.cfg;
  SettingsReads read(settings_, ctx);
  c.userid = read("userid", "");
  c.plan_id = read("plan_id", "");
  c.mode = read("mode", kDefaultMode);
  c.region = read("region", "");
  c.tun_device = read("tun_device", "tun0");
  c.unsupported_device = read("unsupported_device", "0");
  c.enabled = read("enabled", "0");
  const config::Backend requested = config::NormalizeBackend(read("proxy_backend", config::kDefaultBackend));
  const bool migration_pending = read("account_migration_pending", "0") == "1";
  // Defaults in place of settings that could not be read would show a
  // router switched off and logged out: the reply says it failed instead,
  // with nothing in it.
  if (!read.ok()) return {};

  // From the same read of the settings.
  const CredentialState credentials = settings_.ReadCredentialState(ctx);
  const bool present = credentials.state == "present";
  r.ok = true;
  c.email = present ? credentials.email : "";
  c.logged_in = present;
  c.credential_state = credentials.state;
  c.requires_plan = present && (c.plan_id.empty() || migration_pending);
  c.proxy_backend = requested;
  c.requested_backend = requested;
  c.effective_backend = ResolveBackendState(ctx, tproxy_, requested).second;
  c.subscription_client = config::kSubscriptionClientID;
  c.user_agent = config::kDefaultUserAgent;

  r.stats.service_running = KernelRunning() ? "1" : "0";
  r.stats.core_version = ReadTrimmedFile(ctx, runner_, "/usr/share/mihomo/version.txt", "Unknown");
  return r;
}

SettingsResponse Diagnostics::Settings(const Context& ctx, const std::string& tun_device) {
  // Only the device name is taken; the lifecycle configuration validates its
  // characters when it reads it.
  std::string name = platform::TrimSpace(tun_device);
  if (name.empty()) name = "tun0";
  auto failed = [](const char* message) {
    SettingsResponse r;
    r.message = message;
    return r;
  };
  if (!settings_.WriteUCI(ctx, {"tun_device", name})) return failed("uci_write_failed");
  if (!settings_.CommitUCI(ctx)) return failed("uci_commit_failed");
  if (!steps_.FWOff(ctx).ok) return failed("fw_restore_failed");
  if (!steps_.Patch(ctx).ok) return failed("patch_failed");
  SettingsResponse r;
  r.ok = true;
  r.tun_device = name;
  return r;
}

}  // namespace vexa::router::service
