#include "router/internal/service/uci_show.h"

namespace vexa::router::service {

std::vector<UciShowEntry> parseUciShow(std::string_view shown) {
  std::vector<UciShowEntry> entries;
  size_t i = 0;
  auto skip_line = [&] {
    size_t next = shown.find('\n', i);
    i = next == std::string_view::npos ? shown.size() : next + 1;
  };
  while (i < shown.size()) {
    size_t eq = shown.find('=', i);
    size_t nl = shown.find('\n', i);
    if (eq == std::string_view::npos || (nl != std::string_view::npos && nl < eq)) {
      skip_line();  // not an entry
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
      i = end;
      skip_line();
      continue;
    }
    bool well_formed = true;
    while (i < shown.size() && shown[i] != '\n') {
      if (shown[i] != '\'') {
        well_formed = false;
        break;
      }
      std::string value;
      ++i;
      for (;;) {
        if (i >= shown.size()) {
          well_formed = false;
          break;
        }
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
        break;
      }
      if (!well_formed) break;
      entry.values.push_back(std::move(value));
      if (i < shown.size() && shown[i] == ' ') ++i;
    }
    if (well_formed && !entry.values.empty()) entries.push_back(std::move(entry));
    skip_line();
  }
  return entries;
}

}  // namespace vexa::router::service
