// The desktop library's plain records: requests of the router operations and the
// results that cross the command surface and the developer command line.
// Their JSON forms live with the command surface; their values are produced by
// the operations that return them.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vexa::deploy {

// Request of the single-shot router operations.
struct RouterCredentials {
  std::string host;  // "host" or "host:port"; port 22 when absent
  std::string username;
  std::string password;
};

struct StepResult {
  bool ok = false;
  std::string message;

  static StepResult success(std::string message) { return {true, std::move(message)}; }
};

// One progress step; `name` is a fixed snake_case identifier.
struct DeployStep {
  std::string name;
  bool ok = false;
  std::string message;
};

struct BackupEtcResponse {
  bool ok = false;
  std::string message;
  std::optional<std::string> backup_path;
};

}  // namespace vexa::deploy
