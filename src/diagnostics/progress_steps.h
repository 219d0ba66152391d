// Progress of long router operations: each step is recorded as a DeployStep in
// the operation's result and, when a window is there, sent live as one
// `deploy_log` line ("✓ name: message" or "✗ name: message"); free-text lines
// (warnings, remarks) are sent as they are. Every line and every step message
// is redacted (src/text/redaction.h) and then sent in the printable, bounded
// form of src/text/text_format.h (printable_line); a step's message is kept in
// that form in the result as well.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/local/application_handle.h"
#include "src/records.h"
#include "src/text/redaction.h"

namespace vexa::desktop {

inline constexpr std::string_view kDeployLogEvent = "deploy_log";

// "✓ name: message" when the step is ok, "✗ name: message" when not.
std::string format_step_line(const DeployStep& step);

// Emits printable_line(redaction.apply(text)) as a deploy_log line; without a
// handle, does nothing.
void log_step(ApplicationHandle* handle, std::string_view text, const Redaction& redaction);

// Appends the step, its message as printable_line(redaction.apply(message)), to
// `steps` (always), then emits its line.
void push_step(std::vector<DeployStep>& steps, ApplicationHandle* handle, std::string name, bool ok,
               std::string message, const Redaction& redaction);

// Emits the line of a step built elsewhere (and kept elsewhere).
void log_deploy_step(ApplicationHandle* handle, const DeployStep& step);

}  // namespace vexa::desktop
