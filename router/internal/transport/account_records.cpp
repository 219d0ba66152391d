#include "router/internal/transport/account_records.h"

#include <cctype>
#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

namespace vexa::router::transport {

namespace {

using nlohmann::json;

struct Member {
  std::string key;
  std::string_view raw;  // the value's exact bytes
};

size_t skipSpace(std::string_view t, size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i;
}

size_t skipString(std::string_view t, size_t i) {  // i at the opening quote
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

size_t skipValue(std::string_view t, size_t i) {
  if (t[i] == '"') return skipString(t, i);
  if (t[i] == '{' || t[i] == '[') {
    int depth = 0;
    for (; i < t.size(); ++i) {
      char c = t[i];
      if (c == '"') {
        i = skipString(t, i) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return t.size();
  }
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' &&
         !std::isspace(static_cast<unsigned char>(t[i])))
    ++i;
  return i;
}

// The members of the object `t` (already known to be valid JSON), in order.
std::vector<Member> members(std::string_view t) {
  std::vector<Member> out;
  size_t i = skipSpace(t, 0) + 1;  // past '{'
  for (;;) {
    i = skipSpace(t, i);
    if (i >= t.size() || t[i] == '}') return out;
    size_t key_end = skipString(t, i);
    std::string key = json::parse(t.substr(i, key_end - i)).get<std::string>();
    i = skipSpace(t, key_end) + 1;  // past ':'
    i = skipSpace(t, i);
    size_t value_end = skipValue(t, i);
    out.push_back(Member{std::move(key), t.substr(i, value_end - i)});
    i = skipSpace(t, value_end);
    if (i < t.size() && t[i] == ',') ++i;
  }
}

bool keyIs(const std::string& key, std::string_view name) {
  return key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

using Setter = std::function<Result<void>(std::string_view raw)>;

// Visits an object's members and hands each known one to its setter. Null
// leaves an object, a boolean or a text as it is; a raw member keeps it.
Result<void> readObject(std::string_view raw, const char* what,
                        const std::vector<std::pair<const char*, Setter>>& fields) {
  json value = json::parse(raw);
  if (value.is_null()) return {};
  if (!value.is_object()) return fail(std::string("json_decode_failed: ") + what + ": expected an object");
  for (const auto& m : members(raw)) {
    for (const auto& [name, set] : fields) {
      if (!keyIs(m.key, name)) continue;
      if (auto r = set(m.raw); !r) return r;
      break;
    }
  }
  return {};
}

Setter boolean(bool* out, const char* what) {
  return [out, what](std::string_view raw) -> Result<void> {
    json v = json::parse(raw);
    if (v.is_null()) return {};
    if (!v.is_boolean()) return fail(std::string("json_decode_failed: ") + what + ": expected a boolean");
    *out = v.get<bool>();
    return {};
  };
}

Setter text(std::string* out, const char* what) {
  return [out, what](std::string_view raw) -> Result<void> {
    json v = json::parse(raw);
    if (v.is_null()) return {};
    if (!v.is_string()) return fail(std::string("json_decode_failed: ") + what + ": expected a string");
    *out = v.get<std::string>();
    return {};
  };
}

Setter rawValue(std::string* out) {
  return [out](std::string_view raw) -> Result<void> {
    *out = std::string(raw);
    return {};
  };
}

template <class Record>
Result<void> decodeEnvelope(std::string_view body, Record* out,
                            const std::vector<std::pair<const char*, Setter>>& data) {
  if (!json::accept(body)) return fail("json_decode_failed: invalid JSON");
  return readObject(body, "reply",
                    {{"status", boolean(&out->status, "status")},
                     {"message", text(&out->message, "message")},
                     {"data", [&data](std::string_view raw) { return readObject(raw, "data", data); }}});
}

}  // namespace

Result<void> decodeReply(std::string_view body, SessionResponse* out) {
  return decodeEnvelope(body, out, {{"userid", rawValue(&out->data.userid)}});
}

Result<void> decodeReply(std::string_view body, AllInOneResponse* out) {
  return decodeEnvelope(
      body, out, {{"profile", rawValue(&out->data.profile)}, {"services", rawValue(&out->data.services)}});
}

Result<void> decodeReply(std::string_view body, SubscriptionResponse* out) {
  return decodeEnvelope(body, out, {{"url", text(&out->data.url, "data.url")}});
}

}  // namespace vexa::router::transport
