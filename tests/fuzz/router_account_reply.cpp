// The account service's replies as vexa-core reads them (three envelopes,
// keys matched exactly or without regard to case, raw members kept as their
// exact bytes, nothing nested past the bound), and the raw members passed on
// in a local API reply.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "router/internal/contract/responses.h"
#include "router/internal/platform/json_reader.h"
#include "router/internal/service/value_text.h"
#include "router/internal/transport/account_records.h"
#include "tests/fuzz/fuzz_support.h"

using namespace vexa::router;
using nlohmann::json;

namespace {

// A raw member is JSON within the nesting bound, so anything may read it.
void check_raw(const std::string& raw) {
  if (raw.empty()) return;
  auto invalid = platform::CheckJson(raw);
  VEXA_FUZZ_CHECK(!invalid, "a raw member that is not JSON: " + raw + ": " + invalid.value_or(""));
  (void)service::valueText(raw);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = vexa::fuzz::as_text(data, size);

  transport::SessionResponse session;
  if (transport::decodeReply(body, &session)) check_raw(session.data.userid);

  transport::SubscriptionResponse subscription;
  (void)transport::decodeReply(body, &subscription);

  transport::AllInOneResponse all;
  if (!transport::decodeReply(body, &all)) return 0;
  check_raw(all.data.profile);
  check_raw(all.data.services);

  // The services operation answers the raw members as they came.
  contract::ServicesResponse reply{true, all.data.profile, all.data.services, all.message};
  auto encoded = contract::EncodeJson(reply);
  VEXA_FUZZ_CHECK(encoded.ok(), encoded.ok() ? "" : encoded.error());
  json out = json::parse(*encoded, nullptr, false);
  VEXA_FUZZ_CHECK(!out.is_discarded() && out.is_object(), *encoded);
  if (!all.data.profile.empty())
    VEXA_FUZZ_CHECK(out["profile"] == json::parse(all.data.profile), *encoded);
  if (!all.data.services.empty())
    VEXA_FUZZ_CHECK(out["services"] == json::parse(all.data.services), *encoded);
  if (!all.message.empty()) VEXA_FUZZ_CHECK(out["message"] == all.message, *encoded);
  return 0;
}
