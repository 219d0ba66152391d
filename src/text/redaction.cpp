#include "src/text/redaction.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "src/text/text_words.h"

namespace vexa::desktop {
namespace {

// Texts that name an account password, a token, a subscription URL, an HTTP
// credential or a key. Tested on the ASCII-lower-cased text.
constexpr std::array<std::string_view, 7> kMarkers = {
    "mihomo.main.token", "mihomo.main.sub_url", "account_password", "authorization:", "password=",
    "passwd=",           "private key",
};

// The router package's options that hold the account token, the subscription
// URL and the kernel controller's bearer secret.
constexpr std::array<std::string_view, 3> kSecretOptions = {"token", "sub_url", "api_secret"};

// Names that announce a secret value in any form a program prints: "name=x",
// "name: x", "name x", "\"name\": \"x\"".
constexpr std::array<std::string_view, 5> kSecretNames = {"token", "sub_url", "api_secret", "secret",
                                                          "password"};

bool is_name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The length of the name of `names` at `pos` of `text` that ends there, or 0.
template <std::size_t N>
std::size_t name_at(const std::array<std::string_view, N>& names, std::string_view text, std::size_t pos) {
  for (std::string_view name : names) {
    if (text.substr(pos, name.size()) != name) continue;
    std::size_t end = pos + name.size();
    if (end == text.size() || !is_name_char(text[end])) return name.size();
  }
  return 0;
}

// Whether `at`(begin, end) holds for a name of `names` in `text` that ends
// there (no name character follows it).
template <std::size_t N, class At>
bool any_name(const std::array<std::string_view, N>& names, std::string_view text, At at) {
  for (std::string_view name : names) {
    for (std::size_t pos = text.find(name); pos != std::string_view::npos; pos = text.find(name, pos + 1)) {
      const std::size_t end = pos + name.size();
      if ((end == text.size() || !is_name_char(text[end])) && at(pos, end)) return true;
    }
  }
  return false;
}

// The forms in which uci prints or takes a secret option of any section of the
// router's package: "mihomo.main.token=...", "mihomo.@main[0].sub_url=...",
// "mihomo.cfg0a1b2c.token" (show, get, set), "option token '...'" (export),
// and the bare assignment "sub_url=..." of a script. `folded` is in lower case.
bool names_secret_option(std::string_view folded) {
  constexpr std::string_view kPackage = "mihomo.";
  for (std::size_t at = folded.find(kPackage); at != std::string_view::npos; at = folded.find(kPackage, at + 1)) {
    std::size_t dot = folded.find_first_of(". \t='\"", at + kPackage.size());
    if (dot == std::string_view::npos || folded[dot] != '.' || dot == at + kPackage.size()) continue;
    if (name_at(kSecretOptions, folded, dot + 1)) return true;
  }
  constexpr std::string_view kOption = "option";
  for (std::size_t at = folded.find(kOption); at != std::string_view::npos; at = folded.find(kOption, at + 1)) {
    if (at > 0 && !is_blank(folded[at - 1])) continue;
    std::size_t pos = at + kOption.size();
    if (pos >= folded.size() || !is_blank(folded[pos])) continue;
    while (pos < folded.size() && is_blank(folded[pos])) ++pos;
    if (pos < folded.size() && (folded[pos] == '\'' || folded[pos] == '"')) ++pos;
    if (name_at(kSecretOptions, folded, pos)) return true;
  }
  return any_name(kSecretOptions, folded, [&](std::size_t pos, std::size_t end) {
    if (pos > 0 && (is_name_char(folded[pos - 1]) || folded[pos - 1] == '.')) return false;
    while (end < folded.size() && is_blank(folded[end])) ++end;
    return end < folded.size() && folded[end] == '=';
  });
}

// A secret's name that begins a line, a word, a quoted name or an option
// ("--token", "X-Auth-Token"), followed by what puts a value after it:
// "token=x", "sub_url = x", "secret: x", "password x", "\"api_secret\":\"x\"".
// A name that goes on a longer one ("csrf_token", "tokens"), is an option of
// another package ("network.lan.token") or is itself a value in a list of
// names ("changed=token,sub_url:") is not one. `folded` is in lower case.
bool names_secret_value(std::string_view folded) {
  auto begins_name = [](char c) { return is_blank(c) || c == '"' || c == '\'' || c == '{' || c == '-'; };
  return any_name(kSecretNames, folded, [&](std::size_t pos, std::size_t end) {
    if ((pos > 0 && !begins_name(folded[pos - 1])) || end == folded.size()) return false;
    const char next = folded[end];
    return next == '=' || next == ':' || next == '"' || is_blank(next);
  });
}

// The quote still open at the end of `line` when it starts inside `open` (0:
// none). Inside single quotes only a single quote ends them, as in the shell
// and in uci's output; inside double quotes a backslash escapes the next
// character; outside both it does too.
char quote_open_after(std::string_view line, char open) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (open == '\'') {
      if (c == '\'') open = 0;
    } else if (c == '\\') {
      ++i;
    } else if (open == '"') {
      if (c == '"') open = 0;
    } else if (c == '\'' || c == '"') {
      open = c;
    }
  }
  return open;
}

