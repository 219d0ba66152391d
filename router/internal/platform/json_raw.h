// Reading values out of JSON text without a tree: each value is a view of its
// exact bytes in the text, so a reply's raw members (the account service's
// profile and services) are kept as received and read later, member by
// member, at the cost of the members read.
//
// Every function here takes text that CheckJson (json_reader.h) has accepted:
// valid JSON, nested within kMaxJsonDepth. On other text the results are
// unspecified but memory-safe.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vexa::router::platform {

// What a value is, by its first byte.
enum class JsonKind { kObject, kArray, kString, kNumber, kBool, kNull };
JsonKind KindOfJson(std::string_view value);

// The members of an object, in order: each key decoded, each value as its
// bytes (surrounding white space removed).
class JsonMembers {
 public:
  explicit JsonMembers(std::string_view object);
  bool Next(std::string& key, std::string_view& value);

 private:
  std::string_view text_;
  size_t at_;
};

// The elements of an array, in order.
class JsonElements {
 public:
  explicit JsonElements(std::string_view array);
  bool Next(std::string_view& value);

 private:
  std::string_view text_;
  size_t at_;
};

// A string value decoded; nothing for a value of another kind.
std::optional<std::string> JsonStringValue(std::string_view value);
// A number value as a double, as a decoder into a double reads it: out of
// range (1e400) is nothing; underflow reads as the nearest double.
std::optional<double> JsonNumberValue(std::string_view value);

// The value written again without white space: object members in ascending
// byte order of their keys (of equal keys the last one), members whose key is
// one of `drop` left out at every depth, numbers as doubles in their shortest
// form (JsonWriter's numbers; one no double holds as it was written), strings
// escaped as JsonWriter escapes them. Its recursion follows the nesting, which
// CheckJson has bounded.
std::string CompactSortedJson(std::string_view value, std::span<const std::string_view> drop = {});

}  // namespace vexa::router::platform
