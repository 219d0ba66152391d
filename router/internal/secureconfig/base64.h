// Standard base64 with padding. Decoding follows the rules the stored formats
// were written with: line ends are skipped, padding is required, and an error
// names the offending input byte ("illegal base64 data at input byte 7").
#pragma once

#include <string>
#include <string_view>

#include "router/internal/platform/result.h"

namespace vexa::router::secureconfig {

std::string Base64Encode(std::string_view data);
// Base64Encode(data) appended to `out`, which grows once.
void Base64Append(std::string& out, std::string_view data);
platform::Result<std::string> Base64Decode(std::string_view text);

}  // namespace vexa::router::secureconfig
