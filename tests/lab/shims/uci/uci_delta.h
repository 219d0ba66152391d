// Staged changes of the lab's uci: one file per package in the save folder
// (/tmp/.uci/<package>), a line per change, replayed over the committed file until
// `uci commit` writes the result back or `uci revert` drops them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "uci_file.h"

namespace lab::uci {

// cmd: '=' set, '+' add section, '-' delete, '|' add_list, '~' del_list,
// '@' rename, '^' reorder. The file writes '=' as no prefix.
struct Delta {
  char cmd = '=';
  std::string section;
  std::string option;  // empty: the change is about the section
  std::optional<std::string> value;
};

std::vector<Delta> parse_deltas(std::string_view package, std::string_view text);
std::string format_delta(std::string_view package, const Delta& delta);
// The line `uci changes` prints for a delta.
std::string describe_delta(std::string_view package, const Delta& delta);
// Applies one change; false when it does not fit the package (then it is skipped).
bool apply_delta(Package& package, const Delta& delta);

}  // namespace lab::uci
