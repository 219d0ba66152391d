// For tests of the redaction: a text as a query value carries it.
#pragma once

#include <string>
#include <string_view>

namespace vexa::desktop::testing {

// `text` with every byte but ASCII letters, digits and "-_.~" written %XX,
// the hex digits in capitals (as JavaScript's encodeURIComponent and Go's
// url.QueryEscape write a URL).
inline std::string percent_encoded(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace vexa::desktop::testing
