#include "router/internal/platform/json_reader.h"

#include <cctype>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "router/internal/platform/text.h"

namespace vexa::router::platform {

namespace {

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

int FindField(std::span<const JsonTextField> fields, std::string_view key) {
  for (size_t i = 0; i < fields.size(); ++i)
    if (fields[i].key == key) return static_cast<int>(i);
  for (size_t i = 0; i < fields.size(); ++i)
    if (EqualFoldAscii(fields[i].key, key)) return static_cast<int>(i);
  return -1;
}

// The character at byte `i` for an error text, in single quotes: whole when
// it is valid UTF-8, control characters escaped, and a byte that begins no
// valid sequence shown as U+FFFD, so input never reaches the text raw.
std::string QuotedCharAt(std::string_view input, size_t i) {
  size_t n = Utf8SequenceLength(input, i);
  if (n == 0) return "'\xEF\xBF\xBD'";
  unsigned char c = static_cast<unsigned char>(input[i]);
  if (n > 1) {
    bool c1 = c == 0xC2 && static_cast<unsigned char>(input[i + 1]) < 0xA0;
    if (!c1) return "'" + std::string(input.substr(i, n)) + "'";
    c = static_cast<unsigned char>(input[i + 1]);  // C1 controls: escaped like the others
  }
  switch (c) {
    case '\'': return "'\\''";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
  }
  if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  char buf[16];
  if (c < 0x80) std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
  else std::snprintf(buf, sizeof buf, "'\\u%04x'", c);
  return buf;
}

// Collects the top-level members in input order; assignments are applied only
// after the whole text parsed, so invalid JSON sets nothing.
class Collector : public nlohmann::json_sax<nlohmann::json> {
 public:
  Collector(std::string_view input, std::string_view record, std::span<const JsonTextField> fields)
      : input_(input), record_(record), fields_(fields) {}

  std::vector<std::pair<int, std::string>> assignments;
  std::vector<std::pair<int, bool>> flag_assignments;
  std::optional<std::string> type_error;
  std::optional<std::string> syntax_error;

  bool null() override { return Scalar(nullptr); }
  bool boolean(bool b) override {
    if (depth_ == 1 && field_ >= 0 && IsFlag()) flag_assignments.emplace_back(field_, b);
    else Scalar("bool");
    return true;
  }
  bool number_integer(number_integer_t) override { return Scalar("number"); }
  bool number_unsigned(number_unsigned_t) override { return Scalar("number"); }
  bool number_float(number_float_t, const string_t&) override { return Scalar("number"); }
  bool binary(binary_t&) override { return Scalar("binary"); }
  bool string(string_t& s) override {
    if (depth_ == 1 && field_ >= 0 && !IsFlag()) assignments.emplace_back(field_, s);
    else Scalar("string");
    return true;
  }
  bool start_object(std::size_t) override { return Open("object", /*object=*/true); }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open("array", /*object=*/false); }
  bool end_array() override { return Close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) field_ = FindField(fields_, k);
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    if (position == 0 || position > input_.size()) {
      syntax_error = "unexpected end of JSON input";
    } else if (position == input_.size() && input_.back() != '}' && input_.back() != ']' &&
               std::isspace(static_cast<unsigned char>(input_.back()))) {
      syntax_error = "unexpected end of JSON input";
    } else {
      syntax_error = "invalid character " + QuotedCharAt(input_, position - 1) + " at offset " +
                     std::to_string(position);
    }
    return false;
  }

 private:
  bool Scalar(const char* kind) {
    if (kind && ((depth_ == 1 && field_ >= 0) || depth_ == 0)) Mismatch(kind);
    return true;
  }
  bool Open(const char* kind, bool object) {
    if ((depth_ == 1 && field_ >= 0) || (depth_ == 0 && !object)) Mismatch(kind);
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }
  bool IsFlag() const { return fields_[field_].flag != nullptr; }
  void Mismatch(const char* kind) {
    if (type_error) return;
    if (depth_ == 0)
      type_error = std::string("json: cannot unmarshal ") + kind + " into value of type " + std::string(record_);
    else
      type_error = std::string("json: cannot unmarshal ") + kind + " into field " + std::string(record_) + "." +
                   std::string(fields_[field_].key) + (IsFlag() ? " of type bool" : " of type string");
  }

  std::string_view input_;
  std::string_view record_;
  std::span<const JsonTextField> fields_;
  int depth_ = 0;
  int field_ = -1;
};

bool Blank(std::string_view s) {
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

Status ReadJsonObject(std::string_view input, std::string_view record, std::span<const JsonTextField> fields) {
  if (Blank(input)) return {};
  Collector collector(input, record, fields);
  nlohmann::json::sax_parse(input.begin(), input.end(), &collector);
  if (collector.syntax_error) return fail(*collector.syntax_error);
  for (auto& [index, value] : collector.assignments) *fields[index].value = std::move(value);
  for (auto [index, flag] : collector.flag_assignments) *fields[index].flag = flag;
  if (collector.type_error) return fail(*collector.type_error);
  return {};
}

}  // namespace vexa::router::platform
