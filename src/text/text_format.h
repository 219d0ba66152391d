// Text forms shared by the developer command line and the deploy log: values
// printed as key=value fields, optional values in the debug style ("None",
// "Some(12)", "Some(\"text\")") with texts quoted and escaped.
//
// Values come from routers and the account service, so neither form lets a
// value put a control character, a line break or an invisible character on the
// screen: those are written as escapes, and a value can never start a line of
// its own or send a terminal command. Nor can a value swell a line: past
// kLineLimit bytes only its head and tail are kept, around a marker that says
// how much was left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexa::desktop {

// The most bytes a printed value, a step message or a log line takes.
inline constexpr std::size_t kLineLimit = 4096;

// `text` unchanged when it has at most `limit` bytes; else its head and its tail,
// cut at character boundaries, around "...[N bytes left out]..." so that the
// whole is at most `limit` bytes (at least 64).
std::string bounded_text(std::string_view text, std::size_t limit = kLineLimit);

// plain_text(text) bounded the same way, escapes included: at most `limit`
// bytes, N counting the bytes of `text` left out.
std::string printable_line(std::string_view text, std::size_t limit = kLineLimit);

// "true" or "false".
std::string_view bool_text(bool value);

// False for the characters that show nothing of their own: control and format
// characters, separators other than the blank, surrogates, private-use and
// unassigned code points.
bool is_printable(char32_t cp);

// The plain form of a text value: printable characters as they are (backslash
// included), line feed, carriage return and tab as \n, \r and \t, every other
// character that is not printable as \u{hex}. Bytes that are not UTF-8 show as
// U+FFFD.
std::string plain_text(std::string_view text);

// `text` between double quotes; a backslash before each double quote and
// backslash, and the escapes of plain_text for everything that is not printable;
// bounded like printable_line to kLineLimit bytes inside the quotes.
std::string debug_quote(std::string_view text);

// "None", or "Some(" the value ")" with texts quoted as debug_quote does.
std::string debug_option(const std::optional<std::string>& value);
std::string debug_option(const std::optional<std::uint64_t>& value);
std::string debug_option(const std::optional<bool>& value);

}  // namespace vexa::desktop
