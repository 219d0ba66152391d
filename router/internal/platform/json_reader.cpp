#include "router/internal/platform/json_reader.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "router/internal/platform/text.h"

namespace vexa::router::platform {

namespace {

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

std::string InvalidCharacter(std::string_view input, size_t offset) {
  return "invalid character " + QuotedCharAt(input, offset - 1) + " at offset " + std::to_string(offset);
}

// The text for the parser's error at `position` (the bytes read, the
// offending one included).
std::string SyntaxError(std::string_view input, size_t position) {
  if (position == 0 || position > input.size()) return "unexpected end of JSON input";
  if (position == input.size() && input.back() != '}' && input.back() != ']' &&
      std::isspace(static_cast<unsigned char>(input.back())))
    return "unexpected end of JSON input";
  return InvalidCharacter(input, position);
}

// Where the bracket that goes past the nesting bound is: the text up to it is
// valid JSON (the parser got that far), so brackets inside strings are all
// that must be told apart.
size_t TooDeepAt(std::string_view input) {
  int depth = 0;
  for (size_t i = 0; i < input.size(); ++i) {
    char c = input[i];
    if (c == '"') {  // past the string; an escape takes the byte after it along
      for (++i; i < input.size() && input[i] != '"'; ++i)
        if (input[i] == '\\') ++i;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxJsonDepth) return i + 1;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return input.size();
}

// Hands every event on to the reader's handler and counts the nesting.
class DepthGuard : public JsonEvents {
 public:
  explicit DepthGuard(JsonEvents& inner) : inner_(inner) {}

  bool too_deep = false;
  // Two plain fields rather than an optional offset: g++ 12 at -O3 takes the
  // optional's value for read before it is set (-Wmaybe-uninitialized) once
  // the parse is inlined here, which fails the release build.
  bool failed = false;
  size_t error_at = 0;

  bool null() override { return inner_.null(); }
  bool boolean(bool b) override { return inner_.boolean(b); }
  bool number_integer(number_integer_t v) override { return inner_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) override { return inner_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) override { return inner_.number_float(v, s); }
  bool string(string_t& s) override { return inner_.string(s); }
  bool binary(binary_t& b) override { return inner_.binary(b); }
  bool start_object(std::size_t n) override { return Open() && inner_.start_object(n); }
  bool end_object() override {
    --depth_;
    return inner_.end_object();
  }
  bool start_array(std::size_t n) override { return Open() && inner_.start_array(n); }
  bool end_array() override {
    --depth_;
    return inner_.end_array();
  }
  bool key(string_t& k) override { return inner_.key(k); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    failed = true;
    error_at = position;
    return false;
  }

 private:
  bool Open() {
    if (++depth_ <= kMaxJsonDepth) return true;
    too_deep = true;
    return false;
  }
  JsonEvents& inner_;
  int depth_ = 0;
};

// Accepts every event: the syntax check alone.
class NoEvents : public JsonEvents {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool key(string_t&) override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

// Collects the top-level members in input order; assignments are applied only
// after the whole text parsed, so invalid JSON sets nothing.
class Collector : public JsonEvents {
 public:
  Collector(std::string_view record, std::span<const JsonTextField> fields) : record_(record), fields_(fields) {}

  std::vector<std::pair<int, std::string>> assignments;
  std::vector<std::pair<int, bool>> flag_assignments;
  std::optional<std::string> type_error;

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
    if (depth_ == 1) field_ = FindJsonField(fields_, k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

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

  std::string_view record_;
  std::span<const JsonTextField> fields_;
  int depth_ = 0;
  int field_ = -1;
};

}  // namespace

std::optional<std::string> ParseJsonEvents(std::string_view input, JsonEvents& events) {
  // The parser takes a NUL byte outside a string for the end of its input,
  // so "1\0}" would pass as 1: the text before the first NUL is parsed, and
  // the NUL is the error unless one comes before it.
  const size_t nul = input.find('\0');
  const std::string_view text = input.substr(0, nul);
  DepthGuard guard(events);
  const bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &guard);
  if (guard.too_deep) return InvalidCharacter(input, TooDeepAt(text));
  if (guard.failed) {
    std::string error = SyntaxError(text, guard.error_at);
    if (nul == std::string_view::npos || error != "unexpected end of JSON input") return error;
  } else if (!parsed || nul == std::string_view::npos) {
    return std::nullopt;
  }
  return InvalidCharacter(input, nul + 1);
}

namespace {

// Pulled input as the parser reads it: a character at a time from a buffer
// refilled by the pull. An iterator rather than a stream buffer, because
// std::istream would bring C++ streams and locales into the router program. A
// NUL byte ends the input there, which the parser would take for the end
// anyway, and says it saw one.
struct PullSource {
  explicit PullSource(const JsonPull& p) : pull(p) {}
  // False at the end of the input (or at a NUL byte); throws PullFailed when
  // the pull does.
  bool Fill();

  const JsonPull& pull;
  char buf[16384];
  size_t pos = 0;
  size_t len = 0;
  size_t pulled = 0;  // bytes the pull gave, for the error's offset
  bool nul = false;
};

// Thrown from inside the parser when a pull fails, and caught around it. A
// read that ends in the middle of a token (a reply cut off, or stopped by its
// time limit or its cap) would otherwise reach the parser as the end of the
// input, and the parser's syntax error quotes the whole token it was reading,
// escaped twice, joined into a message and copied into an exception: a
// string of tens of megabytes then cost several times its size just as the
// read failed.
struct PullFailed {};

bool PullSource::Fill() {
  if (nul) return false;
  std::optional<size_t> got = pull(buf, sizeof buf);
  if (!got) throw PullFailed{};
  size_t n = std::min(*got, sizeof buf);
  pulled += n;
  if (const void* at = std::memchr(buf, '\0', n)) {
    nul = true;
    n = static_cast<size_t>(static_cast<const char*>(at) - buf);
  }
  pos = 0;
  len = n;
  return n > 0;
}

class PullIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  PullIterator() = default;  // the end
  explicit PullIterator(PullSource* source) : source_(source->Fill() ? source : nullptr) {}

  const char& operator*() const { return source_->buf[source_->pos]; }
  PullIterator& operator++() {
    if (++source_->pos == source_->len && !source_->Fill()) source_ = nullptr;
    return *this;
  }
  bool operator==(const PullIterator& other) const { return source_ == other.source_; }
  bool operator!=(const PullIterator& other) const { return source_ != other.source_; }

 private:
  PullSource* source_ = nullptr;
};

}  // namespace

std::optional<std::string> ParseJsonEvents(const JsonPull& pull, JsonEvents& events) {
  PullSource source(pull);
  DepthGuard guard(events);
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(PullIterator(&source), PullIterator(), &guard);
  } catch (const PullFailed&) {
    return "invalid JSON: the read failed after " + std::to_string(source.pulled) + " bytes";
  }
  if (guard.too_deep) return "invalid JSON: nested too deeply";
  if (guard.failed) return "invalid JSON at offset " + std::to_string(guard.error_at);
  if (!parsed || !source.nul) return std::nullopt;
  return "invalid JSON: a NUL byte";
}

std::optional<std::string> CheckJson(std::string_view input) {
  NoEvents none;
  return ParseJsonEvents(input, none);
}

bool BlankJson(std::string_view input) {
  for (char c : input)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

int FindJsonField(std::span<const JsonTextField> fields, std::string_view key) {
  for (size_t i = 0; i < fields.size(); ++i)
    if (fields[i].key == key) return static_cast<int>(i);
  for (size_t i = 0; i < fields.size(); ++i)
    if (EqualFoldAscii(fields[i].key, key)) return static_cast<int>(i);
  return -1;
}

Status ReadJsonObject(std::string_view input, std::string_view record, std::span<const JsonTextField> fields) {
  if (BlankJson(input)) return {};
  Collector collector(record, fields);
  if (auto syntax = ParseJsonEvents(input, collector)) return Fail(*syntax);
  for (auto& [index, value] : collector.assignments) *fields[index].value = std::move(value);
  for (auto [index, flag] : collector.flag_assignments) *fields[index].flag = flag;
  if (collector.type_error) return Fail(*collector.type_error);
  return {};
}

}  // namespace vexa::router::platform
