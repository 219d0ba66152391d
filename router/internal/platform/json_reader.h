// Reading a record from JSON text. Requests hold only text members, so a
// record names its members as (key, destination) pairs; a reply read back
// (the daemon's {ok, message}) also has a boolean member.
//
// The rules: blank input (empty or only white space) is the empty request and
// no error; a key matches a member exactly first, then without regard to
// ASCII letter case; unknown keys are ignored; null leaves a member empty.
// Input that is not valid JSON sets nothing and is an error. A member of the
// wrong type stays empty while the others are taken, and the first such
// mismatch is reported as the error, so callers that ignore decoding errors
// still get the good members.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "router/internal/platform/result.h"

namespace vexa::router::platform {

struct JsonTextField {
  std::string_view key;
  std::string* value;     // a text member
  bool* flag = nullptr;   // or, with `value` null, a boolean member
};

Status ReadJsonObject(std::string_view input, std::string_view record, std::span<const JsonTextField> fields);

}  // namespace vexa::router::platform
