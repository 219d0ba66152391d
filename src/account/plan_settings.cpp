#include "src/account/plan_settings.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "src/router_ops/mihomo_commit.h"
#include "src/ssh/remote_command.h"
#include "src/router_ops/router_package.h"
#include "src/text/redaction.h"
#include "src/text/shell_quote.h"
#include "src/ssh/ssh_session.h"
#include "src/text/text_words.h"

namespace vexa::desktop {
namespace {

struct Attempts {
  std::string last_error = "api_unreachable";
  std::vector<std::string> lines;
  const ApiFailureLogger& logger;

  void record(const std::string& base, std::string_view stage, const std::string& error) {
    last_error = error;
    std::string line = "Trying API endpoint failed: " + base + " stage=" + std::string(stage) + " error=" + error;
    lines.push_back(line);
    if (logger) logger(std::move(line));
  }
};

DeployPreseed preseed_from(const std::string& email, const std::string& account_password, std::uint64_t service_id,
                           std::uint64_t userid, std::string sub_url, const ApiService& s) {
  DeployPreseed p;
  p.email = email;
  p.account_password = account_password;
  p.service_id = service_id;
  p.userid = userid;
  p.sub_url = std::move(sub_url);
  p.plan_name = s.name;
  p.plan_cycle = s.billingcycle;
  p.plan_next_due = s.nextduedate;
  p.plan_reset = s.trafficresetdate;
  if (s.details) {
    p.plan_port = s.details->port;
    if (s.details->bandwidth) {
      p.traffic_total = s.details->bandwidth->total;
      p.traffic_download = s.details->bandwidth->download;
      p.traffic_upload = s.details->bandwidth->upload;
    }
  }
  return p;
}

std::string set_part(std::string_view option, std::string_view quoted_value) {
  return router::uci_option_path(option) + "=" + std::string(quoted_value);
}

std::string number_part(std::string_view option, const std::string& number) {
  return set_part(option, "'" + number + "'");
}

}  // namespace

std::string uci_number_text(double value) {
  // Fixed notation with no precision is the shortest text that reads back.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

Result<DeployPreseed> prepare_preseed_from_account_impl_with_failure_log(const std::string& email,
                                                                        const std::string& account_password,
                                                                        std::uint64_t service_id,
                                                                        const ApiFailureLogger& logger,
                                                                        const AccountService& service) {
  auto client = api_client(service);
  if (!client) return fail(client.error());
  Attempts attempts{.logger = logger};
  for (const std::string& base : client->bases()) {
    auto userid = api_post_sessions(*client, base, email, account_password);
    if (!userid) {
      attempts.record(base, "sessions", userid.error());
      continue;
    }
    auto all = api_get_all_in_one(*client, base, email, account_password, *userid);
    if (!all) {
      attempts.record(base, "all-in-one", all.error());
      continue;
    }
    const ApiService* chosen = nullptr;
    for (const ApiService& s : all->services) {
      if (s.serviceid == service_id) {
        chosen = &s;
        break;
      }
    }
    if (!chosen) return fail("service_not_found");
    auto url = api_get_subscription_url(*client, base, email, account_password, service_id);
    if (!url) {
      attempts.record(base, "subscription", url.error());
      continue;
    }
    // Refused before any reply or command carries it, as the page's own are.
    if (too_long_to_hold_back(*url)) {
      attempts.record(base, "subscription", secret_too_long("subUrl"));
      continue;
    }
    return preseed_from(email, account_password, service_id, *userid, std::move(*url), *chosen);
  }
  return fail(attempts.last_error + "; api_attempts=" + join_texts(attempts.lines, " | "));
}

std::string preseed_uci_command(const DeployPreseed& p) {
  namespace o = router::option;
  std::vector<std::string> parts = {
      set_part(o::kEmail, shell_escape_single(p.email)),
      set_part(o::kToken, shell_escape_single(p.account_password)),
      number_part(o::kUserid, std::to_string(p.userid.value_or(0))),
      number_part(o::kPlanId, std::to_string(p.service_id)),
      set_part(o::kSubUrl, shell_escape_single(p.sub_url.value_or(""))),
  };
  auto text = [&](std::string_view option, const std::optional<std::string>& value) {
    if (value) parts.push_back(set_part(option, shell_escape_single(*value)));
  };
  text(o::kPlanName, p.plan_name);
  text(o::kPlanCycle, p.plan_cycle);
  text(o::kPlanNextDue, p.plan_next_due);
  text(o::kPlanReset, p.plan_reset);
  if (p.plan_port) parts.push_back(number_part(o::kPlanPort, std::to_string(*p.plan_port)));
  auto traffic = [&](std::string_view option, const std::optional<double>& value) {
    if (value) parts.push_back(number_part(option, uci_number_text(*value)));
  };
  traffic(o::kTrafficTotal, p.traffic_total);
  traffic(o::kTrafficDownload, p.traffic_download);
  traffic(o::kTrafficUpload, p.traffic_upload);
  // Committed alone: a user's unsaved change of mihomo is neither published
  // nor, where the commit fails, joined by lines of these left staged.
  return mihomo_commit_function() + "commit_mihomo " + join_texts(parts, " ");
}

bool preseed_needs_account(const DeployPreseed& p) {
  if (!p.userid || !p.sub_url) return true;
  for (const std::optional<std::string>* text :
       {&p.sub_url, &p.plan_name, &p.plan_cycle, &p.plan_next_due, &p.plan_reset})
    if (*text && (*text)->find(kRedacted) != std::string::npos) return true;
  return false;
}

std::optional<std::string> preseed_value_error(const DeployPreseed& p, bool login_only) {
  auto unusable = [](const std::optional<std::string>& value) {
    return value && std::any_of(value->begin(), value->end(), [](char c) {
             auto byte = static_cast<unsigned char>(c);
             return (byte < 0x20 && byte != '\t') || byte == 0x7F;
           });
  };
  const std::pair<const char*, std::optional<std::string>> texts[] = {
      {"email", p.email},          {"accountPassword", p.account_password}, {"subUrl", p.sub_url},
      {"planName", p.plan_name},   {"planCycle", p.plan_cycle},             {"planNextDue", p.plan_next_due},
      {"planReset", p.plan_reset},
  };
  for (const auto& [key, value] : texts) {
    if (login_only && std::string_view(key) != "email" && std::string_view(key) != "accountPassword") break;
    if (unusable(value)) return "preseed_value_invalid:" + std::string(key);
    const bool secret = std::string_view(key) == "accountPassword" || std::string_view(key) == "subUrl";
    if (secret && value && too_long_to_hold_back(*value)) return secret_too_long(key);
  }
  return std::nullopt;
}

Result<StepResult> preseed_uci_from_prepared_impl(const std::string& host, const std::string& username,
                                                  const std::string& password, const DeployPreseed& preseed,
                                                  CommandTraces& traces) {
  auto session = connect_session(host, username, password, traces);
  if (!session) return fail(session.error());
  if (!preseed.userid) return fail("prepared_preseed_missing_userid");
  if (!preseed.sub_url) return fail("prepared_preseed_missing_sub_url");
  if (auto error = preseed_value_error(preseed)) return fail(*error);
  // The subscription URL may come from the account service rather than the
  // caller, who then cannot hold it back: held here while the router has it.
  HoldBack held_back(traces, {preseed.account_password, *preseed.sub_url});
  auto output = run_command_impl(*session, preseed_uci_command(preseed), true);
  if (!output) return fail(output.error());
  if (output->status != 0)
    return fail(current_redaction(traces).apply("uci_preseed_failed: " + status_and_stderr(*output, false)));
  return StepResult::success("uci_preseeded");
}

Result<StepResult> preseed_uci_from_account_impl_with_failure_log(const PreseedFromAccountRequest& request,
                                                                  const ApiFailureLogger& logger,
                                                                  const AccountService& service,
                                                                  CommandTraces& traces) {
  auto preseed = prepare_preseed_from_account_impl_with_failure_log(request.email, request.account_password,
                                                                    request.service_id, logger, service);
  if (!preseed) return fail(preseed.error());
  return preseed_uci_from_prepared_impl(request.host, request.username, request.password, *preseed, traces);
}

}  // namespace vexa::desktop