bool marked_or_names_option(std::string_view folded) {
  for (std::string_view marker : kMarkers) {
    if (folded.find(marker) != std::string::npos) return true;
  }
  return names_secret_option(folded);
}

// Judges the lines of one text in order: a sensitive line and the lines of a
// quoted value it leaves open are redacted.
class LineRedaction {
 public:
  // `line` (without its line break) as it may be written: itself, or kRedacted.
  std::string_view next(std::string_view line) {
    if (open_quote_ != 0) {
      open_quote_ = quote_open_after(line, open_quote_);
      // A line that closes one secret value may open the next one.
      if (open_quote_ == 0 && text_is_sensitive(line)) open_quote_ = quote_open_after(line, 0);
      return kRedacted;
    }
    if (!text_is_sensitive(line)) return line;
    open_quote_ = quote_open_after(line, 0);
    return kRedacted;
  }

 private:
  char open_quote_ = 0;  // the quote of a secret value that goes on, or 0
};

// ---- held-back values ----

// Characters that join the pieces of one name: a package, a path, a model, a
// host or an option name.
bool joins_name(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == '/';
}

// Whether [begin, end) of `text` is a value of its own, not a piece of a name.
bool stands_alone(std::string_view text, std::size_t begin, std::size_t end) {
  return (begin == 0 || !joins_name(text[begin - 1])) && (end == text.size() || !joins_name(text[end]));
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }
char capital(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool escape_at(std::string_view text, std::size_t at) {
  return text[at] == '%' && at + 2 < text.size() && is_hex(text[at + 1]) && is_hex(text[at + 2]);
}

bool has_escape(std::string_view text) {
  for (std::size_t at = 0; at + 2 < text.size(); ++at)
    if (escape_at(text, at)) return true;
  return false;
}

// `text` with the hex digits of every %XX escape in capitals (as long as `text`).
std::string escapes_capitalised(std::string_view text) {
  std::string out(text);
  for (std::size_t at = 0; at + 2 < out.size(); ++at) {
    if (!escape_at(out, at)) continue;
    out[at + 1] = capital(out[at + 1]);
    out[at + 2] = capital(out[at + 2]);
    at += 2;
  }
  return out;
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (escape_at(text, at)) {
      out += static_cast<char>(hex_value(text[at + 1]) * 16 + hex_value(text[at + 2]));
      at += 2;
    } else {
      out += text[at];
    }
  }
  return out;
}

std::string replaced_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, start)) {
    out.append(text, start, at - start);
    out += to;
    start = at + from.size();
  }
  out.append(text, start);
  return out;
}

