#include "router/internal/service/profile_patch.h"

#include <array>
#include <optional>
#include <utility>

#include "router/internal/config/backend.h"
#include "router/internal/platform/files.h"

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

// Calls fn(line, end) for each line; stops when fn returns true. See
// ForEachProfileLine; here the "\r" of a CRLF end stays on the line (WithoutCR
// reads it off), so a line written back keeps it, and `end` is the "\n" or
// lone "\r" after it ("" for the last line).
template <class Fn>
void ForEachLine(std::string_view text, Fn fn) {
  size_t start = 0;
  while (true) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      fn(text.substr(start), std::string_view());
      return;
    }
    if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
    if (fn(text.substr(start, end - start), text.substr(end, 1))) return;
    start = end + 1;
  }
}

// Where the patch writes: the text itself, or only its length (the first
// walk sizes the buffer, so the second writes it without growing it).
struct Length {
  size_t size = 0;
  void append(std::string_view s) { size += s.size(); }
};
struct Text {
  std::string& text;
  void append(std::string_view s) { text.append(s); }
};

// The settings' lines. `port` is empty under the tun backend, where a
// profile's own tproxy-port stays.
struct KeyLines {
  std::string mode;
  std::string port;
};

// What a walk over the profile found out on the way.
struct Walk {
  bool usable = false;
  bool mode_replaced = false;
  bool port_replaced = false;
  // Without a byte order mark at the start of the profile, the first line
  // that stays may carry one: it then moves in front, and the line is read
  // without it for the mode and tproxy-port keys.
  bool mark_from_first_line = false;
};

// The body rewritten line by line into `out`: its own top-level TUN section
// dropped (with blank lines and comments inside it, up to the next top-level
// line), the DNS section's listen lines pointed at port 1053, and the first
// top-level mode and tproxy-port lines replaced by the settings' lines (each
// keeps its own line end). Lines are joined by newlines; dropped lines leave
// none behind.
template <class Out>
Walk RewriteBody(std::string_view body, bool may_take_mark, const KeyLines& keys, Out& out) {
  Walk walk;
  bool first = true;
  bool in_tun = false;
  bool in_dns = false;
  std::string_view join;  // the line end after the last line written
  ForEachLine(body, [&](std::string_view raw, std::string_view line_end) {
    std::string_view line = WithoutCR(raw);
    bool top = IsTopLevel(line);
    auto entry = top ? ParseTopLevel(line) : std::nullopt;
    if (in_tun && !top) return false;
    if (entry && entry->key == "tun") {
      in_tun = true;
      return false;
    }
    if (top) in_dns = entry && entry->key == "dns";
    in_tun = false;

    std::string_view end = raw.substr(line.size());  // "\r" or nothing
    if (!first) out.append(join);
    join = line_end;
    if (first && may_take_mark && raw.starts_with(kByteOrderMark)) {
      walk.mark_from_first_line = true;
      raw.remove_prefix(kByteOrderMark.size());
      line.remove_prefix(kByteOrderMark.size());
      entry = ParseTopLevel(line);
    }
    first = false;

    if (in_dns && Trim(line).starts_with("listen:")) {
      out.append(kDNSListenerLine);
      out.append(end);
    } else if (!walk.mode_replaced && entry && entry->key == "mode") {
      walk.mode_replaced = true;
      out.append(keys.mode);
      out.append(end);
    } else if (!keys.port.empty() && !walk.port_replaced && entry && entry->key == "tproxy-port") {
      walk.port_replaced = true;
      out.append(keys.port);
      out.append(end);
    } else {
      out.append(raw);
    }
    return false;
  });
  return walk;
}

}  // namespace

