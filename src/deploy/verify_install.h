// Whether a deploy left the router running the service with a usable profile:
// the package is installed, the service reports itself running, and, when a
// subscription is configured, the package's update command succeeds as a
// detached, polled router job.
#pragma once

#include <optional>
#include <string_view>

#include "src/local/application_handle.h"
#include "src/local/env.h"
#include "src/records.h"
#include "src/result.h"
#include "src/ssh/command_trace.h"
#include "src/ssh/ssh_session.h"

namespace vexa::desktop {

// The verdict of one update poll's output: the first line starting with "rc="
// decides. "rc=0" is success, another code or garbage a failure. A bare "rc="
// (the rc file caught before the job wrote its code) and output without such a
// line are still pending.
enum class UpdatePoll { pending, succeeded, failed };
UpdatePoll judge_update_poll(std::string_view output);

// Exits 0 when a subscription URL is configured.
inline constexpr std::string_view kSubscriptionSetCommand =
    "value=$(uci -q get mihomo.main.sub_url 2>/dev/null || true); [ -n \"$value\" ]";

// Launches "/usr/lib/mihomo/ctl update --force" as the job ctl-update on
// `session` and polls it up to 45 times, 2 s apart, each poll over a fresh
// login. Connection and transport failures only use up polls. True when it
// reported rc=0.
bool ctl_update_with_reconnect_poll(const RouterCredentials& login, const SshSession& session, Env& env,
                                    CommandTraces& traces);

// Failure words in order: "package_not_installed", "service_inactive",
// "ctl_update_failed"; the note "sub_url_missing" when no subscription URL is
// configured (no update job then). Errors: those of the login and the checks.
Result<VerifyResponse> verify_install_impl(const RouterCredentials& login, Env& env, CommandTraces& traces);

// verify_install_impl, and once more 3 s after an error (not after a verdict),
// telling the page through the handle when there is one. Both failing:
// "first_error:{}; retry_error:{}".
Result<VerifyResponse> verify_install_with_retry(const RouterCredentials& login, ApplicationHandle* app,
                                                 Env& env, CommandTraces& traces);

inline constexpr std::chrono::seconds kVerifyRetryPause{3};

}  // namespace vexa::desktop