// The body of a JSON string holding `value`, as a JSON writer escapes it.
std::string json_escaped(std::string_view value, bool ensure_ascii) {
  std::string quoted = nlohmann::json(std::string(value))
                           .dump(-1, ' ', ensure_ascii, nlohmann::json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

// Every way a router may print `value`: as typed; JSON-escaped (minimal, with
// "\/" for slashes, with the HTML-safe escapes of Go-style writers, and
// ASCII-only); between single quotes, an inner quote written '\'' (the desktop
// and the router's shells) or '"'"' (the router program); percent-decoded.
std::vector<std::string> spellings_of(const std::string& value) {
  const std::string json = json_escaped(value, false);
  std::vector<std::string> spellings = {
      value,
      json,
      replaced_all(json, "/", "\\/"),
      replaced_all(replaced_all(replaced_all(json, "&", "\\u0026"), "<", "\\u003c"), ">", "\\u003e"),
      json_escaped(value, true),
      replaced_all(value, "'", "'\\''"),
      replaced_all(value, "'", "'\"'\"'"),
  };
  if (has_escape(value)) spellings.push_back(percent_decoded(value));
  return spellings;
}

struct Span {
  std::size_t begin, end;
};

// Where `spelling` stands alone in `text`, searched in `haystack` (`text`, or
// its copy with capitalised escapes, of the same length).
void find_standing(std::string_view text, std::string_view haystack, std::string_view spelling,
                   std::vector<Span>& found) {
  for (std::size_t at = haystack.find(spelling); at != std::string_view::npos;
       at = haystack.find(spelling, at + 1))
    if (stands_alone(text, at, at + spelling.size())) found.push_back({at, at + spelling.size()});
}

}  // namespace

bool text_is_sensitive(std::string_view text) {
  const std::string folded = lower_ascii(text);
  return marked_or_names_option(folded) || names_secret_value(folded);
}

bool command_is_sensitive(std::string_view command) { return marked_or_names_option(lower_ascii(command)); }

Redaction::Redaction(std::vector<std::string> held_back) {
  for (std::string& value : held_back) {
    if (value.size() >= kShortestHeldBack) held_back_.push_back(std::move(value));
  }
  std::sort(held_back_.begin(), held_back_.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  held_back_.erase(std::unique(held_back_.begin(), held_back_.end()), held_back_.end());
  // A spelling over several lines is looked for line by line: every line is
  // judged and written by itself.
  for (const std::string& value : held_back_) {
    for (const std::string& spelling : spellings_of(value)) {
      for (std::string_view piece : split_lines(spelling)) {
        if (piece.size() < kShortestHeldBack) continue;
        const bool escaped = has_escape(piece);
        std::vector<std::string>& list = escaped ? escaped_ : exact_;
        std::string kept = escaped ? escapes_capitalised(piece) : std::string(piece);
        if (std::find(list.begin(), list.end(), kept) == list.end()) list.push_back(std::move(kept));
      }
    }
  }
}

std::string Redaction::without_held_back(std::string_view text) const {
  std::vector<Span> found;
  for (const std::string& spelling : exact_) find_standing(text, text, spelling, found);
  if (!escaped_.empty()) {
    const std::string capitalised = escapes_capitalised(text);
    for (const std::string& spelling : escaped_) find_standing(text, capitalised, spelling, found);
  }
  if (found.empty()) return std::string(text);
  // Spellings that overlap go as one.
  std::sort(found.begin(), found.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t i = 0; i < found.size();) {
    std::size_t end = found[i].end;
    std::size_t j = i + 1;
    while (j < found.size() && found[j].begin < end) end = std::max(end, found[j++].end);
    out.append(text, from, found[i].begin - from);
    out += kRedacted;
    from = end;
    i = j;
  }
  out.append(text, from);
  return out;
}

std::string Redaction::judged(std::string_view text, std::vector<bool>* hidden) {
  std::string out;
  out.reserve(text.size());
  LineRedaction lines;
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    std::string_view end = lf == std::string_view::npos ? std::string_view() : text.substr(lf, 1);
    if (!end.empty() && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
      end = text.substr(lf - 1, 2);
    }
    std::string_view kept = lines.next(line);
    if (hidden) hidden->push_back(kept.data() == kRedacted.data());
    out += kept;
    out += end;
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
  }
  return out;
}

std::string Redaction::apply(std::string_view text) const { return without_held_back(judged(text, nullptr)); }

void Redaction::for_each_line(std::string_view text,
                              const std::function<void(std::string_view line, bool hidden)>& line) const {
  std::vector<bool> hidden;
  const std::string redacted = without_held_back(judged(text, &hidden));
  // No spelling holds a line break, so the lines are the judged ones.
  std::vector<std::string_view> lines = split_lines(redacted);
  for (std::size_t i = 0; i < lines.size(); ++i) line(lines[i], i < hidden.size() && hidden[i]);
}

std::string hide_sensitive_lines(std::string_view router_text) { return Redaction().apply(router_text); }

}  // namespace vexa::desktop
