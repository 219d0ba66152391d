// SettingsStore: the UCI section mihomo.main, read and written through the
// `uci` program on every use, with six options sealed at rest. Other
// processes (the desktop program over SSH, the web interface, cron jobs)
// change the section at any time, so nothing is cached here.
//
// One logical change is one or more writeUCI calls followed by one commitUCI.
#pragma once

#include <string>

#include "router/internal/platform/clock.h"
#include "router/internal/platform/context.h"
#include "router/internal/platform/result.h"
#include "router/internal/platform/runner.h"
#include "router/internal/service/settings_keys.h"

namespace vexa::router::service {

using platform::Context;

// The account's stored credentials: "present" (both decrypt), "absent" (the
// section holds neither) or "unavailable" (anything else).
struct CredentialState {
  std::string email;
  std::string token;
  std::string state;
};

class SettingsStore {
 public:
  // `runner` runs uci; not owned.
  explicit SettingsStore(platform::Runner& runner) : runner_(runner) {}

  // Reads never fail: a failed run, an empty value or one that does not
  // decrypt gives `def`.
  std::string readUCI(const Context& ctx, const std::string& option, const std::string& def);
  // The plain token; when it does not decrypt, the stored text itself.
  std::string readUCIToken(const Context& ctx);
  // Sets the options in order (sensitive ones sealed), stopping at the first
  // failure; commits nothing.
  platform::Status writeUCI(const Context& ctx, const Pairs& pairs);
  platform::Status commitUCI(const Context& ctx);
  platform::Status clearPlanFields(const Context& ctx);
  Pairs snapshotLoginState(const Context& ctx);
  platform::Status restoreLoginState(const Context& ctx, const Pairs& pairs);
  Pairs snapshotPlanState(const Context& ctx);
  platform::Status restorePlanState(const Context& ctx, const Pairs& pairs);
  // Seals the sensitive options that another tool stored in plain text.
  void migrateSensitiveUCI(const Context& ctx);
  CredentialState readCredentialState(const Context& ctx);
  // Whether the kernel process runs.
  bool serviceRunning(const Context& ctx);

 private:
  // One run of `uci -q get mihomo.main.OPTION`.
  platform::CommandResult getOption(const Context& ctx, const std::string& option);

  platform::Runner& runner_;
};

// The clock's time as decimal Unix seconds, as the settings keep times.
std::string unixNowText(platform::Clock& clock);

}  // namespace vexa::router::service
