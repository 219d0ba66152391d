// UTF-8 helpers for text that comes from the router or the file system: the
// router may print bytes that are not UTF-8 (an odd byte in /etc/banner), and the
// library must carry on with readable text rather than fail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vexa::desktop {

// Returns `bytes` with every ill-formed sequence replaced by U+FFFD, one
// replacement character per maximal ill-formed subpart (the same count as
// browsers and Rust's from_utf8_lossy produce). Valid text is returned unchanged.
std::string utf8_lossy(std::string_view bytes);

// True when `bytes` is well-formed UTF-8.
bool utf8_valid(std::string_view bytes);

// Decodes the code point starting at `pos`, advancing `pos` past it. An
// ill-formed sequence decodes as U+FFFD and advances past its maximal subpart.
char32_t utf8_next(std::string_view text, std::size_t& pos);

// Appends the UTF-8 encoding of `cp` to `out`.
void utf8_append(std::string& out, char32_t cp);

// True for the code points with the Unicode White_Space property.
bool is_unicode_space(char32_t cp);

// `text` without Unicode white space at either end.
std::string_view trim(std::string_view text);

}  // namespace vexa::desktop
