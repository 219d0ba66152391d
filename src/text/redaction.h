// Redaction: the one rule that keeps secrets out of every text the program
// writes from a router (a command trace, a step message, a device value, an
// error text, a page line, a devtool line).
//
// Two things are taken out, always before a text is cut to its bound, so that
// no cut can leave a piece of a secret that the whole would have shown:
// - the values the program holds back (the router password, the account
//   password that is the router's token, the subscription URL), wherever they
//   appear: each occurrence becomes "<redacted_sensitive>";
// - every line that is sensitive: one that holds a marker (any ASCII letter
//   case) or names one of the router package's secret options (token, sub_url,
//   api_secret) in a form uci prints or takes, or as "name=". Such a line
//   becomes "<redacted_sensitive>" whole, and so does every further line of a
//   value in single or double quotes that it leaves open.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::desktop {

inline constexpr std::string_view kRedacted = "<redacted_sensitive>";

// Whether `text` holds a marker or names a secret option.
bool text_is_sensitive(std::string_view text);

// Judges the lines of one text in order: a sensitive line and the lines of a
// quoted value it leaves open are redacted.
class LineRedaction {
 public:
  // `line` (without its line break) as it may be written: itself, or kRedacted.
  std::string_view next(std::string_view line);

 private:
  char open_quote_ = 0;  // the quote of a secret value that goes on, or 0
};

class Redaction {
 public:
  // Values shorter than this are not looked for: an empty password, or one of
  // a few characters, would take letters out of every word.
  static constexpr std::size_t kShortestHeldBack = 4;

  Redaction() = default;
  explicit Redaction(std::vector<std::string> held_back);

  // `text` with every held-back value replaced by kRedacted.
  std::string without_held_back(std::string_view text) const;

  // `text` with the held-back values and the sensitive lines redacted; line
  // breaks (line feeds, carriage returns before them) are kept as they were.
  std::string apply(std::string_view text) const;

  const std::vector<std::string>& held_back() const { return held_back_; }

 private:
  std::vector<std::string> held_back_;  // longest first: a value holding another goes whole
};

}  // namespace vexa::desktop
