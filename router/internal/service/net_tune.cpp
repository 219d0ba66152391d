#include "router/internal/service/net_tune.h"

#include <unistd.h>


#include "router/internal/platform/text.h"
#include "router/internal/service/lifecycle_config.h"
#include "router/internal/service/state_file.h"

namespace vexa::router::service {

platform::Status NetTune::applyNetTune(const platform::Context& ctx, const std::string& state_dir) {
  if (auto made = ensureStateDir(state_dir); !made) return made;
  const std::string marker = JoinPath(state_dir, kNetTuneMarkerName);
  if (!stateFileExists(marker)) {
    std::string backup;
    for (const auto& s : netTuneSettings) {
      // Standard output only, and only from a read that succeeded: a warning
      // on standard error, or an error text, is no value to restore later.
      auto read = runner_.Output(ctx, "sysctl", {"-n", std::string(s.key)});
      if (!read.ok() || read.output.empty() || read.output.find('\n') != std::string::npos) continue;
      backup += std::string(s.key) + "=" + read.output + "\n";
    }
    if (!backup.empty()) {
      if (auto w = writeStateFile(JoinPath(state_dir, kNetTuneBackupName), backup); !w) return w;
    }
  }
  for (const auto& s : netTuneSettings)
    (void)runner_.CombinedOutput(ctx, "sysctl", {"-w", std::string(s.key) + "=" + std::string(s.value)});
  return writeStateFile(marker, "1\n");
}

void NetTune::restoreNetTune(const platform::Context& ctx, const std::string& state_dir) {
  const std::string marker = JoinPath(state_dir, kNetTuneMarkerName);
  const std::string backup_path = JoinPath(state_dir, kNetTuneBackupName);
  if (!stateFileExists(marker) && !stateFileExists(backup_path)) return;
  if (auto backup = readStateFile(backup_path)) {
    for (const std::string& line : platform::Lines(*backup)) {
      if (platform::TrimSpace(line).empty() || line.find('=') == std::string::npos) continue;
      (void)runner_.CombinedOutput(ctx, "sysctl", {"-w", line});
    }
  }
  ::unlink(marker.c_str());
  ::unlink(backup_path.c_str());
}

}  // namespace vexa::router::service
