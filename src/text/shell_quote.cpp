#include "src/text/shell_quote.h"

namespace vexa::desktop {

std::string shell_escape_single(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace vexa::desktop
