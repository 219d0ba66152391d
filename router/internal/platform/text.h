// Small text helpers shared across the router program.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::router::platform {

// Leading and trailing blanks, tabs and line ends removed.
// Blank, tab, line feed, carriage return, vertical tab, form feed: what TrimSpace trims.
bool IsSpace(char c);
std::string TrimSpace(std::string_view text);
// The same, as a view into `text` (no copy of a large text).
std::string_view TrimSpaceView(std::string_view text);

// The words of `text`, split at runs of blanks, tabs and line ends.
std::vector<std::string> Fields(std::string_view text);

// The lines of `text` without their '\n' (a '\r' before it stays). A last
// line without '\n' is a line; a final '\n' starts none.
std::vector<std::string> Lines(std::string_view text);

// Equal bytes, ASCII letters compared without regard to case.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// Length of the valid UTF-8 sequence that starts at s[i], or 0 when none does
// (overlong forms, surrogates and values past U+10FFFF included).
size_t Utf8SequenceLength(std::string_view s, size_t i);

// Valid UTF-8 without control characters (C0, DEL, C1) and without the line
// and paragraph separators U+2028 and U+2029: a value that stays one line of
// text wherever it is written (a UCI option, a line of the kernel profile).
bool IsSingleLineText(std::string_view s);

// Every byte that is not a letter, a digit, one of "-._~" (the characters a
// URL never needs escaped) or in `plain` becomes %XX with upper-case hex.
// `plain` only frees printable ASCII other than "%": blanks, control bytes,
// NUL and bytes past 0x7F are always escaped (one by one), and so is "%", so
// the result decodes back to `text` whatever `plain` holds.
std::string PercentEncode(std::string_view text, std::string_view plain = {});
// Every byte that is not a visible ASCII character (blanks, control bytes,
// bytes past 0x7E) as %XX; the rest, "%" included, as it stands: text of a
// URL as sent, made fit for a header line.
std::string PercentEncodeInvisible(std::string_view text);

// The shortest lexically equal form of a slash-separated path: repeated
// slashes, "." and ".." elements (with the element before) removed; ".." at
// the root stays at the root; "" becomes ".".
std::string CleanPath(std::string_view path);

}  // namespace vexa::router::platform
