#include "router/internal/service/value_text.h"

#include <charconv>

namespace vexa::router::service {

std::string valueText(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return value.get<std::string>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: {
      // The account service's numbers are doubles on the wire: a large
      // integer that a double cannot hold exactly reads as the double would.
      double d = value.get<double>();
      char buf[400];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
      if (ec != std::errc()) return value.dump();
      return std::string(buf, end);
    }
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return "<nil>";
    default:
      return value.dump();
  }
}

}  // namespace vexa::router::service
