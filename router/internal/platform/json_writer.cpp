#include "router/internal/platform/json_writer.h"

#include <charconv>
#include <cmath>

#include "router/internal/platform/json_reader.h"
#include "router/internal/platform/text.h"

namespace vexa::router::platform {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

bool IsLineSeparator(std::string_view s, size_t i) {  // U+2028 or U+2029
  return i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 &&
         static_cast<unsigned char>(s[i + 1]) == 0x80 && (static_cast<unsigned char>(s[i + 2]) & ~1u) == 0xA8;
}

// Compact form of valid JSON text: whitespace outside strings dropped, the
// HTML-sensitive characters and line separators inside strings escaped.
std::string CompactRaw(std::string_view json) {
  std::string out;
  bool in_string = false, escaped = false;
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (!in_string && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) continue;
    if (c == '<' || c == '>' || c == '&') {
      AppendUnicodeEscape(out, static_cast<unsigned char>(c));
      continue;
    }
    if (IsLineSeparator(json, i)) {
      AppendUnicodeEscape(out, 0x2028 | (static_cast<unsigned char>(json[i + 2]) & 1));
      i += 2;
      continue;
    }
    out += c;
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    }
  }
  return out;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&': AppendUnicodeEscape(out, c); break;
        default:
          if (c < 0x20) AppendUnicodeEscape(out, c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (IsLineSeparator(s, i)) {
      AppendUnicodeEscape(out, 0x2028 | (static_cast<unsigned char>(s[i + 2]) & 1));
      i += 3;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

std::string IndentJson(std::string_view compact) {
  std::string out;
  int depth = 0;
  bool need_indent = false, in_string = false, escaped = false;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  for (char c : compact) {
    if (in_string) {
      out += c;
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '{': case '[':
        need_indent = true;
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case '}': case ']':
        if (need_indent) {
          need_indent = false;  // empty object or array stays closed
        } else {
          --depth;
          newline();
        }
        out += c;
        break;
      case '"':
        in_string = true;
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

void JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  first_.push_back(true);
}

void JsonWriter::EndObject() {
  out_ += '}';
  first_.pop_back();
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  first_.push_back(true);
}

void JsonWriter::EndArray() {
  out_ += ']';
  first_.pop_back();
}

void JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendJsonString(out_, key);
  out_ += ':';
  after_key_ = true;
}

void JsonWriter::String(std::string_view text) {
  BeforeValue();
  AppendJsonString(out_, text);
}

void JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
}

void JsonWriter::Int(std::int64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
}

void JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
}

void JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  // Checked as the router reads JSON from outside: a text nested past the
  // bound fails too, since its layout grows with the square of its depth.
  if (CheckJson(json)) {
    if (error_.empty()) error_ = "json: invalid raw JSON value";
    out_ += "null";
    return;
  }
  out_ += CompactRaw(json);
}

void JsonWriter::Value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object:
      BeginObject();
      for (const auto& [key, member] : value.items()) {
        Key(key);
        Value(member);
      }
      EndObject();
      break;
    case nlohmann::json::value_t::array:
      BeginArray();
      for (const auto& member : value) Value(member);
      EndArray();
      break;
    case nlohmann::json::value_t::string:
      String(value.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::boolean:
      Bool(value.get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
      Int(value.get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      BeforeValue();
      out_ += std::to_string(value.get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::null:
      Null();
      break;
    case nlohmann::json::value_t::number_float:
      BeforeValue();
      if (!AppendJsonNumber(out_, value.get<double>()) && error_.empty())
        error_ = "json: unsupported value: " + value.dump();
      break;
    default:  // binary: no JSON text holds it
      BeforeValue();
      out_ += "null";
      if (error_.empty()) error_ = "json: unsupported value: binary";
  }
}

void JsonWriter::TextField(std::string_view key, std::string_view text, Omit omit) {
  if (omit == Omit::kWhenEmpty && text.empty()) return;
  Key(key);
  String(text);
}

void JsonWriter::BoolField(std::string_view key, bool value, Omit omit) {
  if (omit == Omit::kWhenEmpty && !value) return;
  Key(key);
  Bool(value);
}

void JsonWriter::IntField(std::string_view key, std::int64_t value, Omit omit) {
  if (omit == Omit::kWhenEmpty && value == 0) return;
  Key(key);
  Int(value);
}

void JsonWriter::RawField(std::string_view key, std::string_view json, Omit omit) {
  if (omit == Omit::kWhenEmpty && json.empty()) return;
  Key(key);
  if (json.empty()) Null();
  else Raw(json);
}

void JsonWriter::TextListField(std::string_view key, const std::vector<std::string>& list, Omit omit) {
  if (omit == Omit::kWhenEmpty && list.empty()) return;
  Key(key);
  BeginArray();
  for (const auto& item : list) String(item);
  EndArray();
}

Result<std::string> JsonWriter::Finish() const {
  if (!error_.empty()) return Fail(error_);
  return IndentJson(out_);
}

Result<std::string> JsonWriter::FinishCompact() const {
  if (!error_.empty()) return Fail(error_);
  return out_;
}

bool AppendJsonNumber(std::string& out, double value) {
  if (!std::isfinite(value)) return false;
  // The shortest digits that read back the same, as d.ddde[+-]XX.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) return false;
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  size_t e_at = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_at);
  int exponent = std::stoi(std::string(sci.substr(e_at + 1)));
  double magnitude = std::fabs(value);
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    out += mantissa;
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    out += std::to_string(std::abs(exponent));  // 1e-7, not 1e-07
    return true;
  }
  std::string digits;
  bool negative = false;
  for (char c : mantissa) {
    if (c == '-') negative = true;
    else if (c != '.') digits += c;
  }
  if (negative) out += '-';
  const int n = static_cast<int>(digits.size());
  if (exponent >= n - 1) {
    out += digits;
    out.append(static_cast<size_t>(exponent - (n - 1)), '0');
  } else if (exponent >= 0) {
    out.append(digits, 0, static_cast<size_t>(exponent + 1));
    out += '.';
    out.append(digits, static_cast<size_t>(exponent + 1));
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  }
  return true;
}

}  // namespace vexa::router::platform
