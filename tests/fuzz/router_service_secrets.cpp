// What leaves the router about the account's services and the plan-apply job:
// the services list with its secrets removed (whatever the account service
// sent, no password, token or subscription URL is left at any depth, and
// removing them again changes nothing), and the job log's outcome.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "router/internal/platform/json_reader.h"
#include "router/internal/service/plan_apply.h"
#include "router/internal/service/service_secrets.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/router_shared.h"

using namespace vexa::router::service;
using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string raw(vexa::fuzz::as_text(data, size));

  const std::string redacted = RedactServiceSecrets(raw);
  if (redacted != raw) {
    const json value = json::parse(redacted, nullptr, false);
    VEXA_FUZZ_CHECK(!value.is_discarded(), redacted);
    VEXA_FUZZ_CHECK(!vexa::fuzz::holds_service_secret(value), redacted);
    // Removing them again changes no value ("-0" may come back as "0").
    VEXA_FUZZ_CHECK(json::parse(RedactServiceSecrets(redacted), nullptr, false) == value, redacted);
  } else if (!raw.empty() && !vexa::router::platform::CheckJson(raw)) {
    // Left as it came only when it is no JSON, nested past the bound (not
    // parsed here: the checks walk trees recursively), or holds no secret.
    const json value = json::parse(raw, nullptr, false);
    VEXA_FUZZ_CHECK(!vexa::fuzz::holds_service_secret(value), raw);
  }

  if (auto outcome = ClassifyPlanApplyOutput(raw)) {
    const bool failed = outcome->state == "failed";
    VEXA_FUZZ_CHECK(failed || outcome->state == "success" || outcome->state == "prepared", outcome->state);
    VEXA_FUZZ_CHECK(failed == !outcome->code.empty(), outcome->code);
  }
  return 0;
}
