// The UCI section the service keeps its settings in, and the lists of account
// state options that login and plan selection snapshot and restore.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::router::service {

inline constexpr std::string_view kUCIPackage = "mihomo";
inline constexpr std::string_view kUCISection = "mihomo.main";

// A flat list of (option, value) pairs: option, value, option, value, ...
using Pairs = std::vector<std::string>;

inline constexpr std::array<std::string_view, 15> kPlanStateKeys = {
    "plan_id",       "plan_name",   "plan_cycle",    "plan_next_due",    "plan_reset",
    "plan_port",     "traffic_total", "traffic_download", "traffic_upload", "sub_url",
    "region",        "proxies_now", "proxies_cache", "proxies_cache_ts", "last_update"};

inline constexpr std::array<std::string_view, 19> kLoginStateKeys = {
    "email",         "token",         "userid",           "account_migration_pending",
    "plan_id",       "plan_name",     "plan_cycle",       "plan_next_due",
    "plan_reset",    "plan_port",     "traffic_total",    "traffic_download",
    "traffic_upload", "sub_url",      "region",           "proxies_now",
    "proxies_cache", "proxies_cache_ts", "last_update"};

// ClearPlanFields empties every plan option but last_update.
inline constexpr size_t kClearedPlanFieldCount = 14;

// Defaults of the options the service reads.
inline constexpr const char* kDefaultBinaryPath = "/usr/share/mihomo/mihomo";
inline constexpr const char* kDefaultConfigPath = "/etc/mihomo/config.yaml";
inline constexpr const char* kDefaultDataDir = "/etc/mihomo";
inline constexpr const char* kDefaultAPIAddr = "127.0.0.1:9090";
inline constexpr const char* kDefaultMode = "rule";
inline constexpr const char* kDefaultTProxyMark = "0x80";
inline constexpr const char* kDefaultTProxyMask = "0xFF";
inline constexpr const char* kDefaultTProxyTable = "80";
inline constexpr const char* kDefaultTProxyPref = "1024";
inline constexpr const char* kDefaultTunMark = "0x1";
inline constexpr const char* kDefaultTunMask = "0x1";
inline constexpr const char* kDefaultTunTable = "100";
inline constexpr const char* kDefaultTunPref = "100";

}  // namespace vexa::router::service
