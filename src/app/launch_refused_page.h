// The answer to a used or wrong launch link (status 403): a small page in the
// wizard's colours, in the language the browser asks for first, that says to
// start the program again. Without a session nothing else may be fetched from
// the server, so the page carries its stylesheet inline, allowed by its hash in
// the policy; nothing of the request goes into the page.
#pragma once

#include <string>
#include <string_view>

#include "src/app/page_assets.h"

namespace vexa::desktop::app {

struct LaunchRefusedPage {
  std::string html;
  // The server's policy, whose style-src also allows this page's own stylesheet.
  std::string content_security_policy;
};

// The texts come from the wizard's dictionaries in `page`.
LaunchRefusedPage launch_refused_page(const AssetTable& page, std::string_view accept_language);

// "ja", "ko" or "en" for the first language of an Accept-Language header, as
// the wizard picks its own from the browser's first language.
std::string_view first_page_language(std::string_view accept_language);

}  // namespace vexa::desktop::app
