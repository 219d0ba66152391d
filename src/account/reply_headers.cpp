#include "src/account/reply_headers.h"

#include <cstdlib>
#include <string>

#include "src/text/text_words.h"

namespace vexa::desktop {

void ReplyHeaders::take_line(std::string_view line) {
  if (line.substr(0, 5) == "HTTP/") {
    // A new reply: a redirect followed, or an interim 1xx.
    in_redirect = false;
    std::size_t blank = line.find(' ');
    status = blank == std::string_view::npos ? 0 : std::atol(std::string(line.substr(blank + 1, 3)).c_str());
  } else if (line.size() >= 9 && lower_ascii(line.substr(0, 9)) == "location:") {
    in_redirect = status >= 300 && status < 400;
  } else if (line == "\r\n" || line == "\n") {
    // The end of a reply's headers: it is the answer unless the client moves on
    // from it (an interim reply, or a redirect it follows).
    answer_begun = status >= 200 && !in_redirect;
  }
}

}  // namespace vexa::desktop
