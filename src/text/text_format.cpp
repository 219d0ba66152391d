#include "src/text/text_format.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <vector>

#include "src/text/utf8.h"

namespace vexa::desktop {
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

// How one character at `pos` is written: its own bytes, or its escaped form.
// Advances `pos` past it.
using CharForm = void (*)(std::string& out, std::string_view text, std::size_t& pos);

void raw_char(std::string& out, std::string_view text, std::size_t& pos) {
  std::size_t start = pos;
  utf8_next(text, pos);
  out.append(text, start, pos - start);
}
void plain_char(std::string& out, std::string_view text, std::size_t& pos) {
  append_escaped(out, utf8_next(text, pos), false);
}
void quoted_char(std::string& out, std::string_view text, std::size_t& pos) {
  append_escaped(out, utf8_next(text, pos), true);
}

// Writes characters of text[pos, end) while they fit in `budget` bytes of
// output; returns where it stopped.
std::size_t write_fitting(std::string& out, std::string_view text, std::size_t pos, std::size_t end,
                          std::size_t budget, CharForm form) {
  std::string piece;
  while (pos < end) {
    std::size_t next = pos;
    piece.clear();
    form(piece, text, next);
    if (out.size() + piece.size() > budget) break;
    out += piece;
    pos = next;
  }
  return pos;
}

constexpr std::string_view kLeftOutOpen = "...[";
constexpr std::string_view kLeftOutClose = " bytes left out]...";

// `text` written character by character in `form`, at most `limit` bytes: the
// whole when it fits, else a head and a tail around the left-out marker. Only
// what is kept is ever written out, whatever the length of `text`.
std::string bounded(std::string_view text, std::size_t limit, CharForm form) {
  if (limit < 64) limit = 64;
  // Most lines are short printable ASCII, which every form keeps as it is.
  if (text.size() <= limit && std::all_of(text.begin(), text.end(), [&](char c) {
        return c >= 0x20 && c < 0x7F && (form != quoted_char || (c != '"' && c != '\\'));
      }))
    return std::string(text);
  std::string whole;
  if (write_fitting(whole, text, 0, text.size(), limit, form) == text.size()) return whole;

  const std::size_t reserve = kLeftOutOpen.size() + 20 + kLeftOutClose.size();
  const std::size_t head_budget = (limit - reserve) / 2;
  const std::size_t tail_budget = limit - reserve - head_budget;
  std::string head;
  const std::size_t head_end = write_fitting(head, text, 0, text.size(), head_budget, form);

  // Every byte is written as at least one byte, so the tail lies within the
  // last tail_budget bytes. Its start is moved off continuation bytes, then
  // characters are dropped from its front until it fits.
  std::size_t start = text.size() > tail_budget ? text.size() - tail_budget : 0;
  if (start < head_end) start = head_end;
  for (int k = 0; k < 3 && start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80; ++k)
    ++start;
  std::vector<std::size_t> starts;
  std::vector<std::size_t> sizes;
  std::string tail;
  for (std::size_t pos = start; pos < text.size();) {
    starts.push_back(pos);
    std::size_t before = tail.size();
    form(tail, text, pos);
    sizes.push_back(tail.size() - before);
  }
  std::size_t drop = 0, dropped_bytes = 0;
  while (tail.size() - dropped_bytes > tail_budget) dropped_bytes += sizes[drop++];
  const std::size_t tail_start = drop < starts.size() ? starts[drop] : text.size();

  return head + std::string(kLeftOutOpen) + std::to_string(tail_start - head_end) + std::string(kLeftOutClose) +
         tail.substr(dropped_bytes);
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

std::string bounded_text(std::string_view text, std::size_t limit) { return bounded(text, limit, raw_char); }

std::string printable_line(std::string_view text, std::size_t limit) { return bounded(text, limit, plain_char); }

std::string debug_quote(std::string_view text) { return "\"" + bounded(text, kLineLimit, quoted_char) + "\""; }

std::string debug_option(const std::optional<std::string>& value) {
  return value ? "Some(" + debug_quote(*value) + ")" : "None";
}

std::string debug_option(const std::optional<std::uint64_t>& value) {
  return value ? "Some(" + std::to_string(*value) + ")" : "None";
}

std::string debug_option(const std::optional<bool>& value) {
  return value ? "Some(" + std::string(bool_text(*value)) + ")" : "None";
}

}  // namespace vexa::desktop
