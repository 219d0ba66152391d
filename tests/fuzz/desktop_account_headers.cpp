// The header lines of the account service's replies, as curl hands them to the
// client one at a time: status lines (redirects followed, interim 1xx replies),
// Location, the blank line that ends a reply's headers. Whatever came before,
// the last reply whose headers ended decides whether the answer has begun.
#include <cstdint>
#include <string>
#include <string_view>

#include "src/account/reply_headers.h"
#include "tests/fuzz/fuzz_support.h"

using vexa::desktop::ReplyHeaders;

namespace {

// Feeds `text` line by line, each with its line feed as curl gives it.
void feed(ReplyHeaders& headers, std::string_view text) {
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    const std::size_t n = lf == std::string_view::npos ? text.size() : lf + 1;
    headers.take_line(text.substr(0, n));
    VEXA_FUZZ_CHECK(headers.status >= -99 && headers.status <= 999, std::to_string(headers.status));
    text.remove_prefix(n);
  }
}

bool begun_after(std::string_view text, std::string_view last_reply) {
  ReplyHeaders headers;
  feed(headers, text);
  feed(headers, last_reply);
  return headers.answer_begun;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(vexa::fuzz::as_text(data, size));
  ReplyHeaders headers;
  feed(headers, text);
  // The answer begins only where a reply's headers end.
  if (headers.answer_begun) {
    std::string_view rest = text;
    bool ended = false;
    while (!rest.empty()) {
      const std::size_t lf = rest.find('\n');
      const std::size_t n = lf == std::string_view::npos ? rest.size() : lf + 1;
      const std::string_view line = rest.substr(0, n);
      ended = ended || line == "\n" || line == "\r\n";
      rest.remove_prefix(n);
    }
    VEXA_FUZZ_CHECK(ended, text);
  }
  // A line cut short (no line feed yet) is still a whole line to curl: close it.
  if (!text.empty() && text.back() != '\n') text += '\n';
  VEXA_FUZZ_CHECK(begun_after(text, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n"), text);
  VEXA_FUZZ_CHECK(begun_after(text, "HTTP/2 200\r\nlocation: /elsewhere\r\n\r\n"), text);
  VEXA_FUZZ_CHECK(!begun_after(text, "HTTP/1.1 302 Found\r\nLOCATION: https://x.invalid/\r\n\r\n"), text);
  VEXA_FUZZ_CHECK(!begun_after(text, "HTTP/1.1 100 Continue\r\n\r\n"), text);
  return 0;
}
