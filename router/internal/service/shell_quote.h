// The router's quoting of a value for sh: between single quotes, each inner
// single quote written as quote, double quote, quote, double quote, quote.
#pragma once

#include <string>
#include <string_view>

namespace vexa::router::service {

inline std::string ShellQuote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') out += "'\"'\"'";
    else out += c;
  }
  return out + "'";
}

}  // namespace vexa::router::service
