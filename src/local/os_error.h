// The platform's text for an errno value ("Connection refused"), the detail of
// the library's error texts for resolver, socket and file failures.
#pragma once

#include <string>
#include <system_error>

namespace vexa::desktop {

inline std::string os_error_text(int err) { return std::system_category().message(err); }

}  // namespace vexa::desktop
