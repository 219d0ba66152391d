// Quoting of values placed into router shell commands. Every variable value goes
// through shell_escape_single; constant words (package names, fixed paths, UCI
// option paths) are written as they are.
#pragma once

#include <string>
#include <string_view>

namespace vexa::desktop {

// `value` between single quotes, each inner single quote written as '\''. The
// router's shell then takes the value literally: $( ), backticks, ; and line
// feeds run nothing.
std::string shell_escape_single(std::string_view value);

}  // namespace vexa::desktop
