// Small text helpers shared across the router program.
#pragma once

#include <string>
#include <string_view>

namespace vexa::router::platform {

// Leading and trailing blanks, tabs and line ends removed.
std::string TrimSpace(std::string_view text);

}  // namespace vexa::router::platform
