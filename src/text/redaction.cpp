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

// A secret's name that begins a line or follows any character that is not a
// letter, digit or '_' ("--token", "X-Auth-Token", "?x=1&secret", "{'token'"),
// followed by what puts a value after it: "token=x", "sub_url = x",
// "secret: x", "password x", "\"api_secret\":\"x\"", "'token': 'x'", and the
// member of a JSON text inside a JSON string, its quote escaped:
// {\"token\":\"x\"}. A name that goes on a longer one
// ("csrf_token", "tokens", "secretary") is not one, nor is a name that ends
// its line or is followed by anything else ("keys=token,email"). `folded` is
// in lower case.
bool names_secret_value(std::string_view folded) {
  return any_name(kSecretNames, folded, [&](std::size_t pos, std::size_t end) {
    if ((pos > 0 && is_name_char(folded[pos - 1])) || end == folded.size()) return false;
    std::size_t after = end;
    while (after < folded.size() && folded[after] == '\\') ++after;
    if (after > end) return after < folded.size() && folded[after] == '"';
    const char next = folded[end];
    return next == '=' || next == ':' || next == '"' || next == '\'' || is_blank(next);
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

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

bool escape_at(std::string_view text, std::size_t at) {
  return text[at] == '%' && at + 2 < text.size() && is_hex(text[at + 1]) && is_hex(text[at + 2]);
}

bool has_escape(std::string_view text) {
  for (std::size_t at = 0; at + 2 < text.size(); ++at)
    if (escape_at(text, at)) return true;
  return false;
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

// The width of the line break at `at` of `text` ("\n", "\r\n" or a carriage
// return alone, which a screen shows as a break too), or 0.
std::size_t break_at(std::string_view text, std::size_t at) {
  if (text[at] == '\n') return 1;
  if (text[at] != '\r') return 0;
  return at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1;
}

// The width in `text` of the %XX escape at `at`, its digits possibly after
// line breaks (a router's wrap may fall inside it), with `byte` set to what it
// stands for; 0 when there is none.
std::size_t escape_over_breaks(std::string_view text, std::size_t at, unsigned char& byte) {
  if (text[at] != '%') return 0;
  std::size_t pos = at + 1;
  int value = 0;
  for (int digit = 0; digit < 2; ++digit) {
    while (pos < text.size() && break_at(text, pos)) pos += break_at(text, pos);
    if (pos == text.size() || !is_hex(text[pos])) return 0;
    value = value * 16 + hex_value(text[pos++]);
  }
  byte = static_cast<unsigned char>(value);
  return pos - at;
}

// `text` with its line breaks left out, as the search sees a text.
std::string unbroken(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    if (std::size_t width = break_at(text, at)) {
      at += width;
    } else {
      out += text[at++];
    }
  }
  return out;
}

// The body of a JSON string holding `value`, as a JSON writer escapes it.
std::string json_escaped(std::string_view value, bool ensure_ascii) {
  std::string quoted = nlohmann::json(std::string(value))
                           .dump(-1, ' ', ensure_ascii, nlohmann::json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

// The body of a JSON string with the hex digits of its \u escapes in capitals,
// as Java's and .NET's writers give them.
std::string capital_unicode_escapes(std::string json) {
  for (std::size_t at = 0; at + 1 < json.size(); ++at) {
    if (json[at] != '\\') continue;
    if (json[++at] != 'u') continue;  // at the escaped character
    for (std::size_t i = at + 1; i < std::min(at + 5, json.size()); ++i)
      if (json[i] >= 'a' && json[i] <= 'f') json[i] = static_cast<char>(json[i] - 'a' + 'A');
  }
  return json;
}

// Every way a router may print `value` as it stands in its text: as typed;
// JSON-escaped (minimal, with "\/" for slashes, with the HTML-safe escapes of
// Go-style writers, and ASCII-only; the \u escapes in either case of hex
// digit); between single quotes, an inner quote written '\'' (the desktop and
// the router's shells) or '"'"' (the router program); percent-decoded.
std::vector<std::string> spellings_of(const std::string& value) {
  const std::string json = json_escaped(value, false);
  const std::string html_safe =
      replaced_all(replaced_all(replaced_all(json, "&", "\\u0026"), "<", "\\u003c"), ">", "\\u003e");
  const std::string ascii = json_escaped(value, true);
  std::vector<std::string> spellings = {
      value,
      json,
      replaced_all(json, "/", "\\/"),
      html_safe,
      ascii,
      capital_unicode_escapes(json),
      capital_unicode_escapes(html_safe),
      capital_unicode_escapes(ascii),
      replaced_all(value, "'", "'\\''"),
      replaced_all(value, "'", "'\"'\"'"),
  };
  if (has_escape(value)) spellings.push_back(percent_decoded(value));
  return spellings;
}

// The runs of base64 that stand for `value` alone wherever it starts among
// the bytes encoded (a Basic authorization's "user:password", a blob that
// holds it): one for each of the three places in base64's groups of three
// bytes, without the characters that also carry bits of the bytes around it.
std::vector<std::string> base64_runs(std::string_view value) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::string> runs;
  for (std::size_t lead = 0; lead < 3; ++lead) {
    // Each character holds six bits, counted from the start of its group.
    const std::size_t first_bit = 8 * lead, end_bit = 8 * (lead + value.size());
    std::string run;
    for (std::size_t bit = (first_bit + 5) / 6 * 6; bit + 6 <= end_bit; bit += 6) {
      unsigned sextet = 0;
      for (std::size_t b = bit - first_bit; b < bit - first_bit + 6; ++b)
        sextet = sextet << 1 | ((static_cast<unsigned char>(value[b / 8]) >> (7 - b % 8)) & 1u);
      run += kAlphabet[sextet];
    }
    runs.push_back(std::move(run));
  }
  return runs;
}

// Adds `spelling` without its line breaks to `list`, unless it is too short to
// be held back or there already. A spelling that holds line breaks is looked
// for line by line as well, each line long enough on its own.
void add_spelling(std::vector<std::string>& list, std::string_view spelling, bool with_lines) {
  auto add = [&](std::string piece) {
    if (piece.size() < Redaction::kShortestHeldBack) return;
    if (std::find(list.begin(), list.end(), piece) == list.end()) list.push_back(std::move(piece));
  };
  add(unbroken(spelling));
  if (with_lines)
    for (std::string_view line : split_lines(spelling)) add(std::string(line));
}

// [begin, end) of a text, in bytes.
struct Span {
  std::size_t begin, end;
};

// Appends `span` to `spans` (disjoint, in order, none ending after `span`),
// joining it with those it overlaps.
void add_span(std::vector<Span>& spans, Span span) {
  while (!spans.empty() && spans.back().end > span.begin) {
    span.begin = std::min(span.begin, spans.back().begin);
    spans.pop_back();
  }
  spans.push_back(span);
}

// Where the strings of `set` occur in `text` read with its line breaks left
// out and, with `decode`, its %XX escapes read as the bytes they stand for
// (in either case of hex digit): spans of `text`, disjoint and in order. One
// pass; what the search keeps is the place in `text` of the last bytes it
// read, as many as the longest string has.
std::vector<Span> occurrences(std::string_view text, const SubstringSet& set, bool decode) {
  std::vector<Span> spans;
  if (set.empty()) return spans;
  // A ring of the places, a power of two long so that a mask finds a slot,
  // and no longer than the text: a string found is no longer than the bytes
  // read, and the longest may be megabytes where the text is a line.
  std::size_t window = 1;
  while (window < std::min(set.longest(), text.size())) window *= 2;
  const std::size_t mask = window - 1;
  std::vector<std::size_t> starts(window);
  SubstringSet::State state = SubstringSet::kStart;
  std::size_t read = 0;
  for (std::size_t at = 0; at < text.size();) {
    if (std::size_t width = break_at(text, at)) {
      at += width;
      continue;
    }
    auto byte = static_cast<unsigned char>(text[at]);
    std::size_t width = 1;
    if (decode) width = std::max<std::size_t>(width, escape_over_breaks(text, at, byte));
    starts[read++ & mask] = at;
    at += width;
    state = set.next(state, byte);
    if (std::size_t length = set.longest_ending(state)) add_span(spans, {starts[(read - length) & mask], at});
  }
  return spans;
}

// The spans of `a` and `b` (each disjoint and in order) as one such list.
std::vector<Span> joined(const std::vector<Span>& a, const std::vector<Span>& b) {
  std::vector<Span> out;
  out.reserve(a.size() + b.size());
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    const Span next = j == b.size() || (i < a.size() && a[i].begin <= b[j].begin) ? a[i++] : b[j++];
    if (!out.empty() && out.back().end > next.begin) {
      out.back().end = std::max(out.back().end, next.end);
    } else {
      out.push_back(next);
    }
  }
  return out;
}

// Appends [begin, end) of `text`, a line or a part of one, to `out` with each
// piece of a span in it made kRedacted. `next` is the first span that may
// reach into it; it is left at the first that may reach past `end`.
void append_redacted(std::string& out, std::string_view text, std::size_t begin, std::size_t end,
                     const std::vector<Span>& spans, std::size_t& next) {
  std::size_t from = begin;
  for (; next < spans.size() && spans[next].begin < end; ++next) {
    const std::size_t piece_begin = std::max(spans[next].begin, from);
    const std::size_t piece_end = std::min(spans[next].end, end);
    if (piece_begin < piece_end) {
      out.append(text, from, piece_begin - from);
      out += kRedacted;
      from = piece_end;
    }
    if (spans[next].end > end) break;  // goes on into the next line
  }
  out.append(text, from, end - from);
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
  if (held_back_.empty()) return;
  // In the text as written, every spelling and the value's base64; in the
  // decoded text, the value as it reads there when the text percent-encodes it
  // (a subscription URL as a query value, its own escapes then written %25XX;
  // a blank as '+', as forms and query values write it) or prints it decoded.
  std::vector<std::string> as_written, decoded;
  for (const std::string& value : held_back_) {
    for (const std::string& spelling : spellings_of(value)) add_spelling(as_written, spelling, true);
    for (const std::string& run : base64_runs(value)) add_spelling(as_written, run, false);
    add_spelling(decoded, value, false);
    add_spelling(decoded, percent_decoded(value), false);
    add_spelling(decoded, replaced_all(value, " ", "+"), false);
  }
  as_written_ = std::make_shared<const SubstringSet>(as_written);
  decoded_ = std::make_shared<const SubstringSet>(decoded);
}

std::string Redaction::without_held_back(std::string_view text) const {
  return redacted(text, false, nullptr);
}

std::string Redaction::apply(std::string_view text) const { return redacted(text, true, nullptr); }

std::string Redaction::redacted(std::string_view text, bool judge_lines, std::vector<bool>* hidden) const {
  std::vector<Span> spans;
  if (as_written_) spans = joined(occurrences(text, *as_written_, false), occurrences(text, *decoded_, true));
  if (spans.empty() && !judge_lines) return std::string(text);
  std::string out;
  out.reserve(text.size());
  LineRedaction lines;
  std::size_t next_span = 0;
  for (std::size_t begin = 0; begin < text.size();) {
    std::size_t lf = text.find('\n', begin);
    std::size_t end = lf == std::string_view::npos ? text.size() : lf;
    const std::size_t after = lf == std::string_view::npos ? text.size() : lf + 1;
    if (lf != std::string_view::npos && end > begin && text[end - 1] == '\r') --end;
    const bool hide = judge_lines && lines.next(text.substr(begin, end - begin)).data() == kRedacted.data();
    if (hidden) hidden->push_back(hide);
    if (hide) {
      out += kRedacted;
      while (next_span < spans.size() && spans[next_span].end <= end) ++next_span;
    } else {
      append_redacted(out, text, begin, end, spans, next_span);
    }
    out.append(text, end, after - end);
    begin = after;
  }
  return out;
}

void Redaction::for_each_line(std::string_view text,
                              const std::function<void(std::string_view line, bool hidden)>& line) const {
  std::vector<bool> hidden;
  const std::string out = redacted(text, true, &hidden);
  // A held-back value over lines leaves a mark on each, so the lines are the
  // judged ones.
  std::vector<std::string_view> lines = split_lines(out);
  for (std::size_t i = 0; i < lines.size(); ++i) line(lines[i], i < hidden.size() && hidden[i]);
}

std::string hide_sensitive_lines(std::string_view router_text) { return Redaction().apply(router_text); }

}  // namespace vexa::desktop
