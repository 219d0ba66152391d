// ProfileStore: the stored kernel profile, an encrypted file at config_path
// keyed by that path and the account token, with its last good copy in the
// state folder. Reads take the token from the settings store at each use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "router/internal/platform/context.h"
#include "router/internal/platform/result.h"
#include "router/internal/service/lifecycle_config.h"
#include "router/internal/service/settings_store.h"

namespace vexa::router::service {

// The patched profile stored at cfg.config_path, sealed as it is made (never
// held whole beside `profile`): "config_profile_invalid" when it would not be
// usable, or the write's error.
platform::Status WritePatchedProfile(std::string_view profile, const LifecycleConfig& cfg);

class ProfileStore {
 public:
  explicit ProfileStore(SettingsStore& settings) : settings_(settings) {}

  // Re-patches the stored profile (or else its last good copy) for the
  // settings: the last good copy's read error, "config_profile_invalid" when
  // neither is usable, or "config_write_failed" (the write's error as the detail).
  platform::Status PatchConfig(const Context& ctx, const LifecycleConfig& cfg);
  // Copies the profile's controller address and secret into UCI, in one
  // change; an unreadable profile or a missing key leaves them as they are.
  // The write's or the commit's error (a secret too long to store is
  // "uci_value_too_large").
  platform::Status UpdateAPIFromConfig(const Context& ctx, const LifecycleConfig& cfg);
  // The value of the first line of the profile at `path` whose trimmed text
  // begins with `key:`, at any depth, trimmed and with every leading and
  // trailing quote removed; "" when there is none or the profile cannot be read.
  std::string ParseConfigValue(const Context& ctx, const std::string& path, const std::string& key);
  // ParseConfigValue of each key, in one read of the profile that holds no
  // more of it than the lines of those keys.
  std::vector<std::string> ParseConfigValues(const Context& ctx, const std::string& path,
                                             const std::vector<std::string>& keys);
  // Writes `mode: MODE` into the profile at `path`: "settings_read_failed"
  // (the token), "config_missing", "config_profile_invalid" or
  // "config_write_failed" (the write's error as the detail) on failure.
  platform::Status SetConfigMode(const Context& ctx, const std::string& path, const std::string& mode);
  // The profile at `path` opened, or the error of the token's read ("settings_read_failed") or the file's.
  platform::Result<std::string> ReadFileRaw(const Context& ctx, const std::string& path);
  // `text` sealed into `path`, never under a token that could not be read: that read's error, or the write's.
  platform::Status WriteFileRaw(const Context& ctx, const std::string& path, const std::string& text);

 private:
  SettingsStore& settings_;
};

}  // namespace vexa::router::service
