#include "src/app/url_opener.h"

#include <algorithm>
#include <cctype>

#include "src/local/local_program.h"

namespace vexa::desktop::app {

Result<void> check_openable_url(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return fail("invalid url: no scheme");
  std::string scheme(url.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  for (unsigned char c : url) {
    // The address travels as one argument; control characters have no place in it.
    if (c < 0x20 || c == 0x7f) return fail("invalid url: control character");
  }
  static constexpr std::string_view allowed[] = {"http", "https", "mailto", "tel"};
  if (std::find(std::begin(allowed), std::end(allowed), scheme) == std::end(allowed)) {
    return fail("url not allowed: scheme " + scheme + " is not one of http, https, mailto, tel");
  }
  return {};
}

Result<void> XdgUrlOpener::open(const std::string& url) {
  if (auto ok = check_openable_url(url); !ok) return ok;
  auto pid = start_program({"xdg-open", url}, ChildOutput::discard);
  if (!pid) return fail("failed to open url: " + pid.error());
  auto status = wait_program(*pid);
  if (!status) return fail("failed to open url: " + status.error());
  if (*status != 0) return fail("failed to open url: xdg-open exited with status " + std::to_string(*status));
  return {};
}

}  // namespace vexa::desktop::app
