#include "src/local/quickstart.h"

#include <unistd.h>


#include "src/local/program_files.h"
#include "src/text/strict_json.h"
#include "src/text/utf8.h"

namespace vexa::desktop {
namespace {

namespace fs = std::filesystem;
using Kind = JsonShape::Kind;

const JsonShape kPlanIdShape{Kind::u64_or_string, "QuickstartPlanId"};
const JsonShape kQuickstartShape{Kind::record,
                                 "struct QuickstartConfig",
                                 {{"host", &kJsonString, false},
                                  {"ssh_password", &kJsonString, false},
                                  {"vexa_email", &kJsonString, false},
                                  {"vexa_password", &kJsonString, false},
                                  {"plan_id", &kPlanIdShape, false},
                                  {"auto_start", &kJsonBoolean, false}},
                                 nullptr,
                                 true,
                                 6};

std::optional<std::string> text_of(const nlohmann::json& object, const char* key) {
  if (!object.contains(key)) return std::nullopt;
  return object[key].get<std::string>();
}

}  // namespace

bool quickstart_enabled(const std::optional<std::string>& value) {
  if (!value || !utf8_valid(*value)) return false;
  if (*value == "1") return true;
  if (value->size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    char c = (*value)[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "true"[i]) return false;
  }
  return true;
}

std::vector<fs::path> quickstart_candidates(const QuickstartSources& sources) {
  const fs::path file = fs::path("config") / "quickstart.json";
  std::vector<fs::path> candidates = {sources.working_dir / file,
                                      sources.working_dir / ".." / file};
  if (sources.executable) {
    fs::path folder = sources.executable->parent_path();
    for (int i = 0; i < 6 && !folder.empty(); ++i) {
      candidates.push_back(folder / file);
      fs::path parent = folder.parent_path();
      if (parent == folder) break;  // the file-system root
      folder = parent;
    }
  }
  return candidates;
}

Result<QuickstartConfig> parse_quickstart(std::string_view text) {
  auto read = read_strict_json(text, kQuickstartShape);
  if (!read) return fail(read.error());
  const nlohmann::json& j = *read;
  QuickstartConfig config;
  config.host = text_of(j, "host");
  config.ssh_password = text_of(j, "ssh_password");
  config.vexa_email = text_of(j, "vexa_email");
  config.vexa_password = text_of(j, "vexa_password");
  if (j.contains("plan_id")) {
    const auto& id = j["plan_id"];
    config.plan_id = id.is_string() ? QuickstartPlanId{id.get<std::string>()}
                                    : QuickstartPlanId{id.get<std::uint64_t>()};
  }
  if (j.contains("auto_start")) config.auto_start = j["auto_start"].get<bool>();
  return config;
}

Result<std::optional<QuickstartConfig>> read_quickstart_config(const QuickstartSources& sources) {
  if (!quickstart_enabled(sources.switch_value)) return std::optional<QuickstartConfig>();
  for (const fs::path& candidate : quickstart_candidates(sources)) {
    auto text = read_text_file(candidate);
    if (!text) continue;
    auto config = parse_quickstart(*text);
    if (!config) return fail("quickstart_parse_failed: " + config.error());
    return std::optional<QuickstartConfig>(std::move(*config));
  }
  return std::optional<QuickstartConfig>();
}

}  // namespace vexa::desktop
