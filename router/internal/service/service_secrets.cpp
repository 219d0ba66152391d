#include "router/internal/service/service_secrets.h"

#include "router/internal/platform/json_writer.h"

namespace vexa::router::service {

namespace {

// A services list is a few levels deep; deeper input is refused rather than
// walked (and written again) on a connection thread's stack.
constexpr int kMaxDepth = 500;

bool Walk(nlohmann::json& value, int depth) {
  if (depth > kMaxDepth) return false;
  if (value.is_array()) {
    for (auto& element : value)
      if (!Walk(element, depth + 1)) return false;
  } else if (value.is_object()) {
    for (const char* key : {"password", "passwd", "token", "sub_url", "subscription_url"}) value.erase(key);
    for (auto& [key, member] : value.items())
      if (!Walk(member, depth + 1)) return false;
  } else if (value.is_number()) {
    // Decoded as doubles, so written as a double would be (1e3 as 1000).
    value = value.get<double>();
  }
  return true;
}

}  // namespace

bool redactServiceSecretsValue(nlohmann::json& value) { return Walk(value, 0); }

std::string redactServiceSecrets(const std::string& raw) {
  if (raw.empty()) return raw;
  nlohmann::json value = nlohmann::json::parse(raw, nullptr, false);
  if (value.is_discarded() || !redactServiceSecretsValue(value)) return raw;
  platform::JsonWriter w;
  w.Value(value);
  auto out = w.FinishCompact();
  return out ? *out : raw;
}

}  // namespace vexa::router::service
