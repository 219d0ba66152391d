#include "src/ssh/command_output.h"

#include "src/text/redaction.h"
#include "src/text/utf8.h"

namespace vexa::desktop {

std::string router_stderr(const CommandOutput& output, bool trimmed) {
  return hide_sensitive_lines(trimmed ? trim(output.stderr_text) : std::string_view(output.stderr_text));
}

std::string status_and_stderr(const CommandOutput& output, bool trimmed) {
  return "status=" + std::to_string(output.status) + " stderr=" + router_stderr(output, trimmed);
}

}  // namespace vexa::desktop
