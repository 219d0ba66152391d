#include "router/internal/service/plan_apply.h"

#include <initializer_list>

#include "router/internal/contract/responses.h"
#include "router/internal/service/settings_store.h"

namespace vexa::router::service {

std::optional<PlanApplyOutcome> ClassifyPlanApplyOutput(const std::string& text) {
  contract::OKResponse reply;
  if (contract::ReadJson(text, reply) && !reply.message.empty()) {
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
  return std::nullopt;
}

}  // namespace vexa::router::service