bool TopLevelYAMLSectionHasEntry(std::string_view profile, std::string_view section) {
  bool open = false;
  bool found = false;
  ForEachLine(SplitByteOrderMark(profile).second, [&](std::string_view raw, std::string_view) {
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

bool IsProfileText(std::string_view profile) {
  for (char ch : profile) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) return false;
  }
  return true;
}

bool IsUsableMihomoProfile(std::string_view profile) {
  UsabilityScan scan;
  scan.Feed(profile);
  return scan.Usable();
}

std::string ReplaceOrPrepend(std::string_view text, std::string_view key, std::string_view line) {
  // Not a structured binding: clang 14 (the fuzz build) lets no lambda capture one.
  const auto split = SplitByteOrderMark(text);
  const std::string_view mark = split.first, body = split.second;
  std::string out;
  out.reserve(text.size() + line.size() + 1);
  out.append(mark);
  bool replaced = false;
  ForEachLine(body, [&](std::string_view raw, std::string_view) {
    std::string_view old_line = WithoutCR(raw);
    if (!IsTopLevelKey(old_line, key)) return false;
    // The old line's own end ("\r" of CRLF included) stays.
    size_t start = static_cast<size_t>(raw.data() - body.data());
    out.append(body.substr(0, start)).append(line).append(body.substr(start + old_line.size()));
    return replaced = true;
  });
  if (!replaced) out.append(line).append("\n").append(body);
  return out;
}

void ForEachProfileLine(std::string_view text, const std::function<void(std::string_view line, std::string_view end)>& fn) {
  ForEachLine(text, [&](std::string_view raw, std::string_view end) {
    std::string_view line = WithoutCR(raw);
    fn(line, raw.size() > line.size() ? std::string_view("\r\n") : end);
    return false;
  });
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

namespace {

// What a patch writes around the rewritten body, found by a first walk that
// also sizes the body: the second walk writes it.
struct PatchPlan {
  std::string_view body;
  bool may_take_mark;
  KeyLines keys;
  std::string head, tail;
  size_t size;  // of the whole result
};

std::optional<PatchPlan> Plan(std::string_view profile, const LifecycleConfig& cfg) {
  if (!IsUsableMihomoProfile(profile)) return std::nullopt;
  auto [mark, body] = SplitByteOrderMark(profile);
  const bool tproxy = cfg.effective_backend == config::kBackendTProxy;
  PatchPlan plan{body, mark.empty(), {"mode: " + cfg.mode, tproxy ? "tproxy-port: " + cfg.tproxy_port : std::string()},
                 {}, {}, 0};
  Length length;
  const Walk walk = RewriteBody(body, plan.may_take_mark, plan.keys, length);
  // Missing keys go in front, after the mark: the tproxy port first, then the mode.
  plan.head = walk.mark_from_first_line ? kByteOrderMark : mark;
  if (tproxy && !walk.port_replaced) plan.head.append(plan.keys.port).append("\n");
  if (!walk.mode_replaced) plan.head.append(plan.keys.mode).append("\n");
  if (!tproxy) plan.tail = "\n" + TunSection(cfg.tun_device);
  plan.size = plan.head.size() + length.size + plan.tail.size();
  return plan;
}

template <class Out>
void Write(const PatchPlan& plan, Out& out) {
  out.append(plan.head);
  RewriteBody(plan.body, plan.may_take_mark, plan.keys, out);
  out.append(plan.tail);
}

}  // namespace

// Two walks over the lines: the first finds out what the patch will write
// and how long it is, the second writes it into a buffer of exactly that
// size. Lines are views into the profile; nothing is copied but into the result.
std::optional<std::string> PatchConfigContent(std::string_view profile, const LifecycleConfig& cfg) {
  auto plan = Plan(profile, cfg);
  if (!plan) return std::nullopt;
  std::string out;
  platform::ReserveLarge(out, plan->size);
  Text text{out};
  Write(*plan, text);
  return out;
}

std::optional<std::string> PatchUsableConfig(std::string_view profile, const LifecycleConfig& cfg) {
  auto patched = PatchConfigContent(profile, cfg);
  if (!patched || !IsUsableMihomoProfile(*patched)) return std::nullopt;
  return patched;
}

bool WriteUsableConfig(std::string_view profile, const LifecycleConfig& cfg,
                       const std::function<void(std::string_view)>& out) {
  auto plan = Plan(profile, cfg);
  if (!plan) return false;
  // The result is tested as it goes out, as PatchUsableConfig tests it whole.
  struct Checked {
    const std::function<void(std::string_view)>& out;
    UsabilityScan scan;
    void append(std::string_view s) {
      if (s.empty()) return;
      scan.Feed(s);
      out(s);
    }
  } checked{out, {}};
  Write(*plan, checked);
  return checked.scan.Usable();
}

// The usability test as a walk over the bytes: each line's facts are
// gathered as its bytes go by, and judged at its end, so no line is held.
// Lines end at "\n" and at "\r" (a CRLF end then leaves an empty line behind,
// which the test skips, as it skips every blank line).
void UsabilityScan::Feed(std::string_view bytes) {
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  while (p < end) {
    char c = *p++;
    if (mark_ < kByteOrderMark.size()) {
      if (c == kByteOrderMark[mark_]) {
        ++mark_;
        continue;
      }
      // Not a mark after all: what was taken for one is text.
      size_t taken = mark_;
      mark_ = kByteOrderMark.size();
      for (size_t k = 0; k < taken; ++k) Byte(kByteOrderMark[k]);
    }
    Byte(c);
    // Once what the line holds can no longer change the answer, its other
    // bytes are passed over up to its end.
    if (line_.length && Settled()) {
      while (p < end && *p != '\n' && *p != '\r') ++p;
    }
  }
}

// A comment; a line that is no empty marker under a section; a top-level
// line whose key is none of the sections, or that has no key, or whose value
// is no empty marker.
bool UsabilityScan::Settled() const {
  if ((line_.all.size || line_.all.other) && line_.all.first == '#') return true;
  if (!line_.all.other) return false;  // still blank or an empty marker, maybe
  if (!line_.top) return true;
  return line_.key_state == Line::kNone || line_.key.other ||
         (line_.key_state == Line::kValue && line_.value.other);
}

bool UsabilityScan::Trimmed::Put(char c) {
  if (IsSpace(c)) {
    if (size || other) space_after = true;
    return false;
  }
  if (!size && !other) first = c;
  if (space_after || size == sizeof text) other = true;
  if (!other) text[size++] = c;
  return true;
}

bool UsabilityScan::Trimmed::Is(std::string_view s) const {
  return !other && std::string_view(text, size) == s;
}

bool UsabilityScan::Trimmed::Marker() const { return Is("[]") || Is("{}") || Is("null") || Is("~"); }

void UsabilityScan::Byte(char c) {
  if (c == '\n' || c == '\r') {
    EndLine();
    return;
  }
  if (line_.length++ == 0) {
    line_.top = c != ' ' && c != '\t';
    line_.quote = line_.top && (c == '"' || c == '\'') ? c : 0;
    line_.key_state = line_.quote ? Line::kQuotedKey : Line::kKey;
    line_.all.Put(c);
    if (line_.quote) return;
  } else {
    line_.all.Put(c);
  }
  if (!line_.top) return;
  switch (line_.key_state) {
    case Line::kKey:
      if (c == ':') line_.key_state = Line::kValue;
      else line_.key.Put(c);
      return;
    case Line::kQuotedKey:
      if (c == line_.quote) {
        line_.key_state = Line::kAfterQuote;
      } else {
        // Quoted, the key is taken as it stands: white space included.
        if (line_.key.size == sizeof line_.key.text || line_.key.other) line_.key.other = true;
        else line_.key.text[line_.key.size++] = c;
      }
      return;
    case Line::kAfterQuote:
      if (c == ':') line_.key_state = Line::kValue;
      else if (c != ' ' && c != '\t') line_.key_state = Line::kNone;
      return;
    case Line::kValue:
      line_.value.Put(c);
      return;
    case Line::kNone:
      return;
  }
}

void UsabilityScan::EndLine() {
  Line line = line_;
  line_ = Line{};
  if (!line.length || (!line.all.size && !line.all.other)) return;  // blank
  if (line.all.first == '#') return;
  if (!line.top) {
    // Most lines of a profile lie in sections that already have an entry.
    if (open_ != kNone && !found_[open_] && !line.all.Marker()) found_[open_] = true;
    return;
  }
  open_ = kNone;
  if (line.key_state != Line::kValue) return;  // no key
  for (size_t i = 0; i < std::size(kSections); ++i) {
    if (!line.key.Is(kSections[i])) continue;
    if ((line.value.size || line.value.other) && !line.value.Marker()) found_[i] = true;
    else open_ = i;
    return;
  }
}

bool UsabilityScan::Usable() {
  if (mark_ < kByteOrderMark.size()) {
    size_t taken = mark_;
    mark_ = kByteOrderMark.size();
    for (size_t k = 0; k < taken; ++k) Byte(kByteOrderMark[k]);
  }
  EndLine();
  return (found_[kProxies] || found_[kProviders]) && found_[kGroups] && found_[kRules];
}

}  // namespace vexa::router::service
