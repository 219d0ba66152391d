#include "router/internal/service/value_text.h"

#include <charconv>

#include "router/internal/platform/json_raw.h"
#include "router/internal/platform/text.h"

namespace vexa::router::service {

using platform::JsonKind;

std::string ValueText(std::string_view raw) {
  raw = platform::TrimSpaceView(raw);
  if (raw.empty()) return "<nil>";
  switch (platform::KindOfJson(raw)) {
    case JsonKind::kString:
      return platform::JsonStringValue(raw).value_or("");
    case JsonKind::kNumber: {
      // The account service's numbers are doubles on the wire: a large
      // integer that a double cannot hold exactly reads as the double would.
      auto d = platform::JsonNumberValue(raw);
      char buf[400];
      if (!d) return std::string(raw);
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *d, std::chars_format::fixed);
      if (ec != std::errc()) return std::string(raw);
      return std::string(buf, end);
    }
    case JsonKind::kBool:
    case JsonKind::kNull:
      return raw == "null" ? "<nil>" : std::string(raw);
    case JsonKind::kObject:
    case JsonKind::kArray:
      return platform::CompactSortedJson(raw);
  }
  return std::string(raw);
}

}  // namespace vexa::router::service
