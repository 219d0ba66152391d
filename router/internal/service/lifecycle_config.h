// lifecycleConfig: the snapshot of the service's settings that every lifecycle
// operation takes afresh from UCI (loadLifecycleConfig in api_service.h):
// defaults filled in, numbers and names normalised, the backend this router
// can really run, and the paths of the state files. It is a plain value: a
// callee that changes its copy changes nothing for its caller or a later load.
#pragma once

#include <string>

#include "router/internal/config/backend.h"

namespace vexa::router::service {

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

}  // namespace vexa::router::service
