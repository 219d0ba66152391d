#include "src/text/host_port.h"

#include <optional>

#include "src/text/utf8.h"

namespace vexa::desktop {
namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

HostPort parse_host_port(std::string_view text) {
  std::string_view trimmed = trim(text);
  std::size_t colon = trimmed.rfind(':');
  if (colon != std::string_view::npos) {
    if (auto port = parse_port(trimmed.substr(colon + 1))) {
      return {std::string(trimmed.substr(0, colon)), *port};
    }
  }
  return {std::string(trimmed), kDefaultSshPort};
}

}  // namespace vexa::desktop
