// The output of `uci show`, as the router program reads whole packages and
// options back: one entry per line, "pkg.section.option='v1' 'v2'" for an
// option (each value single-quoted, '\'' standing for a quote inside one) or
// "pkg.section=type" for a section. A value may hold line breaks, so the text
// is read as a stream, not line by line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vexa::router::service {

struct UciShowEntry {
  std::string name;                 // "mihomo.main.enabled", or "mihomo.main" for the section
  std::vector<std::string> values;  // the option's values, quoting undone; a section's type
  bool section = false;             // a section line: its type stood unquoted
};

// Every well-formed entry in order; a line of another form gives nothing.
std::vector<UciShowEntry> parseUciShow(std::string_view shown);

}  // namespace vexa::router::service
