// The GL.iNet model whitelist shipped beside the program
// (config/glinet-whitelist.json): the models that device detection accepts on
// GL.iNet firmware. A model missing from it is reported, and the router is
// flagged unsupported, but detection goes on.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/local/program_files.h"

namespace vexa::desktop {

// The places looked at, in order: under the executable's folder
// (../Resources/config, ../Resources/_up_/config, config, _up_/config), then
// config/ of the working directory. Without an executable folder only the last.
std::vector<std::filesystem::path> glinet_whitelist_candidates(const ProgramFolders& folders);

// Reads one file's text: an object whose `models` is a list of strings (other
// keys ignored), or an array holding that list as its single element. Nothing
// when the text is no such whitelist.
std::optional<std::vector<std::string>> parse_glinet_whitelist(std::string_view text);

// The models of the first candidate that reads as a whitelist, each trimmed,
// blank ones dropped. Nothing when no file is usable or no model is left: then
// no model check is made. Broken files are passed over silently.
std::optional<std::vector<std::string>> load_glinet_whitelist(const ProgramFolders& folders);

// Whether `model` is on the list: both sides trimmed and their ASCII letters
// lowered, then compared exactly. A blank model never is.
bool model_whitelisted(std::string_view model, const std::vector<std::string>& models);

}  // namespace vexa::desktop
