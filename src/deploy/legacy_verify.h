// The verification that ends a protected legacy upgrade: once the service runs
// as the snapshot recorded, the profile is brought up to date (when a
// subscription is set) and, when the snapshot held an encrypted profile, the
// router program logs in with it; then a check script runs on the router until
// two runs in a row pass. Only then is the snapshot deleted. A started service
// that changed what was restored has the snapshot put back once more and the
// router brought into the safe state. A change of the critical settings is a
// warning whose values go only into the sensitive-diagnostics list.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/local/env.h"
#include "src/packages/package_records.h"
#include "src/records.h"
#include "src/result.h"
#include "src/ssh/command_trace.h"

namespace vexa::desktop {

using packages::LegacyUpgradeSnapshot;

// A public name that resolves whenever the router's own resolver works.
inline constexpr std::string_view kResolverCheckHost = "openwrt.org";

// Check statuses that mean the started service changed what was restored: the
// local key (25), the last applied configuration (26), the legacy-profile job
// (28), and a critical setting other than the account options (27).
inline constexpr int kCheckLocalKeyChanged = 25;
inline constexpr int kCheckConfigLastMissing = 26;
inline constexpr int kCheckCriticalSettingChanged = 27;
inline constexpr int kCheckProfileJobFailed = 28;

// The check script: exit 0 when every check passes, else the first failing
// check's status; prints "legacy_critical_uci_warning:keys=..." when the
// critical settings differ from the fingerprint.
std::string legacy_check_script(const LegacyUpgradeSnapshot& snapshot,
                                std::string_view resolver_host = kResolverCheckHost);

// Prints expected and current values of every critical option (never traced).
std::string legacy_details_script(std::string_view snapshot_dir);

// What one attempt of the check loop saw.
struct CheckAttempt {
  enum Kind { no_session, no_version, transport_error, ran } kind = ran;
  bool version_ok = false;  // the installed version is the snapshot's target
  int status = 0;           // the check script's exit status
  std::string output;       // its standard output
};

struct CheckLoopResult {
  bool verified = false;
  std::uint8_t passes = 0;  // consecutive passes at the end
  std::int32_t last_status = -1;
  bool version_ok = false;
  std::optional<std::string> changed_keys;  // from the last warning line seen
};

// The changed-keys text of the first warning line of a check's output.
std::optional<std::string> warning_keys(std::string_view output);

// Up to 45 attempts: a pass needs status 0, the version and `update_ok`; two
// passes in a row verify. 5 s after a first pass, 2 s after anything else (no
// pause after the last attempt). An attempt without a session or a version
// leaves the counter as it was; a check that could not run resets it.
CheckLoopResult run_check_loop(const std::function<CheckAttempt(int attempt)>& attempt, bool update_ok, Env& env);

inline constexpr int kCheckAttempts = 45;
inline constexpr std::chrono::seconds kCheckRetryPause{2};
inline constexpr std::chrono::seconds kCheckPassPause{5};

// The whole verification. Errors: those of the service wait, of the
// subscription check's transport and of the snapshot's deletion; every other
// failure is a VerifyResponse with ok false whose message ends in
// "legacy_upgrade_snapshot_retained".
Result<VerifyResponse> verify_and_finalize_legacy_upgrade(const RouterCredentials& login,
                                                          const LegacyUpgradeSnapshot& snapshot, Env& env,
                                                          CommandTraces& traces);

}  // namespace vexa::desktop
