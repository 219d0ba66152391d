// What the plan-apply job's log says about the apply: the job prints the
// lifecycle update's reply, and a failed one also a line of its message.
#pragma once

#include <optional>
#include <string>

namespace vexa::router::service {

struct PlanApplyOutcome {
  std::string state;  // "prepared", "success", "failed" or "timeout"
  std::string code;   // with "failed": what failed
  bool operator==(const PlanApplyOutcome&) const = default;
};

// The outcome the log decides, or none while it decides nothing yet. The
// whole log read as one reply is compared by its message; otherwise the first
// rule whose words it holds decides; otherwise a log of an update that failed
// (a reply with ok false, or the command line's "lifecycle failed: CODE"
// line) is "failed" with its code, whatever the code.
std::optional<PlanApplyOutcome> ClassifyPlanApplyOutput(const std::string& text);

}  // namespace vexa::router::service
