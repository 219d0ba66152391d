#include "src/diagnostics/progress_steps.h"

#include <nlohmann/json.hpp>

namespace vexa::deploy {

std::string format_step_line(const DeployStep& step) {
  return std::string(step.ok ? "\u2713" : "\u2717") + " " + step.name + ": " + step.message;
}

void log_step(ApplicationHandle* handle, std::string_view text) {
  if (handle == nullptr) return;
  // The payload is the line as one JSON string. Router output may hold bytes
  // that are not UTF-8; they travel as replacement characters instead of
  // losing the line.
  std::string payload =
      nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  (void)handle->emit(kDeployLogEvent, payload);  // a lost line is not an error of the operation
}

void push_step(std::vector<DeployStep>& steps, ApplicationHandle* handle, std::string name, bool ok,
               std::string message) {
  steps.push_back(DeployStep{std::move(name), ok, std::move(message)});
  log_deploy_step(handle, steps.back());
}

void log_deploy_step(ApplicationHandle* handle, const DeployStep& step) {
  if (handle == nullptr) return;
  log_step(handle, format_step_line(step));
}

}  // namespace vexa::deploy
