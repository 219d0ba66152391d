// Kernel profile patching, line by line, on any profile a subscription can
// send. Patching what it patched changes nothing, and every comment and every
// top-level line it has no business with comes out as it went in, in order.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "router/internal/service/lifecycle_config.h"
#include "router/internal/service/profile_patch.h"
#include "router/internal/service/profile_store.h"
#include "router/internal/service/settings_store.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/no_programs.h"

using namespace vexa::router;
using namespace vexa::router::service;

namespace {

// The lines as YAML reads them: each ends at "\n", "\r\n" or a lone "\r".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    size_t end = text.find_first_of("\r\n", start);
    lines.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return lines;
    start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  }
}

std::string_view trimmed(std::string_view s) {
  const char* blanks = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

bool top_level(std::string_view line) { return !line.empty() && line[0] != ' ' && line[0] != '\t'; }

// A top-level line's key: plain up to the first colon, or in quotes (which
// name the same key) followed by the colon.
std::string_view key_of(std::string_view line) {
  if (line.empty() || line[0] == '#') return {};
  if (line[0] == '"' || line[0] == '\'') {
    size_t close = line.find(line[0], 1);
    if (close == std::string_view::npos || !trimmed(line.substr(close + 1)).starts_with(":")) return {};
    return line.substr(1, close - 1);
  }
  size_t colon = line.find(':');
  return colon == std::string_view::npos ? std::string_view() : trimmed(line.substr(0, colon));
}

// Lines the patch must keep: comments and top-level lines, except the keys it
// sets or drops and the body of a top-level TUN section.
std::vector<std::string_view> kept_lines(std::string_view profile) {
  std::vector<std::string_view> kept;
  bool in_tun = false;
  for (std::string_view line : lines_of(profile)) {
    std::string_view t = trimmed(line);
    const std::string_view key = top_level(line) ? key_of(line) : std::string_view();
    if (top_level(line)) in_tun = key == "tun";
    if (in_tun || key == "mode" || key == "tproxy-port" || t.starts_with("listen:")) continue;
    if (t.starts_with("#") || top_level(line)) kept.push_back(line);
  }
  return kept;
}

// Usability as its definition reads, section by section.
bool usable_by_sections(std::string_view profile) {
  auto has = [&](std::string_view section) { return TopLevelYAMLSectionHasEntry(profile, section); };
  return (has("proxies") || has("proxy-providers")) && has("proxy-groups") && has("rules");
}

// What the usability test answers for the profile fed in pieces of 1 to
// `most` bytes.
bool usable_in_pieces(std::string_view profile, size_t most) {
  UsabilityScan scan;
  for (size_t at = 0, n = 1; at < profile.size(); at += n, n = n % most + 1) scan.Feed(profile.substr(at, n));
  return scan.Usable();
}

// The first line whose trimmed text begins with "key:", its value trimmed and
// unquoted: what the profile store reads piece by piece, read whole. Content
// marked as sealed that nobody sealed opens to nothing.
std::string value_of(std::string_view profile, std::string_view key) {
  if (trimmed(profile).starts_with("VEXACFGv1:")) return "";
  for (std::string_view line : lines_of(profile)) {
    std::string_view t = trimmed(line);
    if (!t.starts_with(std::string(key) + ":")) continue;
    std::string_view v = trimmed(t.substr(key.size() + 1));
    while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
    return std::string(v);
  }
  return "";
}

// The controller's address and secret as the profile store reads them into
// the settings: one line's value (a lone CR ends a line too), never a line
// break or its quotes.
void check_config_values(std::string_view profile) {
  const std::string path = vexa::fuzz::scratch_dir() + "/config.yaml";
  vexa::fuzz::write_file(path, profile);
  vexa::fuzz::NoPrograms runner;
  SettingsStore settings(runner);
  ProfileStore profiles(settings);
  for (const char* key : {"external-controller", "secret"}) {
    const std::string value = profiles.ParseConfigValue(platform::Context::Background(), path, key);
    VEXA_FUZZ_CHECK(value.find_first_of("\r\n") == std::string::npos, value);
    VEXA_FUZZ_CHECK(value.empty() || (value.front() != '"' && value.front() != '\'' && value.back() != '"' &&
                                      value.back() != '\''),
                    value);
    VEXA_FUZZ_CHECK(value == value_of(profile, key), std::string(key) + ": " + value);
  }
  const auto both = profiles.ParseConfigValues(platform::Context::Background(), path, {"external-controller", "secret"});
  VEXA_FUZZ_CHECK(both[0] == value_of(profile, "external-controller") && both[1] == value_of(profile, "secret"),
                  both[0] + " " + both[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexa::fuzz::Input in(data, size);
  const std::uint8_t choice = in.byte();
  const std::string_view profile = in.rest();

  LifecycleConfig cfg;
  cfg.mode = (choice & 1) ? "global" : "rule";
  cfg.proxy_backend = cfg.effective_backend = std::string((choice & 2) ? config::kBackendTun : config::kBackendTProxy);
  cfg.tproxy_port = "7894";
  cfg.tun_device = (choice & 4) ? "utun" : "tun0";

  (void)TopLevelYAMLSectionHasEntry(profile, "dns");
  if (choice & 8) check_config_values(profile);
  const bool usable = IsUsableMihomoProfile(profile);
  VEXA_FUZZ_CHECK(usable == usable_by_sections(profile), std::string(profile));
  VEXA_FUZZ_CHECK(usable == usable_in_pieces(profile, (choice >> 4) + 1), std::string(profile));
  auto patched = PatchConfigContent(profile, cfg);
  VEXA_FUZZ_CHECK(patched.has_value() == usable, std::string(profile));
  if (!patched) return 0;

  // Written piece by piece, the patch is what it is whole.
  std::string written;
  const bool written_usable = WriteUsableConfig(profile, cfg, [&](std::string_view piece) { written += piece; });
  const auto whole = PatchUsableConfig(profile, cfg);
  VEXA_FUZZ_CHECK(written_usable == whole.has_value() && (!whole || written == *whole), written);

  auto again = PatchConfigContent(*patched, cfg);
  VEXA_FUZZ_CHECK(!IsUsableMihomoProfile(*patched) || (again && *again == *patched),
                  "patching the patched profile changed it:\n" + *patched + "\n----\n" + again.value_or("(nothing)"));

  // A byte order mark stays in front of whatever line comes first.
  auto without_mark = [](std::string_view text) {
    return text.starts_with("\xEF\xBB\xBF") ? text.substr(3) : text;
  };
  const auto want = kept_lines(without_mark(profile));
  const auto out_lines = lines_of(without_mark(*patched));
  size_t at = 0;
  for (std::string_view line : want) {
    while (at < out_lines.size() && out_lines[at] != line) ++at;
    VEXA_FUZZ_CHECK(at < out_lines.size(), "line lost or moved: " + std::string(line) + "\n----\n" + *patched);
    ++at;
  }
  (void)PatchUsableConfig(profile, cfg);
  return 0;
}
