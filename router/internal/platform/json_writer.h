// JsonWriter: the router's one JSON writer, in the form its callers expect:
// members in the order written, map-built objects (nlohmann::json values, kept
// in a std::map) with sorted keys, strings escaped as Go's encoder does ("<",
// ">", "&", U+2028 and U+2029 as \u escapes, invalid UTF-8 as \ufffd), raw JSON
// members laid out with the rest, and the result indented by two spaces.
//
// The writer builds compact JSON and then lays it out, so a raw member is
// re-indented exactly like the members around it. A raw member that is not
// valid JSON, or is nested past the bound of JSON read from outside
// (json_reader.h), fails the whole document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "router/internal/platform/result.h"

namespace vexa::router::platform {

enum class Omit { kNever, kWhenEmpty };

class JsonWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view text);
  void Bool(bool value);
  void Int(std::int64_t value);
  void Null();
  // A JSON text received from elsewhere, written as that value.
  void Raw(std::string_view json);
  // A map-built value: object keys come out sorted.
  void Value(const nlohmann::json& value);

  // Object members; with Omit::kWhenEmpty an empty text, false, zero, an empty
  // list or an empty raw text leaves the member out.
  void TextField(std::string_view key, std::string_view text, Omit omit = Omit::kNever);
  void BoolField(std::string_view key, bool value, Omit omit = Omit::kNever);
  void IntField(std::string_view key, std::int64_t value, Omit omit = Omit::kNever);
  void RawField(std::string_view key, std::string_view json, Omit omit = Omit::kNever);
  void TextListField(std::string_view key, const std::vector<std::string>& list, Omit omit = Omit::kNever);

  // The document indented by two spaces per level, without a final newline.
  Result<std::string> Finish() const;
  // The document without any white space.
  Result<std::string> FinishCompact() const;

 private:
  void BeforeValue();
  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool after_key_ = false;
  std::string error_;
};

// Appends `text` as a JSON string literal with the escaping described above.
void AppendJsonString(std::string& out, std::string_view text);
// Appends a double as Go's encoder writes it: the fewest digits that read
// back the same, in plain notation from 1e-6 up to 1e21 (5.0 as 5, 1e20 as
// 100000000000000000000), outside it as 1e-7 or 1e+21. False for NaN and
// the infinities, which JSON cannot hold.
bool AppendJsonNumber(std::string& out, double value);
// Lays out compact JSON with two-space indentation (empty {} and [] stay closed).
std::string IndentJson(std::string_view compact);

}  // namespace vexa::router::platform
