// Result<T>: the value of a router operation, or its error. Errors travel in
// this shape, and the daemon and the command line turn them into replies and
// printed lines at their edge. Two records beside it carry an outcome rather
// than a failure: `LifecycleResult` (service/lifecycle_steps.h) is the reply record of a
// lifecycle action, its ok and code as the reply writes them, and
// `CommandResult` (runner.h) is the runner's outcome of one program, its
// output kept even when the program failed.
// The desktop's Result (src/result.h) is a near copy by design: the router
// program shares no code with the desktop side, so each keeps its own.
// Error texts are the system's own snake_case codes or short phrases; callers
// hand them on unchanged, so no exception crosses a module border. An error may
// also carry the errno of the system call it came from, so callers can tell
// "no such file" or "connection refused" apart without parsing text, and a
// detail the reply shows beside the code (an HTTP status, the kernel's choice).
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace vexa::router::platform {

struct Error {
  std::string text;
  int sys_errno = 0;   // errno at the root of the error; 0 when none
  std::string detail;  // shown beside the code in a reply; empty when none
};

inline Error Fail(std::string text, int sys_errno = 0) { return Error{std::move(text), sys_errno, {}}; }
inline Error Fail(std::string text, std::string detail) { return Error{std::move(text), 0, std::move(detail)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { return std::get<1>(v_).text; }
  const Error& err() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_.text; }
  const Error& err() const { return error_; }

 private:
  Error error_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace vexa::router::platform
