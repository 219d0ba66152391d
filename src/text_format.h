// Text forms shared by the developer command line and the deploy log: values
// printed as key=value fields, optional values in the debug style ("None",
// "Some(12)", "Some(\"text\")") with texts quoted and escaped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexa::deploy {

// "true" or "false".
std::string_view bool_text(bool value);

// `text` between double quotes; a backslash before each double quote and
// backslash, \n \r \t \0 for line feed, carriage return, tab and NUL, and \u{hex} for
// every other control character. Bytes that are not UTF-8 show as U+FFFD.
std::string debug_quote(std::string_view text);

// "None", or "Some(" the value ")" with texts quoted as debug_quote does.
std::string debug_option(const std::optional<std::string>& value);
std::string debug_option(const std::optional<std::uint64_t>& value);
std::string debug_option(const std::optional<bool>& value);

}  // namespace vexa::deploy
