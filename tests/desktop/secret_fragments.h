// For tests of the redaction: whether an output shows any piece of a secret
// long enough to matter.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vexa::desktop::testing {

// A secret made of letters and digits that no filler, marker or record word
// of the tests holds any six characters of.
inline constexpr std::string_view kLongSecret = "Zq7VvR2mXk9PwL4tNc8HbJ5sYd3GfQ6rTx1WpK0u";

// The first piece of `secret`, `length` bytes long, that `output` holds.
inline std::optional<std::string> leaked_fragment(std::string_view output, std::string_view secret,
                                                  std::size_t length = 6) {
  for (std::size_t at = 0; at + length <= secret.size(); ++at) {
    if (output.find(secret.substr(at, length)) != std::string_view::npos) return std::string(secret.substr(at, length));
  }
  return std::nullopt;
}

}  // namespace vexa::desktop::testing
