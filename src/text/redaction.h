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
//   as a name of its own followed by ':', '=', a blank or the closing quote of
//   a JSON member name ("token: x", "\"token\": \"x\"", "--password x").
//   Such a line becomes "<redacted_sensitive>" whole, and so does every further
//   line of a value in single or double quotes that it leaves open;
// - then, in the lines kept, the values the program holds back (the router
//   password, the account password that is the router's token, the
//   subscription URL), as typed and as routers spell them: JSON-escaped, inside
//   single quotes with each inner quote written '\'' or '"'"', and, for a value
//   with %XX escapes, percent-decoded or with the escapes' hex digits in either
//   case. Each becomes "<redacted_sensitive>" where it stands as a value of its
//   own: between quotes, after '=' or ':', a whole word between blanks; not
//   where it is a piece of a longer name (ASCII letters, digits and "_-./" join
//   a name), as in luci-app-mihomo, /usr/lib/mihomo/ctl or GL.iNet.
//
// The value rule errs towards showing: a held-back value glued into a longer
// name is left in place. A password is often a common word (root, mihomo,
// main); taking it out of every package name, path, model or option name
// would break words the reader needs, change values the run is judged by, and
// point at the password by the holes it leaves. A value printed as a value,
// which is where routers echo secrets, goes.
//
// Values shorter than four characters are not held back at all, even as
// values of their own: "0", "1", "ok", "on", "off", "yes" and the like are the
// values of the program's own fields (status=1, ok=true) and of router output,
// and hiding them would blank those fields and so give the password away.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

  // `text` with every spelling of a held-back value that stands as a value of
  // its own replaced by kRedacted. Line breaks end a value like blanks do.
  std::string without_held_back(std::string_view text) const;

  // `text` with the sensitive lines (judged on `text` itself) and then the
  // held-back values redacted; line breaks (line feeds, carriage returns
  // before them) are kept as they were.
  std::string apply(std::string_view text) const;

  // apply() line by line: `line` gets each line of the redacted text without
  // its line break (a carriage return before a line feed dropped; no empty
  // line after a final line feed), and whether the line rule hid it (the line
  // is then kRedacted).
  void for_each_line(std::string_view text,
                     const std::function<void(std::string_view line, bool hidden)>& line) const;

  const std::vector<std::string>& held_back() const { return held_back_; }

 private:
  // `text` with its sensitive lines made kRedacted, its line breaks kept; one
  // flag per line, whether it was hidden, appended to `hidden` when given.
  static std::string judged(std::string_view text, std::vector<bool>* hidden);

  std::vector<std::string> held_back_;  // as given, longest first
  std::vector<std::string> exact_;      // spellings looked for byte by byte
  std::vector<std::string> escaped_;    // spellings with %XX escapes, hex digits in capitals
};

// A router's text as the program places it inside a text of its own (an error
// or a step message): its sensitive lines hidden, so that the redaction of the
// whole finds nothing more to hide on the program's own line and leaves its
// code and words in place.
std::string hide_sensitive_lines(std::string_view router_text);

}  // namespace vexa::desktop
