// Kernel profile patching: the subscription's YAML profile adapted to this
// router, as text, line by line. No YAML parser is involved, so everything the
// patch does not touch (keys, comments, blank lines, order, quoting) comes out
// byte for byte as it went in.
//
// Terms: a line ends where YAML ends one, at "\n", "\r\n" or a lone "\r" (a
// line that is changed keeps its own end, and lines the patch drops take
// theirs with them); trimmed means without
// leading and trailing white space; a top-level line is a non-empty line whose
// first character is neither a blank nor a tab. Keys are matched on top-level
// lines only, written plain or in quotes; a byte order mark at the start of
// the text stays first and hides no key.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "router/internal/service/lifecycle_config.h"

namespace vexa::router::service {

// Where the firewall's DNS redirect sends the LAN's queries.
inline constexpr std::string_view kDNSListenerLine = "  listen: \"[::]:1053\"";

// Whether the top-level `section` holds an entry: a value on its own line
// that is not an empty marker ([] {} null ~), or an indented, non-comment line
// under it that is not one.
bool TopLevelYAMLSectionHasEntry(std::string_view profile, std::string_view section);

// Text a YAML reader takes: no NUL or other control byte but tab, CR and LF
// (DEL included). A subscription body with one is no profile at all.
bool IsProfileText(std::string_view profile);

// Proxies (or proxy providers), proxy groups and rules all hold entries.
bool IsUsableMihomoProfile(std::string_view profile);

// IsUsableMihomoProfile of a profile fed in pieces of any size, for one too
// large to hold (a stored profile as it is read, a patched one as it is
// written): no line is held, however long.
class UsabilityScan {
 public:
  void Feed(std::string_view bytes);
  // The answer, once every piece is in.
  bool Usable();

 private:
  // The trimmed text of what a part of a line held, as far as the test
  // needs it: kept while short and without white space inside, else "other".
  struct Trimmed {
    char text[16];
    size_t size = 0;
    char first = 0;  // the first byte that is not white space
    bool space_after = false;
    bool other = false;
    bool Put(char c);
    bool Is(std::string_view s) const;
    bool Marker() const;  // [] {} null ~
  };
  struct Line {
    enum KeyState { kKey, kQuotedKey, kAfterQuote, kValue, kNone };
    size_t length = 0;
    bool top = false;
    char quote = 0;
    KeyState key_state = kKey;
    Trimmed all, key, value;
  };
  enum : size_t { kProxies, kProviders, kGroups, kRules, kNone };
  static constexpr std::string_view kSections[4] = {"proxies", "proxy-providers", "proxy-groups", "rules"};

  void Byte(char c);
  void EndLine();
  bool Settled() const;

  size_t mark_ = 0;  // bytes of a byte order mark seen at the start
  Line line_;
  bool found_[4] = {};
  size_t open_ = kNone;
};

// The first top-level line of `key` replaced whole by `line`; without one,
// `line` and a newline put in front. A key deeper in the profile (a proxy's
// plugin `mode`, a listener's `tproxy-port`) is another key and stays as it is.
std::string ReplaceOrPrepend(std::string_view text, std::string_view key, std::string_view line);

// A usable profile patched for the settings: its own top-level TUN section
// dropped, the DNS section's listen lines pointed at port 1053, the mode set,
// and the tproxy port set or a TUN section for the router's device appended.
// Nothing for a profile that is not usable.
std::optional<std::string> PatchConfigContent(std::string_view profile, const LifecycleConfig& cfg);

// PatchConfigContent, and the result must still be usable.
std::optional<std::string> PatchUsableConfig(std::string_view profile, const LifecycleConfig& cfg);

// PatchUsableConfig handed to `out` piece by piece as it is made, never held
// whole: true when it is usable (only then is what `out` got the patched
// profile).
bool WriteUsableConfig(std::string_view profile, const LifecycleConfig& cfg,
                       const std::function<void(std::string_view)>& out);

// Calls fn(line, end) for each line of `text` as YAML reads its lines: `line`
// without its end, `end` the "\n", "\r\n" or lone "\r" after it ("" for the
// last line), so the lines and their ends put back together are `text`.
void ForEachProfileLine(std::string_view text,
                        const std::function<void(std::string_view line, std::string_view end)>& fn);

// The TUN section appended for the tun backend (no final newline).
std::string TunSection(std::string_view device);

}  // namespace vexa::router::service
