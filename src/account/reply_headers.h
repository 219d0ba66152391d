// What the account client reads of a reply's header lines, fed one line at a
// time as curl hands them over (each with its line end): the status of the
// reply being read, whether it is a redirect the client follows, and whether
// the reply that is read as the answer has begun. A failure before the answer
// begins (a redirect that cannot be followed included) is so told apart from a
// failure while its body is read.
#pragma once

#include <string_view>

namespace vexa::desktop {

struct ReplyHeaders {
  // The three digits after the status line's first space; 0 when there are none.
  long status = 0;
  // A Location line came in a 3xx reply: the client moves on from it.
  bool in_redirect = false;
  // A reply's headers ended with a final status (200 or above) and no redirect.
  bool answer_begun = false;

  void take_line(std::string_view line);
};

}  // namespace vexa::desktop
