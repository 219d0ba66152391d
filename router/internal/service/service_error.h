// ServiceError: an error of a service step, carried as a value: its message
// code and, for the controller's region errors, a detail code. A few errors
// are fixed values that callers recognise by their kind, never by their text.
#pragma once

#include <string>

namespace vexa::router::service {

struct ServiceError {
  enum class Kind {
    kPlain,
    kRegionApply,  // regionApplyError: message and code both reach the caller's reply
    kAPINotReady,  // errAPINotReady: the kernel's controller never answered
  };
  Kind kind = Kind::kPlain;
  std::string message;
  std::string code;

  // The error text is the message alone.
  const std::string& Error() const { return message; }
};

inline ServiceError regionApplyError(std::string message, std::string code = "") {
  return ServiceError{ServiceError::Kind::kRegionApply, std::move(message), std::move(code)};
}

inline const ServiceError errAPINotReady{ServiceError::Kind::kAPINotReady, "api_not_ready", ""};

inline bool isAPINotReady(const ServiceError& e) { return e.kind == ServiceError::Kind::kAPINotReady; }

// The outcome of a step that reports a message code and a detail rather than
// an error (the controller client's mode and group steps, the profile's mode).
struct StepOutcome {
  bool ok = true;
  std::string message;
  std::string detail;
};

}  // namespace vexa::router::service
