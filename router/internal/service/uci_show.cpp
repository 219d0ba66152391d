#include "router/internal/service/uci_show.h"

#include <optional>

namespace vexa::router::service {

namespace {

// Where the next line starts after the line break at or after `at`.
size_t nextLine(std::string_view shown, size_t at) {
  size_t next = shown.find('\n', at);
  return next == std::string_view::npos ? shown.size() : next + 1;
}

// The single-quoted value whose opening quote is at `i`, uci's '\'' read as
// one quote; `i` is left past its closing quote. Nothing when the text ends
// inside it.
std::optional<std::string> readQuoted(std::string_view shown, size_t& i) {
  std::string value;
  ++i;
  while (i < shown.size()) {
    if (shown[i] != '\'') {
      value += shown[i++];
      continue;
    }
    if (shown.substr(i, 4) == "'\\''") {
      value += '\'';
      i += 4;
      continue;
    }
    ++i;  // the closing quote
    return value;
  }
  return std::nullopt;
}

// The quoted values from `i` to the end of their line (a value may hold line
// breaks), each followed by at most one space. Nothing when anything else
// stands among them or the last is not closed.
std::optional<std::vector<std::string>> readValues(std::string_view shown, size_t& i) {
  std::vector<std::string> values;
  while (i < shown.size() && shown[i] != '\n') {
    if (shown[i] != '\'') return std::nullopt;
    auto value = readQuoted(shown, i);
    if (!value) return std::nullopt;
    values.push_back(std::move(*value));
    if (i < shown.size() && shown[i] == ' ') ++i;
  }
  return values;
}

}  // namespace

std::vector<UciShowEntry> parseUciShow(std::string_view shown) {
  std::vector<UciShowEntry> entries;
  size_t i = 0;
  while (i < shown.size()) {
    size_t eq = shown.find('=', i);
    size_t nl = shown.find('\n', i);
    if (eq == std::string_view::npos || (nl != std::string_view::npos && nl < eq)) {
      i = nextLine(shown, i);  // not an entry
      continue;
    }
    UciShowEntry entry;
    entry.name = std::string(shown.substr(i, eq - i));
    i = eq + 1;
    if (i < shown.size() && shown[i] != '\'' && shown[i] != '\n') {
      // A section's type: unquoted, up to the end of the line.
      size_t end = nl == std::string_view::npos ? shown.size() : nl;
      entry.values.emplace_back(shown.substr(i, end - i));
      entry.section = true;
      entries.push_back(std::move(entry));
      i = nextLine(shown, end);
      continue;
    }
    auto values = readValues(shown, i);
    if (values && !values->empty()) {
      entry.values = std::move(*values);
      entries.push_back(std::move(entry));
    }
    i = nextLine(shown, i);
  }
  return entries;
}

}  // namespace vexa::router::service
