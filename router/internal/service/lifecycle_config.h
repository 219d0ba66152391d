// lifecycleConfig: the snapshot of the service's settings that every lifecycle
// operation takes afresh from UCI (loadLifecycleConfig): defaults filled in,
// numbers and names normalised, the backend this router can really run, and
// the paths of the state files. It is a plain value: a callee that changes
// its copy changes nothing for its caller or a later load.
//
// Also here: readPlainCommand, the way the service reads the text output of a
// router command whose failure only means there is nothing to read.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "router/internal/config/backend.h"
#include "router/internal/platform/context.h"
#include "router/internal/platform/result.h"
#include "router/internal/platform/runner.h"

namespace vexa::router::service {

class SettingsStore;

struct lifecycleConfig {
  bool Enabled = false;
  std::string BinaryPath;
  std::string ConfigPath;
  std::string DataDir;
  std::string APIAddr;
  std::string APISecret;
  std::string SubURL;
  std::string Email;
  std::string Token;
  std::string UserID;
  std::string PlanID;
  std::string Mode;
  config::Backend ProxyBackend;
  config::Backend EffectiveBackend;
  std::string TProxyPort;
  std::string TProxyMark;
  std::string TProxyMask;
  std::string TProxyTable;
  std::string TProxyPref;
  std::string TunDevice;
  std::string TunMark;
  std::string TunMask;
  std::string TunTable;
  std::string TunPref;
  bool DNSApplied = false;
  bool FWApplied = false;
  bool AutoUpdate = true;
  bool AccountMigrationPending = false;
  std::string StateDir;
  std::string LastUpdateFile;
  std::string FailFlag;
  std::string FailTimeFile;
  std::string BackupFile;
  std::string ProfileLastFile;
  std::string ProfileFailFlag;
  std::string ProfileFailTime;
};

// The parts joined with one "/" and the result cleaned as a path ("." and
// ".." resolved lexically, repeated and trailing slashes dropped).
std::string JoinPath(std::string_view dir, std::string_view name);

// A fresh snapshot: seals plain sensitive options first, reads every option
// (within an operation, from its view of the settings), asks the probe for the
// backend. An option that is absent, empty or does not decrypt takes its
// default, a value that does not normalise too; a read that fails (and a
// probe cut short by the caller going away) is "settings_read_failed".
platform::Result<lifecycleConfig> loadLifecycleConfig(const platform::Context& ctx, SettingsStore& settings,
                                                      config::TProxyProbe& tproxy);

// (requested, effective): "tproxy" becomes "tun" where the router cannot do
// TPROXY. The first form probes anew.
std::pair<config::Backend, config::Backend> resolveBackendState(const platform::Context& ctx,
                                                                platform::Runner& runner,
                                                                const std::string& requested);
std::pair<config::Backend, config::Backend> resolveBackendState(const platform::Context& ctx,
                                                                config::TProxyProbe& tproxy,
                                                                const std::string& requested);

// Combined output, trimmed; a program that fails or cannot start gives what it printed, or "".
std::string readPlainCommand(const platform::Context& ctx, platform::Runner& runner,
                             const std::string& program, const std::vector<std::string>& args);

}  // namespace vexa::router::service
