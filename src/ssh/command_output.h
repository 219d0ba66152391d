// CommandOutput: what one remote command that ran to its end gave back, and
// the forms in which the program's own texts carry a router's standard error.
#pragma once

#include <cstdint>
#include <string>

namespace vexa::desktop {

struct CommandOutput {
  std::string stdout_text;  // whole standard output, as UTF-8
  std::string stderr_text;  // whole standard error, as UTF-8
  std::int32_t status = 0;  // exit status the router reported; never 0 for a command ended by a signal
};

// The command's standard error as an error text or step message carries it
// (trimmed of white space at both ends when `trimmed`), its sensitive lines
// hidden (hide_sensitive_lines, src/text/redaction.h): the redaction of the
// whole text then has nothing to hide on the program's own line, and the
// code before the router's words stays.
std::string router_stderr(const CommandOutput& output, bool trimmed);

// "status=<status> stderr=<router_stderr>".
std::string status_and_stderr(const CommandOutput& output, bool trimmed);

}  // namespace vexa::desktop
