#include "router/internal/service/plan_apply.h"

#include <initializer_list>
#include <string_view>

#include "router/internal/contract/responses.h"
#include "router/internal/platform/text.h"
#include "router/internal/service/settings_store.h"

namespace vexa::router::service {

namespace {

// The code of an update the log shows failed, whatever its code: the reply's
// message when the whole log is the reply, else what follows the command
// line's "lifecycle failed: " (printed after a reply with ok false).
std::optional<std::string> FailedUpdateCode(const std::string& text, const std::optional<contract::OKResponse>& reply) {
  if (reply && !reply->ok) return reply->message.empty() ? std::string("unknown_error") : reply->message;
  constexpr std::string_view kFailedLine = "lifecycle failed: ";
  const size_t at = text.find(kFailedLine);
  if (at == std::string::npos) return std::nullopt;
  const size_t from = at + kFailedLine.size();
  const std::string code = platform::TrimSpace(text.substr(from, text.find('\n', from) - from));
  return code.empty() ? std::string("unknown_error") : code;
}

}  // namespace

std::optional<PlanApplyOutcome> ClassifyPlanApplyOutput(const std::string& text) {
  std::optional<contract::OKResponse> whole;
  if (contract::OKResponse reply; contract::ReadJson(text, reply)) whole = reply;
  if (whole && !whole->message.empty()) {
    const contract::OKResponse& reply = *whole;
    struct Exact {
      const char* message;
      bool needs_ok;
      PlanApplyOutcome outcome;
    };
    static const Exact exact[] = {
        {"sub_url_not_set", false, {"failed", "sub_url_not_set"}},
        {"binary_not_found", false, {"failed", "binary_not_found"}},
        {"subscription_updated", true, {"success", ""}},
        {"subscription_prepared", true, {"prepared", ""}},
        {"reload_failed_after_retries", false, {"failed", "reload_failed"}},
        {"subscription_download_failed", false, {"failed", "subscription_download_failed"}},
        {"subscription_updated_service_disabled", true, {"success", ""}},
        {kSettingsReadFailed, false, {"failed", kSettingsReadFailed}},
    };
    for (const auto& e : exact)
      if (reply.message == e.message && (reply.ok || !e.needs_ok)) return e.outcome;
  }
  struct Rule {
    std::initializer_list<const char*> words;
    PlanApplyOutcome outcome;
  };
  static const Rule rules[] = {
      {{"subscription_prepared", "subscription prepared"}, {"prepared", ""}},
      {{"subscription_updated_service_disabled", "subscription_updated", "subscription updated"}, {"success", ""}},
      {{"subscription_download_failed", "subscription download failed"},
       {"failed", "subscription_download_failed"}},
      {{"reload_failed_after_retries", "reload failed after retries"}, {"failed", "reload_failed"}},
      {{"sub_url_not_set", "sub_url not set"}, {"failed", "sub_url_not_set"}},
      {{"binary_not_found", "binary not found"}, {"failed", "binary_not_found"}},
      {{kSettingsReadFailed}, {"failed", kSettingsReadFailed}},
  };
  for (const auto& rule : rules)
    for (const char* word : rule.words)
      if (text.find(word) != std::string::npos) return rule.outcome;
  // Any other failed update is a failure too, not an apply still under way.
  if (auto code = FailedUpdateCode(text, whole)) return PlanApplyOutcome{"failed", *code};
  return std::nullopt;
}

}  // namespace vexa::router::service
