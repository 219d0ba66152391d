#include "src/text_format.h"

#include <cstdio>

#include "src/utf8.h"

namespace vexa::deploy {

std::string_view bool_text(bool value) { return value ? "true" : "false"; }

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = utf8_next(text, pos);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        } else {
          utf8_append(out, cp);
        }
    }
  }
  out += '"';
  return out;
}

std::string debug_option(const std::optional<std::string>& value) {
  return value ? "Some(" + debug_quote(*value) + ")" : "None";
}

std::string debug_option(const std::optional<std::uint64_t>& value) {
  return value ? "Some(" + std::to_string(*value) + ")" : "None";
}

std::string debug_option(const std::optional<bool>& value) {
  return value ? "Some(" + std::string(bool_text(*value)) + ")" : "None";
}

}  // namespace vexa::deploy
