#include "src/text/text_format.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "src/text/utf8.h"

namespace vexa::deploy {
namespace {

struct CodeRange {
  char32_t first, last;
};

constexpr CodeRange kNotPrintable[] = {
#include "src/text/unicode_printable_table.inc"
};

// Appends `cp` escaped when it is not printable; `quote` also escapes the
// double quote and the backslash.
void append_escaped(std::string& out, char32_t cp, bool quote) {
  switch (cp) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '"':
    case '\\':
      if (quote) out += '\\';
      out += static_cast<char>(cp);
      return;
    default:
      break;
  }
  if (is_printable(cp)) {
    utf8_append(out, cp);
    return;
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
  out += buf;
}

std::string escaped(std::string_view text, bool quote) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) append_escaped(out, utf8_next(text, pos), quote);
  return out;
}

}  // namespace

std::string_view bool_text(bool value) { return value ? "true" : "false"; }

bool is_printable(char32_t cp) {
  if (cp >= 0x20 && cp < 0x7F) return true;
  auto after = std::upper_bound(std::begin(kNotPrintable), std::end(kNotPrintable), cp,
                                [](char32_t c, const CodeRange& r) { return c < r.first; });
  return after == std::begin(kNotPrintable) || cp > std::prev(after)->last;
}

std::string plain_text(std::string_view text) { return escaped(text, false); }

std::string debug_quote(std::string_view text) { return "\"" + escaped(text, true) + "\""; }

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
