#include "router/internal/transport/account_records.h"

#include <functional>
#include <vector>

#include "router/internal/platform/json_raw.h"
#include "router/internal/platform/json_reader.h"
#include "router/internal/platform/text.h"

namespace vexa::router::transport {

namespace {

using platform::JsonKind;
using platform::KindOfJson;

using Setter = std::function<Result<void>(std::string_view raw)>;

// Visits an object's members and hands each known one to its setter. Null
// leaves an object, a boolean or a text as it is; a raw member keeps it.
Result<void> ReadObject(std::string_view raw, const char* what,
                        const std::vector<std::pair<const char*, Setter>>& fields) {
  if (KindOfJson(raw) == JsonKind::kNull) return {};
  if (KindOfJson(raw) != JsonKind::kObject)
    return Fail(std::string("json_decode_failed: ") + what + ": expected an object");
  platform::JsonMembers members(raw);
  std::string key;
  std::string_view value;
  while (members.Next(key, value)) {
    for (const auto& [name, set] : fields) {
      if (!platform::EqualFoldAscii(key, name)) continue;
      if (auto r = set(value); !r) return r;
      break;
    }
  }
  return {};
}

Setter Boolean(bool* out, const char* what) {
  return [out, what](std::string_view raw) -> Result<void> {
    if (KindOfJson(raw) == JsonKind::kNull) return {};
    if (KindOfJson(raw) != JsonKind::kBool) return Fail(std::string("json_decode_failed: ") + what + ": expected a boolean");
    *out = raw.front() == 't';
    return {};
  };
}

Setter Text(std::string* out, const char* what) {
  return [out, what](std::string_view raw) -> Result<void> {
    if (KindOfJson(raw) == JsonKind::kNull) return {};
    auto value = platform::JsonStringValue(raw);
    if (!value) return Fail(std::string("json_decode_failed: ") + what + ": expected a string");
    *out = std::move(*value);
    return {};
  };
}

Setter RawValue(std::string* out) {
  return [out](std::string_view raw) -> Result<void> {
    *out = std::string(raw);
    return {};
  };
}

// The reply is checked whole first (syntax and nesting); its members are then
// read off the text, so only the members kept cost memory.
template <class Record>
Result<void> DecodeEnvelope(std::string_view body, Record* out,
                            const std::vector<std::pair<const char*, Setter>>& data) {
  if (platform::CheckJson(body)) return Fail("json_decode_failed: invalid JSON");
  return ReadObject(body, "reply",
                    {{"status", Boolean(&out->status, "status")},
                     {"message", Text(&out->message, "message")},
                     {"data", [&data](std::string_view raw) { return ReadObject(raw, "data", data); }}});
}

}  // namespace

Result<void> DecodeReply(std::string_view body, SessionResponse* out) {
  return DecodeEnvelope(body, out, {{"userid", RawValue(&out->data.userid)}});
}

Result<void> DecodeReply(std::string_view body, AllInOneResponse* out) {
  return DecodeEnvelope(
      body, out, {{"profile", RawValue(&out->data.profile)}, {"services", RawValue(&out->data.services)}});
}

Result<void> DecodeReply(std::string_view body, SubscriptionResponse* out) {
  return DecodeEnvelope(body, out, {{"url", Text(&out->data.url, "data.url")}});
}

}  // namespace vexa::router::transport
