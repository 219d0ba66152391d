#include "router/internal/platform/json_raw.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

#include "router/internal/platform/json_writer.h"

namespace vexa::router::platform {

namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view t, size_t i) {
  while (i < t.size() && IsJsonSpace(t[i])) ++i;
  return i;
}

// Past the string whose opening quote is at `i`.
size_t SkipString(std::string_view t, size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') ++i;
    else if (t[i] == '"') return i + 1;
  }
  return t.size();
}

// Past the value that begins at `i`; containers by counting brackets, so no
// recursion whatever the nesting.
size_t SkipValue(std::string_view t, size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return SkipString(t, i);
  if (t[i] == '{' || t[i] == '[') {
    size_t depth = 0;
    for (; i < t.size(); ++i) {
      char c = t[i];
      if (c == '"') {
        i = SkipString(t, i) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return t.size();
  }
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && !IsJsonSpace(t[i])) ++i;
  return i;
}

// Past the opening bracket of the container at the start of `t`.
size_t Opened(std::string_view t) { return std::min(SkipSpace(t, 0) + 1, t.size()); }

void WriteSorted(std::string_view value, std::span<const std::string_view> drop, std::string& out) {
  switch (KindOfJson(value)) {
    case JsonKind::kObject: {
      struct Member {
        std::string key;
        std::string_view value;
      };
      std::vector<Member> members;
      JsonMembers reader(value);
      Member m;
      while (reader.Next(m.key, m.value))
        if (std::find(drop.begin(), drop.end(), m.key) == drop.end()) members.push_back(std::move(m));
      std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
      out += '{';
      bool first = true;
      for (size_t i = 0; i < members.size(); ++i) {
        if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;  // a later one wins
        if (!first) out += ',';
        first = false;
        AppendJsonString(out, members[i].key);
        out += ':';
        WriteSorted(members[i].value, drop, out);
      }
      out += '}';
      return;
    }
    case JsonKind::kArray: {
      out += '[';
      JsonElements reader(value);
      std::string_view element;
      for (bool first = true; reader.Next(element); first = false) {
        if (!first) out += ',';
        WriteSorted(element, drop, out);
      }
      out += ']';
      return;
    }
    case JsonKind::kString:
      AppendJsonString(out, JsonStringValue(value).value_or(""));
      return;
    case JsonKind::kNumber: {
      // A number no double holds (1e400) stays as it was written.
      auto number = JsonNumberValue(value);
      if (!number || !AppendJsonNumber(out, *number)) out += value;
      return;
    }
    case JsonKind::kBool:
    case JsonKind::kNull:
      out += value;
      return;
  }
}

}  // namespace

JsonKind KindOfJson(std::string_view value) {
  size_t i = SkipSpace(value, 0);
  switch (i < value.size() ? value[i] : 'n') {
    case '{': return JsonKind::kObject;
    case '[': return JsonKind::kArray;
    case '"': return JsonKind::kString;
    case 't': case 'f': return JsonKind::kBool;
    case 'n': return JsonKind::kNull;
    default: return JsonKind::kNumber;
  }
}

JsonMembers::JsonMembers(std::string_view object) : text_(object), at_(Opened(object)) {}

bool JsonMembers::Next(std::string& key, std::string_view& value) {
  at_ = SkipSpace(text_, at_);
  if (at_ >= text_.size() || text_[at_] != '"') return false;
  size_t key_end = SkipString(text_, at_);
  key = JsonStringValue(text_.substr(at_, key_end - at_)).value_or("");
  at_ = SkipSpace(text_, key_end) + 1;  // past ':'
  size_t start = SkipSpace(text_, at_);
  at_ = SkipValue(text_, start);
  value = text_.substr(start, at_ - start);
  at_ = SkipSpace(text_, at_);
  if (at_ < text_.size() && text_[at_] == ',') ++at_;
  return true;
}

JsonElements::JsonElements(std::string_view array) : text_(array), at_(Opened(array)) {}

bool JsonElements::Next(std::string_view& value) {
  at_ = SkipSpace(text_, at_);
  if (at_ >= text_.size() || text_[at_] == ']') return false;
  size_t start = at_;
  at_ = SkipValue(text_, start);
  value = text_.substr(start, at_ - start);
  at_ = SkipSpace(text_, at_);
  if (at_ < text_.size() && text_[at_] == ',') ++at_;
  return true;
}

std::optional<std::string> JsonStringValue(std::string_view value) {
  if (KindOfJson(value) != JsonKind::kString) return std::nullopt;
  value = value.substr(SkipSpace(value, 0));
  while (!value.empty() && IsJsonSpace(value.back())) value.remove_suffix(1);
  if (value.size() < 2) return std::string();
  std::string_view inner = value.substr(1, value.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  // Escapes (surrogate pairs among them) are the JSON library's to decode.
  auto decoded = nlohmann::json::parse(value, nullptr, false);
  if (!decoded.is_string()) return std::nullopt;
  return decoded.get<std::string>();
}

std::optional<double> JsonNumberValue(std::string_view value) {
  if (KindOfJson(value) != JsonKind::kNumber) return std::nullopt;
  std::string digits(value.substr(SkipSpace(value, 0)));
  while (!digits.empty() && IsJsonSpace(digits.back())) digits.pop_back();
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(digits.c_str(), &end);
  if (end == digits.c_str() || !std::isfinite(d)) return std::nullopt;
  return d;
}

std::string CompactSortedJson(std::string_view value, std::span<const std::string_view> drop) {
  std::string out;
  WriteSorted(value, drop, out);
  return out;
}

}  // namespace vexa::router::platform
