// LifecycleConfig: the snapshot of the service's settings that every lifecycle
// operation takes afresh from UCI (LoadLifecycleConfig): defaults filled in,
// numbers and names normalised, the backend this router can really run, and
// the paths of the state files. It is a plain value: a callee that changes
// its copy changes nothing for its caller or a later load.
//
// Also here: ReadPlainCommand, the way the service reads the text output of a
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

struct LifecycleConfig {
  bool enabled = false;
  std::string binary_path;
  std::string config_path;
  std::string data_dir;
  std::string api_addr;
  std::string api_secret;
  std::string sub_url;
  std::string email;
  std::string token;
  std::string user_id;
  std::string plan_id;
  std::string mode;
  config::Backend proxy_backend;
  config::Backend effective_backend;
  std::string tproxy_port;
  std::string tproxy_mark;
  std::string tproxy_mask;
  std::string tproxy_table;
  std::string tproxy_pref;
  std::string tun_device;
  std::string tun_mark;
  std::string tun_mask;
  std::string tun_table;
  std::string tun_pref;
  bool dns_applied = false;
  bool fw_applied = false;
  bool auto_update = true;
  bool account_migration_pending = false;
  std::string state_dir;
  std::string last_update_file;
  std::string fail_flag;
  std::string fail_time_file;
  std::string backup_file;
  std::string profile_last_file;
  std::string profile_fail_flag;
  std::string profile_fail_time;
};

// The parts joined with one "/" and the result cleaned as a path ("." and
// ".." resolved lexically, repeated and trailing slashes dropped).
std::string JoinPath(std::string_view dir, std::string_view name);

// A fresh snapshot: seals plain sensitive options first, reads every option
// (within an operation, from its view of the settings), asks the probe for the
// backend. An option that is absent, empty or does not decrypt takes its
// default, a value that does not normalise too; a read that fails (and a
// probe cut short by the caller going away) is "settings_read_failed".
platform::Result<LifecycleConfig> LoadLifecycleConfig(const platform::Context& ctx, SettingsStore& settings,
                                                      config::TProxyProbe& tproxy);

// (requested, effective): "tproxy" becomes "tun" where the router cannot do
// TPROXY. The first form probes anew.
std::pair<config::Backend, config::Backend> ResolveBackendState(const platform::Context& ctx,
                                                                platform::Runner& runner,
                                                                const std::string& requested);
std::pair<config::Backend, config::Backend> ResolveBackendState(const platform::Context& ctx,
                                                                config::TProxyProbe& tproxy,
                                                                const std::string& requested);

// Combined output, trimmed; a program that fails or cannot start gives what it printed, or "".
std::string ReadPlainCommand(const platform::Context& ctx, platform::Runner& runner,
                             const std::string& program, const std::vector<std::string>& args);

}  // namespace vexa::router::service
