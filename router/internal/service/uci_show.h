// The outputs of `uci show` and `uci export`, as the router program reads
// whole packages and options back.
//
// `uci show`: one entry per line, "pkg.section.option='v1' 'v2'" for an
// option (each value single-quoted, '\'' standing for a quote inside one) or
// "pkg.section=type" for a section. A value may hold line breaks, so the text
// is read as a stream, not line by line.
//
// `uci export`: the package as its file holds it, "config TYPE ['NAME']" then
// "\toption NAME 'VALUE'" and "\tlist NAME 'VALUE'" lines, in their order:
// unlike `uci show`, it tells a list of one value from an option.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::router::service {

struct UciShowEntry {
  std::string name;                 // "mihomo.main.enabled", or "mihomo.main" for the section
  std::vector<std::string> values;  // the option's values, quoting undone; a section's type
  bool section = false;             // a section line: its type stood unquoted
};

struct UciOption {
  std::string name;
  bool list = false;
  std::vector<std::string> values;  // one for an option
  bool operator==(const UciOption&) const = default;
};

struct UciSection {
  std::string type;
  std::string name;  // empty for an anonymous section
  std::vector<UciOption> options;
};

// Every well-formed entry in order; a line of another form gives nothing.
std::vector<UciShowEntry> ParseUciShow(std::string_view shown);

// The whole reply of `uci show PACKAGE`, every line an entry of the package
// and no name given twice; nothing otherwise (a reply cut short, or not
// uci's). A reply cut just after a closing quote cannot be told from a whole
// one.
std::optional<std::vector<UciShowEntry>> ParseUciShowReply(std::string_view shown, std::string_view package);

// The sections of `uci export` output in order, a list's values gathered in
// one option; nothing when a line is not of that form or names an option
// as uci never does (letters, digits and '_' only).
std::optional<std::vector<UciSection>> ParseUciExport(std::string_view text);

}  // namespace vexa::router::service
