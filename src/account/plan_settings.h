// Plan settings: the account and plan values the router program needs to run a
// plan without asking the user again (e-mail, account password, user id, plan
// with its subscription URL, and the plan's name, dates, port and traffic
// figures). They are built from the account service and written into the
// router's UCI section mihomo.main in one traced command; the trace is redacted
// because the command names mihomo.main.token.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "src/account/account_api.h"
#include "src/records.h"
#include "src/result.h"
#include "src/ssh/command_trace.h"

namespace vexa::desktop {

// Called once per failed account-service attempt, at the moment of the failure,
// with "Trying API endpoint failed: {base} stage={stage} error={error}".
using ApiFailureLogger = std::function<void(std::string)>;

struct PreseedFromAccountRequest {
  std::string host;
  std::string username;
  std::string password;  // the router login
  std::string email;
  std::string account_password;
  std::uint64_t service_id = 0;
};

// Walks the account bases in order (sessions, all-in-one, subscription) and
// builds the record from the first base that answers all three; a
// subscription URL longer than Redaction::kLongestHeldBack fails its base
// (secret_too_long's text for subUrl, never the URL). A plan the
// account does not hold ends the walk at once: "service_not_found". When every
// base fails: "{last error}; api_attempts={attempt lines joined by " | "}".
Result<DeployPreseed> prepare_preseed_from_account_impl_with_failure_log(const std::string& email,
                                                                         const std::string& account_password,
                                                                         std::uint64_t service_id,
                                                                         const ApiFailureLogger& logger,
                                                                         const AccountService& service);

// The one command that writes the record: the five mandatory options and the
// plan options that are present, as mihomo.main.OPTION=VALUE arguments of
// commit_mihomo, which commits them alone (router_ops/mihomo_commit.h). Texts
// are single-quoted; numbers are written in decimal without an exponent, whole
// floats without a fraction. The record must carry userid and subUrl.
std::string preseed_uci_command(const DeployPreseed& preseed);

// A float as the shortest decimal text that reads back as the same value, never
// in exponent form: 100.0 is "100", 0.5 "0.5", 1e21 "1000000000000000000000".
std::string uci_number_text(double value);

// Whether the deploy must build the record again from the account service
// before it writes it: it lacks the user id or the subscription URL (the
// page's quickstart record), or a text the account service gave shows the
// redaction's mark (a copy that went out through an edge: writing it would
// put the mark into the router's settings).
bool preseed_needs_account(const DeployPreseed& preseed);

// Whether the record's texts can go into UCI as they are: a control character
// other than the tab (a line break, an escape) would break the one-line forms
// in which uci and the router program read options back, and an account
// password or subscription URL longer than Redaction::kLongestHeldBack no
// router could use. Nothing when they can; else "preseed_value_invalid:{key}"
// or secret_too_long's text, naming the first key that cannot (never the
// value: it may be the account password). `login_only`: only email and
// accountPassword, the values of a record that is built again from the account
// service before it is written.
std::optional<std::string> preseed_value_error(const DeployPreseed& preseed, bool login_only = false);

// Logs in to the router and writes the record. "prepared_preseed_missing_userid",
// "prepared_preseed_missing_sub_url", preseed_value_error's text (nothing sent),
// "uci_preseed_failed: status={} stderr={}"; success is ok true, "uci_preseeded".
Result<StepResult> preseed_uci_from_prepared_impl(const std::string& host, const std::string& username,
                                                  const std::string& password, const DeployPreseed& preseed,
                                                  CommandTraces& traces);

// Both steps: build from the account service, then write.
Result<StepResult> preseed_uci_from_account_impl_with_failure_log(const PreseedFromAccountRequest& request,
                                                                  const ApiFailureLogger& logger,
                                                                  const AccountService& service,
                                                                  CommandTraces& traces);

}  // namespace vexa::desktop
