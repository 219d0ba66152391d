// NetTune: larger socket buffers, UDP buffer minimums and input queue while
// the proxy service is on, and the earlier values back when it goes off.
// The state folder holds the values from before the first apply
// (net_tune.sysctl.backup, "key=value" lines in key order) and a marker
// (net_tune.applied, "1\n") while the tuning is in force.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "router/internal/platform/context.h"
#include "router/internal/platform/result.h"
#include "router/internal/platform/runner.h"

namespace vexa::router::service {

struct NetTuneSetting {
  std::string_view key;
  std::string_view value;
};

inline constexpr std::array<NetTuneSetting, 8> netTuneSettings = {{
    {"net.core.rmem_default", "8388608"},
    {"net.core.rmem_max", "33554432"},
    {"net.core.wmem_default", "4194304"},
    {"net.core.wmem_max", "33554432"},
    {"net.ipv4.udp_rmem_min", "524288"},
    {"net.ipv4.udp_wmem_min", "524288"},
    {"net.core.netdev_max_backlog", "16384"},
    {"net.ipv4.udp_mem", "32768 65536 131072"},
}};

inline constexpr const char* kNetTuneBackupName = "net_tune.sysctl.backup";
inline constexpr const char* kNetTuneMarkerName = "net_tune.applied";

class NetTune {
 public:
  explicit NetTune(platform::Runner& runner) : runner_(runner) {}

  // Backs up the current values when not tuned yet, sets the tuned values,
  // writes the marker. Fails only when the folder or a file cannot be written.
  platform::Status applyNetTune(const platform::Context& ctx, const std::string& state_dir);
  // Sets the backed-up values again and removes both files.
  void restoreNetTune(const platform::Context& ctx, const std::string& state_dir);

 private:
  platform::Runner& runner_;
};

}  // namespace vexa::router::service
