#include "src/router_ops/glinet_whitelist.h"

#include "src/text/strict_json.h"
#include "src/text/text_words.h"
#include "src/text/utf8.h"

namespace vexa::desktop {
namespace {

namespace fs = std::filesystem;
using Kind = JsonShape::Kind;

const JsonShape kModelList{Kind::list, "", {}, &kJsonString};
const JsonShape kWhitelistShape{Kind::record, "struct GlinetWhitelist", {{"models", &kModelList, true}},
                                nullptr, true, 1};

}  // namespace

std::vector<fs::path> glinet_whitelist_candidates(const ProgramFolders& folders) {
  std::vector<fs::path> candidates = folders.config_beside_executable("glinet-whitelist.json");
  candidates.push_back(folders.working_dir / "config" / "glinet-whitelist.json");
  return candidates;
}

std::optional<std::vector<std::string>> parse_glinet_whitelist(std::string_view text) {
  auto read = read_strict_json(text, kWhitelistShape);
  if (!read) return std::nullopt;
  return (*read)["models"].get<std::vector<std::string>>();
}

std::optional<std::vector<std::string>> load_glinet_whitelist(const ProgramFolders& folders) {
  for (const fs::path& candidate : glinet_whitelist_candidates(folders)) {
    auto text = read_text_file(candidate);
    if (!text) continue;
    auto models = parse_glinet_whitelist(*text);
    if (!models) continue;
    std::vector<std::string> kept;
    for (const std::string& model : *models) {
      std::string_view trimmed = trim(model);
      if (!trimmed.empty()) kept.emplace_back(trimmed);
    }
    if (kept.empty()) return std::nullopt;
    return kept;
  }
  return std::nullopt;
}

bool model_whitelisted(std::string_view model, const std::vector<std::string>& models) {
  std::string wanted = lower_ascii(trim(model));
  if (wanted.empty()) return false;
  for (const std::string& entry : models) {
    if (lower_ascii(trim(entry)) == wanted) return true;
  }
  return false;
}

}  // namespace vexa::desktop
