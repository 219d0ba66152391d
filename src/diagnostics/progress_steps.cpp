#include "src/diagnostics/progress_steps.h"

#include <nlohmann/json.hpp>

#include "src/text/text_format.h"

namespace vexa::desktop {

std::string format_step_line(const DeployStep& step) {
  return std::string(step.ok ? "\u2713" : "\u2717") + " " + step.name + ": " + step.message;
}

void log_step(ApplicationHandle* handle, std::string_view text, const Redaction& redaction) {
  if (handle == nullptr) return;
  // The page appends the line to its terminal as it is: router output in it is
  // written as the developer command line prints it, so it can neither break
  // the line nor swell it. The payload is that line as one JSON string.
  std::string payload = nlohmann::json(printable_line(redaction.apply(text))).dump();
  (void)handle->emit(kDeployLogEvent, payload);  // a lost line is not an error of the operation
}

void push_step(std::vector<DeployStep>& steps, ApplicationHandle* handle, std::string name, bool ok,
               std::string message, const Redaction& redaction) {
  // Messages carry router output. Made printable and bounded here, they stay so
  // in every result and wherever a result's steps are shown: the page builds
  // its terminal lines from a reply's steps when it missed their events.
  steps.push_back(DeployStep{std::move(name), ok, printable_line(redaction.apply(message))});
  log_deploy_step(handle, steps.back());
}

void log_deploy_step(ApplicationHandle* handle, const DeployStep& step) {
  if (handle == nullptr) return;
  // Steps built elsewhere hold what their builder redacted.
  log_step(handle, format_step_line(step), Redaction());
}

}  // namespace vexa::desktop
