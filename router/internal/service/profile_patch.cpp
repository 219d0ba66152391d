#include "router/internal/service/profile_patch.h"

#include <array>
#include <utility>

#include "router/internal/config/backend.h"

namespace vexa::router::service {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A byte order mark belongs to the file, not to its first key: it is set
// aside before the lines are read and stays in front of whatever comes first.
std::pair<std::string_view, std::string_view> SplitByteOrderMark(std::string_view text) {
  if (!text.starts_with(kByteOrderMark)) return {{}, text};
  return {kByteOrderMark, text.substr(kByteOrderMark.size())};
}

// A line without the "\r" of a CRLF line end: what every test looks at, while
// the line itself is written back with its own end.
std::string_view WithoutCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool IsTopLevel(std::string_view line) { return !line.empty() && line[0] != ' ' && line[0] != '\t'; }

bool IsEmptyMarker(std::string_view trimmed) {
  return trimmed == "[]" || trimmed == "{}" || trimmed == "null" || trimmed == "~";
}

struct TopLevelEntry {
  std::string_view key;
  std::string_view value;  // the text after the colon
};

// A top-level line read as "key: value": the key plain (everything before the
// first colon, trailing blanks dropped) or in single or double quotes, which
// name the same key. Nothing for a comment or a line without a key.
std::optional<TopLevelEntry> ParseTopLevel(std::string_view line) {
  if (!IsTopLevel(line) || line[0] == '#') return std::nullopt;
  if (line[0] == '"' || line[0] == '\'') {
    size_t close = line.find(line[0], 1);
    if (close == std::string_view::npos) return std::nullopt;
    size_t colon = close + 1;
    while (colon < line.size() && (line[colon] == ' ' || line[colon] == '\t')) ++colon;
    if (colon >= line.size() || line[colon] != ':') return std::nullopt;
    return TopLevelEntry{line.substr(1, close - 1), line.substr(colon + 1)};
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return TopLevelEntry{Trim(line.substr(0, colon)), line.substr(colon + 1)};
}

bool IsTopLevelKey(std::string_view line, std::string_view key) {
  auto entry = ParseTopLevel(line);
  return entry && entry->key == key;
}

// Calls fn(line) for each piece between newlines ("\r" included); stops when
// fn returns true.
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

}  // namespace

bool topLevelYAMLSectionHasEntry(std::string_view profile, std::string_view section) {
  bool open = false;
  bool found = false;
  ForEachLine(SplitByteOrderMark(profile).second, [&](std::string_view raw) {
    std::string_view line = WithoutCR(raw);
    std::string_view t = Trim(line);
    if (t.empty() || t.front() == '#') return false;
    if (IsTopLevel(line)) {
      open = false;
      auto entry = ParseTopLevel(line);
      if (entry && entry->key == section) {
        std::string_view value = Trim(entry->value);
        if (!value.empty() && !IsEmptyMarker(value)) return found = true;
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

std::string replaceOrPrepend(std::string_view text, std::string_view key, std::string_view line) {
  auto [mark, body] = SplitByteOrderMark(text);
  std::string out;
  out.reserve(text.size() + line.size() + 1);
  out.append(mark);
  size_t start = 0;
  while (true) {
    size_t end = body.find('\n', start);
    size_t stop = end == std::string_view::npos ? body.size() : end;
    std::string_view old_line = WithoutCR(body.substr(start, stop - start));
    if (IsTopLevelKey(old_line, key)) {
      // The old line's own end ("\r" of CRLF included) stays.
      out.append(body.substr(0, start)).append(line).append(body.substr(start + old_line.size()));
      return out;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  out.append(line).append("\n").append(body);
  return out;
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

  auto [mark, body] = SplitByteOrderMark(profile);
  std::string out;
  out.reserve(profile.size() + 512);
  out.append(mark);
  bool first = true;
  bool in_tun = false;
  bool in_dns = false;
  ForEachLine(body, [&](std::string_view raw) {
    std::string_view line = WithoutCR(raw);
    bool top = IsTopLevel(line);
    // The body of a dropped TUN section goes with it, blank lines and
    // comments included, up to the next top-level line.
    if (in_tun && !top) return false;
    auto entry = top ? ParseTopLevel(line) : std::nullopt;
    if (entry && entry->key == "tun") {
      in_tun = true;
      return false;
    }
    if (top) in_dns = entry && entry->key == "dns";
    if (in_dns && Trim(line).starts_with("listen:")) {
      AppendLine(out, first, kDNSListenerLine);
      out.append(raw.substr(line.size()));  // the line's own end
    } else {
      AppendLine(out, first, raw);
    }
    in_tun = false;
    return false;
  });

  out = replaceOrPrepend(out, "mode", "mode: " + cfg.Mode);
  if (cfg.EffectiveBackend == config::kBackendTProxy)
    return replaceOrPrepend(out, "tproxy-port", "tproxy-port: " + cfg.TProxyPort);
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
