// The account service's replies as vexa-core reads them (three envelopes,
// keys matched exactly or without regard to case, raw members kept as their
// exact bytes, nothing nested past the bound), the raw members passed on
// in a local API reply, the user id a login keeps (stored, and one segment
// of the services request's path) and the holder's names from the profile.
#include <cctype>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "router/internal/contract/responses.h"
#include "router/internal/platform/json_raw.h"
#include "router/internal/platform/json_reader.h"
#include "router/internal/platform/text.h"
#include "router/internal/service/account_session.h"
#include "router/internal/service/value_text.h"
#include "router/internal/transport/account_records.h"
#include "router/internal/transport/url.h"
#include "tests/fuzz/fuzz_support.h"

using namespace vexa::router;
using nlohmann::json;

namespace {

// A raw member is JSON within the nesting bound, so anything may read it.
void check_raw(const std::string& raw) {
  if (raw.empty()) return;
  auto invalid = platform::CheckJson(raw);
  VEXA_FUZZ_CHECK(!invalid, "a raw member that is not JSON: " + raw + ": " + invalid.value_or(""));
  (void)service::ValueText(raw);
}

// A user id is a JSON text or number that says something; it goes into the
// services request's path as one segment.
void check_userid(const std::string& raw) {
  const auto userid = service::UsableUserID(raw);
  if (!userid) return;
  const auto kind = platform::KindOfJson(raw);
  VEXA_FUZZ_CHECK(kind == platform::JsonKind::kString || kind == platform::JsonKind::kNumber, raw);
  VEXA_FUZZ_CHECK(!platform::TrimSpace(*userid).empty() && *userid == service::ValueText(raw), raw);
  if (kind == platform::JsonKind::kString) VEXA_FUZZ_CHECK(json::parse(raw) == *userid, raw);
  const std::string segment = transport::EscapePathSegment(*userid);
  VEXA_FUZZ_CHECK(segment.find_first_of("/?# \t\r\n") == std::string::npos, segment);
}

// The names are the profile's firstname and lastname texts, or neither.
void check_names(const std::string& profile) {
  const auto [first, last] = service::ProfileNames(profile);
  if (first.empty() && last.empty()) return;
  const json tree = json::parse(profile, nullptr, false);
  VEXA_FUZZ_CHECK(tree.is_object(), profile);
  // Each name is the text of a member whose key is its name in any letter case.
  auto named = [&](const std::string& value, std::string_view key) {
    for (const auto& [k, v] : tree.items()) {
      std::string lowered = k;
      for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lowered == key && v.is_string() && v.get<std::string>() == value) return true;
    }
    return false;
  };
  if (!first.empty()) VEXA_FUZZ_CHECK(named(first, "firstname"), profile);
  if (!last.empty()) VEXA_FUZZ_CHECK(named(last, "lastname"), profile);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = vexa::fuzz::as_text(data, size);

  transport::SessionResponse session;
  if (transport::DecodeReply(body, &session)) {
    check_raw(session.data.userid);
    check_userid(session.data.userid);
  }

  transport::SubscriptionResponse subscription;
  (void)transport::DecodeReply(body, &subscription);

  transport::AllInOneResponse all;
  if (!transport::DecodeReply(body, &all)) return 0;
  check_raw(all.data.profile);
  check_raw(all.data.services);
  check_names(all.data.profile);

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
