// Router output as the desktop library reads it: UTF-8 decoding with
// replacement, trimming, lines and words, the quoted form printed in key=value
// lines, and the bounded lines kept of long outputs in traces, the deploy log
// and the support pack.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "src/text/bounded_lines.h"
#include "src/text/text_format.h"
#include "src/text/text_words.h"
#include "src/text/utf8.h"
#include "tests/fuzz/fuzz_support.h"

using namespace vexa::desktop;

namespace {

// printable_lines keeps whole printable lines, at most `half` bytes of the
// first ones and of the last ones, and says how many it left out between them.
void check_bounded_lines(std::string_view bytes, std::size_t half, std::size_t limit) {
  const std::string kept = printable_lines(bytes, half, limit);
  VEXA_FUZZ_CHECK(utf8_valid(kept), kept);
  if (bytes.empty()) {
    VEXA_FUZZ_CHECK(kept.empty(), kept);
    return;
  }
  // The kept lines, joined with line feeds and none after the last.
  std::vector<std::string_view> lines;
  for (std::string_view rest = kept;;) {
    const std::size_t lf = rest.find('\n');
    lines.push_back(rest.substr(0, lf));
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  std::size_t left_out = 0, kept_lines = 0, kept_bytes = 0;
  bool marker = false;
  for (std::string_view line : lines) {
    std::size_t m = 0, n = 0;
    char tail = 0;
    if (!marker && line.starts_with('<') &&
        std::sscanf(std::string(line).c_str(), "<%zu lines, %zu bytes left out%c", &m, &n, &tail) == 3 &&
        tail == '>') {
      marker = true;
      left_out = m;
      continue;
    }
    VEXA_FUZZ_CHECK(line.size() <= std::max<std::size_t>(limit, 64), std::string(line));
    for (std::size_t pos = 0; pos < line.size();) {
      const char32_t cp = utf8_next(line, pos);
      VEXA_FUZZ_CHECK(cp >= 0x20 && cp != 0x7F, std::string(line));
    }
    ++kept_lines;
    kept_bytes += line.size() + 1;
  }
  VEXA_FUZZ_CHECK(kept_bytes <= 2 * half, kept);
  if (bytes.find('<') == std::string_view::npos)
    VEXA_FUZZ_CHECK(kept_lines + left_out == split_lines(bytes).size(), kept);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = vexa::fuzz::as_text(data, size);

  const std::string lossy = utf8_lossy(bytes);
  VEXA_FUZZ_CHECK(utf8_valid(lossy), lossy);
  VEXA_FUZZ_CHECK(utf8_valid(bytes) == (lossy == bytes), lossy);

  // Decoding step by step gives the same text, and every code point is a
  // scalar value that encodes back to the bytes it came from.
  std::string walked;
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t start = pos;
    const char32_t cp = utf8_next(bytes, pos);
    VEXA_FUZZ_CHECK(pos > start && pos <= bytes.size(), "utf8_next must advance within the text");
    VEXA_FUZZ_CHECK(cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF), "not a scalar value");
    std::string one;
    utf8_append(one, cp);
    VEXA_FUZZ_CHECK(cp == 0xFFFD || one == bytes.substr(start, pos - start), one);
    walked += one;
  }
  VEXA_FUZZ_CHECK(walked == lossy, walked);

  // Trimming gives a piece of the text itself and is idempotent.
  const std::string_view trimmed = trim(bytes);
  VEXA_FUZZ_CHECK(trimmed.empty() || (trimmed.data() >= bytes.data() &&
                                      trimmed.data() + trimmed.size() <= bytes.data() + bytes.size()),
                  "trim must return a part of its input");
  VEXA_FUZZ_CHECK(trim(trimmed) == trimmed, std::string(trimmed));

  std::size_t line_bytes = 0;
  for (std::string_view line : split_lines(bytes)) {
    VEXA_FUZZ_CHECK(line.find('\n') == std::string_view::npos, std::string(line));
    line_bytes += line.size();
  }
  VEXA_FUZZ_CHECK(line_bytes <= bytes.size(), "lines longer than the text");
  for (std::string_view word : split_words(bytes)) {
    VEXA_FUZZ_CHECK(!word.empty() && trim(word) == word, std::string(word));
  }
  VEXA_FUZZ_CHECK(first_word(bytes) == (split_words(bytes).empty() ? "" : split_words(bytes).front()),
                  std::string(first_word(bytes)));

  // The quoted form is one line of valid UTF-8 without control characters.
  const std::string quoted = debug_quote(bytes);
  VEXA_FUZZ_CHECK(utf8_valid(quoted), quoted);
  for (std::size_t pos = 0; pos < quoted.size();) {
    const char32_t cp = utf8_next(quoted, pos);
    VEXA_FUZZ_CHECK(cp >= 0x20 && !(cp >= 0x7F && cp <= 0x9F), quoted);
  }

  check_bounded_lines(bytes, 200, 80);
  check_bounded_lines(bytes, std::size_t(1) << 20, kLineLimit);

  if (auto n = parse_u64_decimal(bytes)) {
    std::string_view digits = bytes.substr(bytes.starts_with('+') ? 1 : 0);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    VEXA_FUZZ_CHECK(std::to_string(*n) == digits, std::string(bytes));
  }
  return 0;
}
