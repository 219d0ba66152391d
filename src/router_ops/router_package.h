// What the desktop library knows of the router package (luci-app-mihomo) and
// of the router program's settings: its scripts, its UCI section mihomo.main and
// the option names in it, and the router files that upgrades must keep.
#pragma once

#include <string>
#include <string_view>

namespace vexa::desktop::router {

// The package's service and scripts.
inline constexpr std::string_view kServiceName = "mihomo";
inline constexpr std::string_view kInitScript = "/etc/init.d/mihomo";
inline constexpr std::string_view kCtlScript = "/usr/lib/mihomo/ctl";
inline constexpr std::string_view kFirewallIncludeScript = "/etc/mihomo/scripts/firewall_include.sh";
inline constexpr std::string_view kStatusPath = "/cgi-bin/mihomo-api/status";
inline constexpr std::string_view kWebPath = "/vexa";

// The router program.
inline constexpr std::string_view kVexaCore = "/usr/bin/vexa-core";
inline constexpr std::string_view kVexaCoreProcess = "vexa-core";
inline constexpr std::string_view kKernelProcess = "mihomo";

// vexa-core's lifecycle actions that bring a router into the safe state after a
// failed protected upgrade, in the order they run
// ("/usr/bin/vexa-core lifecycle fw-off", ...).
inline constexpr std::string_view kSafeStateLifecycleActions[] = {"fw-off", "dns-off", "net-tune-off", "ensure"};

// The vendor eMMC tool of the NanoPi R6S.
inline constexpr std::string_view kEmmcTool = "/usr/bin/emmctools-cli";

// UCI: file /etc/config/mihomo, named section `main`.
inline constexpr std::string_view kUciConfig = "mihomo";
inline constexpr std::string_view kUciConfigFile = "/etc/config/mihomo";
inline constexpr std::string_view kUciSection = "mihomo.main";

namespace option {
inline constexpr std::string_view kEnabled = "enabled";
inline constexpr std::string_view kDnsApplied = "dns_applied";
inline constexpr std::string_view kFwApplied = "fw_applied";
inline constexpr std::string_view kEmail = "email";
inline constexpr std::string_view kToken = "token";
inline constexpr std::string_view kUserid = "userid";
inline constexpr std::string_view kPlanId = "plan_id";
inline constexpr std::string_view kSubUrl = "sub_url";
inline constexpr std::string_view kApiSecret = "api_secret";
inline constexpr std::string_view kPlanName = "plan_name";
inline constexpr std::string_view kPlanCycle = "plan_cycle";
inline constexpr std::string_view kPlanNextDue = "plan_next_due";
inline constexpr std::string_view kPlanReset = "plan_reset";
inline constexpr std::string_view kPlanPort = "plan_port";
inline constexpr std::string_view kTrafficTotal = "traffic_total";
inline constexpr std::string_view kTrafficDownload = "traffic_download";
inline constexpr std::string_view kTrafficUpload = "traffic_upload";
inline constexpr std::string_view kUnsupportedDevice = "unsupported_device";
inline constexpr std::string_view kConfigPath = "config_path";
inline constexpr std::string_view kMode = "mode";
inline constexpr std::string_view kAutoUpdate = "auto_update";
inline constexpr std::string_view kProxyBackend = "proxy_backend";
inline constexpr std::string_view kRedirectHost = "redirect_host";
inline constexpr std::string_view kRedirectPath = "redirect_path";
}  // namespace option

// "mihomo.main.<option>", the path `uci get` and `uci set` take.
inline std::string uci_option_path(std::string_view option) {
  return std::string(kUciSection) + "." + std::string(option);
}

// Router files of the router program that upgrades copy and restore.
inline constexpr std::string_view kSeedFile = "/etc/mihomo/.local.key";
inline constexpr std::string_view kStateDir = "/etc/mihomo/state";
inline constexpr std::string_view kConfigLastFile = "/etc/mihomo/state/config.last";

}  // namespace vexa::desktop::router
