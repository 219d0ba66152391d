#include "router/internal/service/profile_patch.h"

#include <array>
#include <vector>

#include "router/internal/config/backend.h"

namespace vexa::router::service {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool IsTopLevel(std::string_view line) { return !line.empty() && line[0] != ' ' && line[0] != '\t'; }

bool IsEmptyMarker(std::string_view trimmed) {
  return trimmed == "[]" || trimmed == "{}" || trimmed == "null" || trimmed == "~";
}

// Calls fn(line) for each piece between newlines; stops when fn returns true.
template <class Fn>
void ForEachLine(std::string_view text, Fn fn) {
  size_t start = 0;
  while (true) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (fn(line)) return;
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

// Appends `line`, with a newline before it unless it is the first.
void AppendLine(std::string& out, bool& first, std::string_view line) {
  if (!first) out.push_back('\n');
  out.append(line);
  first = false;
}

// The text with the first line whose trimmed text begins with `prefix`
// replaced whole by `line` (its indentation is not kept).
std::string ReplaceFirstLine(std::string_view text, std::string_view prefix, std::string_view line, bool* replaced) {
  size_t start = 0;
  while (true) {
    size_t end = text.find('\n', start);
    size_t stop = end == std::string_view::npos ? text.size() : end;
    if (Trim(text.substr(start, stop - start)).starts_with(prefix)) {
      *replaced = true;
      std::string out;
      out.reserve(text.size() + line.size());
      out.append(text.substr(0, start)).append(line).append(text.substr(stop));
      return out;
    }
    if (end == std::string_view::npos) return std::string(text);
    start = end + 1;
  }
}

}  // namespace

bool topLevelYAMLSectionHasEntry(std::string_view profile, std::string_view section) {
  bool open = false;
  bool found = false;
  ForEachLine(profile, [&](std::string_view line) {
    std::string_view t = Trim(line);
    if (t.empty() || t.front() == '#') return false;
    if (IsTopLevel(line)) {
      open = false;
      size_t colon = t.find(':');
      if (colon != std::string_view::npos && Trim(t.substr(0, colon)) == section) {
        std::string_view rest = Trim(t.substr(colon + 1));
        if (!rest.empty() && !IsEmptyMarker(rest)) return found = true;
        open = true;
      }
      return false;
    }
    if (open && !IsEmptyMarker(t)) return found = true;
    return false;
  });
  return found;
}

bool isUsableMihomoProfile(std::string_view profile) {
  if (!topLevelYAMLSectionHasEntry(profile, "proxies") && !topLevelYAMLSectionHasEntry(profile, "proxy-providers"))
    return false;
  return topLevelYAMLSectionHasEntry(profile, "proxy-groups") && topLevelYAMLSectionHasEntry(profile, "rules");
}

std::string replaceOrPrepend(std::string_view text, std::string_view prefix, std::string_view line) {
  bool replaced = false;
  std::string out = ReplaceFirstLine(text, prefix, line, &replaced);
  if (replaced) return out;
  std::string prepended;
  prepended.reserve(line.size() + 1 + text.size());
  prepended.append(line).append("\n").append(text);
  return prepended;
}

std::string replaceFirstMode(std::string_view text, std::string_view line) {
  bool replaced = false;
  return ReplaceFirstLine(text, "mode:", line, &replaced);
}

std::string TunSection(std::string_view device) {
  static constexpr std::array<std::string_view, 13> kLines = {
      "tun:",
      "  enable: true",
      "  stack: gvisor",
      "  device: ",
      "  auto-route: false",
      "  auto-detect-interface: true",
      "  strict-route: true",
      "  route-exclude-address:",
      "    - 127.0.0.0/8",
      "    - 10.0.0.0/8",
      "    - 172.16.0.0/12",
      "    - 192.168.0.0/16",
      "    - 169.254.0.0/16",
  };
  std::string out;
  for (size_t i = 0; i < kLines.size(); ++i) {
    if (i) out.push_back('\n');
    out.append(kLines[i]);
    if (i == 3) out.append(device);
  }
  return out;
}

std::optional<std::string> patchConfigContent(std::string_view profile, const lifecycleConfig& cfg) {
  if (!isUsableMihomoProfile(profile)) return std::nullopt;

  std::string out;
  out.reserve(profile.size() + 512);
  bool first = true;
  bool in_tun = false;
  bool in_dns = false;
  ForEachLine(profile, [&](std::string_view line) {
    std::string_view t = Trim(line);
    bool top = IsTopLevel(line);
    // The body of a dropped TUN section goes with it, blank lines and
    // comments included, up to the next top-level line.
    if (in_tun && !top) return false;
    if (top && t.starts_with("tun:")) {
      in_tun = true;
      return false;
    }
    if (top) in_dns = t.starts_with("dns:");
    AppendLine(out, first, in_dns && t.starts_with("listen:") ? kDNSListenerLine : line);
    in_tun = false;
    return false;
  });

  out = replaceOrPrepend(out, "mode:", "mode: " + cfg.Mode);
  if (cfg.EffectiveBackend == config::kBackendTProxy)
    return replaceOrPrepend(out, "tproxy-port:", "tproxy-port: " + cfg.TProxyPort);
  out.push_back('\n');
  out.append(TunSection(cfg.TunDevice));
  return out;
}

std::optional<std::string> patchUsableConfig(std::string_view profile, const lifecycleConfig& cfg) {
  auto patched = patchConfigContent(profile, cfg);
  if (!patched || !isUsableMihomoProfile(*patched)) return std::nullopt;
  return patched;
}

}  // namespace vexa::router::service
