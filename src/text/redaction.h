// Redaction: the one rule that keeps secrets out of every text the program
// writes from a router (a command trace, a step message, a device value, an
// error text, a record answered to the page, a page line, a devtool line).
// It is for outputs only: the program decides from what the router said, never
// from a redacted copy.
//
// Two things are taken out, always before a text is cut to its bound, so that
// no cut can leave a piece of a secret that the whole would have shown:
// - every line that is sensitive, judged on the text as the router gave it: one
//   that holds a marker (any ASCII letter case), names one of the router
//   package's secret options (token, sub_url, api_secret) in a form uci prints
//   or takes, or names a secret (token, sub_url, api_secret, secret, password)
//   as a name of its own, after the line's start or any character that is not
//   a letter, digit or '_' ("&secret=", "?token=", "{'token': "), followed by
//   ':', '=', a blank or a closing quote, escaped or not ("token: x",
//   "\"token\": \"x\"", "{\\\"token\\\":1}",
//   "--password x"). Such a line becomes "<redacted_sensitive>" whole, and so
//   does every further line of a value in single or double quotes that it
//   leaves open;
// - then, in the lines kept, the values the program holds back (the router
//   password, the account password that is the router's token, the
//   subscription URL), wherever they occur, inside longer words too, as CI
//   systems mask their secrets: as typed and as routers spell them
//   (JSON-escaped, its \u escapes in either case, inside single quotes with
//   each inner quote written '\'' or '"'"', percent-decoded, percent-encoded
//   as a query value with the escapes' hex digits in either case and a blank
//   as '+', in base64 as a Basic authorization carries "user:password"), and
//   broken over lines (a line break, a carriage return alone included, is no
//   part of what is matched, also inside a %XX escape, and stays where it
//   was). Each occurrence becomes "<redacted_sensitive>", one for each line it
//   spans.
//
// A password that is a common word (mihomo, root, status) thus also blanks
// that word in the program's own texts (luci-app-<redacted_sensitive>): the
// text is less readable, and nothing leaks. Nothing decides by a redacted
// copy: the runs decide by what the router said, and the page's records and
// the bundled files' paths it sends back are read with that in mind
// (src/app/record_json.h, src/router_ops/device_detection.h,
// src/packages/payload_files.h).
//
// Values shorter than four characters are not held back at all: "0", "1",
// "ok", "on", "off", "yes" and the like are the values of the program's own
// fields (status=1, ok=true) and of router output, and hiding them would blank
// those fields and so give the password away.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/text/substring_set.h"

namespace vexa::desktop {

inline constexpr std::string_view kRedacted = "<redacted_sensitive>";

// Whether `text` holds a marker or names a secret.
bool text_is_sensitive(std::string_view text);

// Whether a command of the program's own holds a marker or names a secret
// option in a form of uci or a script's assignment. Its secrets are there
// only so; a script may well list option names between blanks ("token
// userid") without any value beside them.
bool command_is_sensitive(std::string_view command);

class Redaction {
 public:
  static constexpr std::size_t kShortestHeldBack = 4;

  Redaction() = default;
  explicit Redaction(std::vector<std::string> held_back);

  // `text` with every spelling of a held-back value replaced by kRedacted,
  // wherever it occurs; line breaks are kept as they were. Takes time in
  // proportion to the text's length, whatever the text holds. This alone
  // clears a text that is not the router's (the account service's plan
  // names, which may well say "Token Plan").
  std::string without_held_back(std::string_view text) const;

  // `text` with the sensitive lines and the held-back values redacted, both
  // found in `text` as it stands (a value broken over lines goes from each,
  // even where the line rule hides one of them); line breaks (line feeds,
  // carriage returns before them) are kept as they were.
  std::string apply(std::string_view text) const;

  // apply() line by line: `line` gets each line of the redacted text without
  // its line break (a carriage return before a line feed dropped; no empty
  // line after a final line feed), and whether the line rule hid it (the line
  // is then kRedacted).
  void for_each_line(std::string_view text,
                     const std::function<void(std::string_view line, bool hidden)>& line) const;

  const std::vector<std::string>& held_back() const { return held_back_; }

 private:
  // `text` with its held-back values made kRedacted and, with `judge_lines`,
  // its sensitive lines; line breaks kept. One flag per line, whether the line
  // rule hid it, appended to `hidden` when given.
  std::string redacted(std::string_view text, bool judge_lines, std::vector<bool>* hidden) const;

  std::vector<std::string> held_back_;  // as given, longest first
  // The spellings, looked for in the text with its line breaks left out: as
  // they are in the text as it stands, and as they read once the text's %XX
  // escapes are decoded. Shared by the copies of one redaction.
  std::shared_ptr<const SubstringSet> as_written_;
  std::shared_ptr<const SubstringSet> decoded_;
};

// A router's text as the program places it inside a text of its own (an error
// or a step message): its sensitive lines hidden, so that the redaction of the
// whole finds nothing more to hide on the program's own line and leaves its
// code and words in place.
std::string hide_sensitive_lines(std::string_view router_text);

}  // namespace vexa::desktop
