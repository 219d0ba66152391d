#include "router/internal/service/applied_record.h"

#include <map>
#include <utility>
#include <vector>

#include "router/internal/config/build_values.h"
#include "router/internal/platform/files.h"
#include "router/internal/platform/text.h"
#include "router/internal/service/normalize.h"
#include "router/internal/service/settings_keys.h"
#include "router/internal/service/state_file.h"

namespace vexa::router::service {

namespace {

std::vector<std::pair<const char*, std::string>> Recorded(const lifecycleConfig& cfg) {
  return {
      {"state_dir", cfg.StateDir},     {"tproxy_mark", cfg.TProxyMark}, {"tproxy_mask", cfg.TProxyMask},
      {"tproxy_table", cfg.TProxyTable}, {"tproxy_pref", cfg.TProxyPref}, {"tun_device", cfg.TunDevice},
      {"tun_mark", cfg.TunMark},       {"tun_mask", cfg.TunMask},       {"tun_table", cfg.TunTable},
      {"tun_pref", cfg.TunPref},
  };
}

// A state folder as the settings give one: an absolute, clean path on one line.
bool IsStateDir(const std::string& dir) {
  return dir.starts_with("/") && platform::IsSingleLineText(dir) && platform::CleanPath(dir) == dir;
}

}  // namespace

platform::Status recordApplied(const lifecycleConfig& cfg, const std::string& path) {
  std::string text;
  for (const auto& [name, value] : Recorded(cfg)) {
    // A value that cannot stand on one line is not recorded: the default stands in for it.
    if (platform::IsSingleLineText(value)) text += std::string(name) + "=" + value + "\n";
  }
  if (auto now = readStateFile(path); now && *now == text) return {};
  if (auto made = ensureStateDir(platform::DirOf(path)); !made) return made;
  return writeStateFile(path, text);
}

lifecycleConfig appliedConfig(const std::string& path) {
  std::map<std::string, std::string> recorded;
  if (auto text = readStateFile(path)) {
    for (const std::string& line : platform::Lines(*text)) {
      const size_t eq = line.find('=');
      if (eq != std::string::npos) recorded[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  auto value = [&](const char* name) {
    auto it = recorded.find(name);
    return it == recorded.end() ? std::string() : it->second;
  };
  lifecycleConfig c;
  c.Enabled = false;
  c.DataDir = kDefaultDataDir;
  c.StateDir = IsStateDir(value("state_dir")) ? value("state_dir") : JoinPath(c.DataDir, "state");
  c.ProxyBackend = c.EffectiveBackend = std::string(config::kDefaultBackend);
  c.TProxyMark = normalizeMarkValue(value("tproxy_mark"), kDefaultTProxyMark);
  c.TProxyMask = normalizeMarkValue(value("tproxy_mask"), kDefaultTProxyMask);
  c.TProxyTable = normalizeUintValue(value("tproxy_table"), kDefaultTProxyTable);
  c.TProxyPref = normalizeUintValue(value("tproxy_pref"), kDefaultTProxyPref);
  c.TunDevice = normalizeTunDeviceValue(value("tun_device"));
  c.TunMark = normalizeMarkValue(value("tun_mark"), kDefaultTunMark);
  c.TunMask = normalizeMarkValue(value("tun_mask"), kDefaultTunMask);
  c.TunTable = normalizeUintValue(value("tun_table"), kDefaultTunTable);
  c.TunPref = normalizeUintValue(value("tun_pref"), kDefaultTunPref);
  return c;
}

}  // namespace vexa::router::service
