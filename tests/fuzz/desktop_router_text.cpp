// Router output as the desktop library reads it: UTF-8 decoding with
// replacement, trimming, lines and words, and the quoted form printed in key=value lines.
#include <cstdint>
#include <string>

#include "src/text/text_format.h"
#include "src/text/text_words.h"
#include "src/text/utf8.h"
#include "tests/fuzz/fuzz_support.h"

using namespace vexa::deploy;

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

  if (auto n = parse_u64_decimal(bytes)) {
    std::string_view digits = bytes.substr(bytes.starts_with('+') ? 1 : 0);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    VEXA_FUZZ_CHECK(std::to_string(*n) == digits, std::string(bytes));
  }
  return 0;
}
