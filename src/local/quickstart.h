// The quickstart file prefills the wizard (router address and password, account
// e-mail and password, plan, auto start). It is read only when VEXA_QUICKSTART
// is "1" or "true" (any ASCII case), from the first readable config/quickstart.json
// among the working directory, its parent and the executable's folder and up to
// five folders above it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/records.h"
#include "src/result.h"

namespace vexa::desktop {

// What the lookup depends on, taken from the program's world by its caller.
struct QuickstartSources {
  std::optional<std::string> switch_value;  // VEXA_QUICKSTART, when set
  std::filesystem::path working_dir;        // empty: the candidates below it are relative
  std::optional<std::filesystem::path> executable;
};

inline constexpr const char* kQuickstartSwitch = "VEXA_QUICKSTART";

// Whether the switch turns the file on.
bool quickstart_enabled(const std::optional<std::string>& switch_value);

// The places looked at, in order.
std::vector<std::filesystem::path> quickstart_candidates(const QuickstartSources& sources);

// The record, nothing (switched off, or no readable file), or
// "quickstart_parse_failed: ..." for the first readable file that is not valid.
Result<std::optional<QuickstartConfig>> read_quickstart_config(const QuickstartSources& sources);

// Reads one file's text: an object of the six optional keys (others ignored, none
// twice) or an array of the six values in order.
Result<QuickstartConfig> parse_quickstart(std::string_view text);

}  // namespace vexa::desktop
