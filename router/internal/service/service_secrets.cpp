#include "router/internal/service/service_secrets.h"

#include "router/internal/platform/json_raw.h"
#include "router/internal/platform/json_reader.h"

namespace vexa::router::service {

std::string RedactServiceSecrets(std::string_view raw) {
  static constexpr std::string_view kSecrets[] = {"password", "passwd", "token", "sub_url", "subscription_url"};
  if (raw.empty() || platform::CheckJson(raw)) return std::string(raw);
  return platform::CompactSortedJson(raw, kSecrets);
}

}  // namespace vexa::router::service
