// Strict reading of JSON from outside the program (account-service replies, the
// quickstart file): the text is checked against the shape of the expected record
// while it is parsed, so that a wrong type, a missing required key, a key given
// twice or trailing text is reported with the key and its position ("missing
// field `userid` at line 1 column 27"). Keys the shape does not declare are
// skipped whatever their value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/result.h"

namespace vexa::desktop {

struct JsonShape;

struct JsonField {
  std::string key;
  const JsonShape* shape;
  bool required;  // optional fields may be missing or null
};

struct JsonShape {
  enum class Kind { boolean, string, u64, f64, record, list, u64_or_string };
  Kind kind;
  // record: "struct ApiProfile"; u64_or_string: the type's name for its error.
  std::string name;
  std::vector<JsonField> fields;       // record
  const JsonShape* element = nullptr;  // list
  // record: also accepted as an array of its fields in order; this many leading
  // elements must be there, the rest may be left off.
  bool accepts_array = false;
  std::size_t array_min = 0;
};

extern const JsonShape kJsonBoolean;
extern const JsonShape kJsonString;
extern const JsonShape kJsonU64;
extern const JsonShape kJsonF64;

// Parses `text` (exactly one JSON value, white space around it allowed) against
// `shape`. The result holds only declared keys; an optional field that was
// missing or null is left out, an array-form record comes back as an object.
// The error is the reader's one-line description.
Result<nlohmann::json> read_strict_json(std::string_view text, const JsonShape& shape);

}  // namespace vexa::desktop
