#include "router/internal/service/uci_show.h"

#include <algorithm>
#include <optional>
#include <set>

namespace vexa::router::service {

namespace {

// Where the next line starts after the line break at or after `at`.
size_t NextLine(std::string_view shown, size_t at) {
  size_t next = shown.find('\n', at);
  return next == std::string_view::npos ? shown.size() : next + 1;
}

// The single-quoted value whose opening quote is at `i`, uci's '\'' read as
// one quote; `i` is left past its closing quote. Nothing when the text ends
// inside it.
std::optional<std::string> ReadQuoted(std::string_view shown, size_t& i) {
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
std::optional<std::vector<std::string>> ReadValues(std::string_view shown, size_t& i) {
  std::vector<std::string> values;
  while (i < shown.size() && shown[i] != '\n') {
    if (shown[i] != '\'') return std::nullopt;
    auto value = ReadQuoted(shown, i);
    if (!value) return std::nullopt;
    values.push_back(std::move(*value));
    if (i < shown.size() && shown[i] == ' ') ++i;
  }
  return values;
}

// The entries of `shown`; with `strict`, nothing as soon as a line is not one.
std::optional<std::vector<UciShowEntry>> Parse(std::string_view shown, bool strict) {
  std::vector<UciShowEntry> entries;
  size_t i = 0;
  while (i < shown.size()) {
    size_t eq = shown.find('=', i);
    size_t nl = shown.find('\n', i);
    if (eq == std::string_view::npos || (nl != std::string_view::npos && nl < eq)) {
      if (strict) return std::nullopt;
      i = NextLine(shown, i);  // not an entry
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
      i = NextLine(shown, end);
      continue;
    }
    auto values = ReadValues(shown, i);
    if (values && !values->empty()) {
      entry.values = std::move(*values);
      entries.push_back(std::move(entry));
    } else if (strict) {
      return std::nullopt;
    }
    i = NextLine(shown, i);
  }
  return entries;
}

// The words of one `uci export` line from `i` (a quoted word may hold line
// breaks; uci's '\'' joins the pieces around it into one word), `i` left at
// the start of the next line; nothing when a quote is not closed.
std::optional<std::vector<std::string>> ExportWords(std::string_view text, size_t& i) {
  std::vector<std::string> words;
  while (i < text.size() && text[i] != '\n') {
    if (text[i] == ' ' || text[i] == '\t') {
      ++i;
      continue;
    }
    std::string word;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') {
      if (text[i] != '\'') {
        word += text[i++];
        continue;
      }
      auto quoted = ReadQuoted(text, i);
      if (!quoted) return std::nullopt;
      word += *quoted;
    }
    words.push_back(std::move(word));
  }
  if (i < text.size()) ++i;
  return words;
}

// uci's option names: letters, digits and '_'. The names go back into uci
// commands ("dhcp.@dnsmasq[0].NAME=VALUE"), where a '=' or '.' in one would
// address another option.
bool IsUciName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

std::vector<UciShowEntry> ParseUciShow(std::string_view shown) { return *Parse(shown, false); }

std::optional<std::vector<UciSection>> ParseUciExport(std::string_view text) {
  std::vector<UciSection> sections;
  size_t i = 0;
  while (i < text.size()) {
    auto words = ExportWords(text, i);
    if (!words) return std::nullopt;
    if (words->empty()) continue;
    const std::string& keyword = words->front();
    if (keyword == "package" && words->size() == 2) continue;
    if (keyword == "config" && (words->size() == 2 || words->size() == 3)) {
      sections.push_back({(*words)[1], words->size() == 3 ? (*words)[2] : "", {}});
      continue;
    }
    if ((keyword != "option" && keyword != "list") || words->size() != 3 || sections.empty() ||
        !IsUciName((*words)[1]))
      return std::nullopt;
    auto& options = sections.back().options;
    const bool list = keyword == "list";
    auto same = [&](const UciOption& o) { return o.name == (*words)[1]; };
    auto it = std::find_if(options.begin(), options.end(), same);
    if (list && it != options.end() && it->list) {
      it->values.push_back(std::move((*words)[2]));
    } else if (it != options.end()) {
      *it = {(*words)[1], list, {std::move((*words)[2])}};
    } else {
      options.push_back({(*words)[1], list, {std::move((*words)[2])}});
    }
  }
  return sections;
}

std::optional<std::vector<UciShowEntry>> ParseUciShowReply(std::string_view shown, std::string_view package) {
  auto entries = Parse(shown, true);
  if (!entries) return std::nullopt;
  std::set<std::string_view> seen;
  for (const auto& entry : *entries) {
    std::string_view name = entry.name;
    if (!name.starts_with(package) || name.size() <= package.size() + 1 || name[package.size()] != '.')
      return std::nullopt;
    // uci prints each name once: a reply that gives one twice is not uci's.
    if (!seen.insert(name).second) return std::nullopt;
  }
  return entries;
}

}  // namespace vexa::router::service
