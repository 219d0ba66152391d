#include "src/text/redaction.h"

#include <algorithm>
#include <array>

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

bool is_name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The length of the secret option's name at `pos` of `text` that ends there, or 0.
std::size_t secret_option_at(std::string_view text, std::size_t pos) {
  for (std::string_view name : kSecretOptions) {
    if (text.substr(pos, name.size()) != name) continue;
    std::size_t end = pos + name.size();
    if (end == text.size() || !is_name_char(text[end])) return name.size();
  }
  return 0;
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
    if (secret_option_at(folded, dot + 1)) return true;
  }
  constexpr std::string_view kOption = "option";
  for (std::size_t at = folded.find(kOption); at != std::string_view::npos; at = folded.find(kOption, at + 1)) {
    if (at > 0 && !is_blank(folded[at - 1])) continue;
    std::size_t pos = at + kOption.size();
    if (pos >= folded.size() || !is_blank(folded[pos])) continue;
    while (pos < folded.size() && is_blank(folded[pos])) ++pos;
    if (pos < folded.size() && (folded[pos] == '\'' || folded[pos] == '"')) ++pos;
    if (secret_option_at(folded, pos)) return true;
  }
  for (std::size_t pos = 0; pos < folded.size(); ++pos) {
    if (pos > 0 && (is_name_char(folded[pos - 1]) || folded[pos - 1] == '.')) continue;
    std::size_t length = secret_option_at(folded, pos);
    if (length == 0) continue;
    std::size_t end = pos + length;
    while (end < folded.size() && is_blank(folded[end])) ++end;
    if (end < folded.size() && folded[end] == '=') return true;
  }
  return false;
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

}  // namespace

bool text_is_sensitive(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view marker : kMarkers) {
    if (folded.find(marker) != std::string::npos) return true;
  }
  return names_secret_option(folded);
}

std::string_view LineRedaction::next(std::string_view line) {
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

Redaction::Redaction(std::vector<std::string> held_back) {
  for (std::string& value : held_back) {
    if (value.size() >= kShortestHeldBack) held_back_.push_back(std::move(value));
  }
  std::sort(held_back_.begin(), held_back_.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  held_back_.erase(std::unique(held_back_.begin(), held_back_.end()), held_back_.end());
}

std::string Redaction::without_held_back(std::string_view text) const {
  std::string out(text);
  for (const std::string& value : held_back_) {
    if (out.find(value) == std::string::npos) continue;
    std::string replaced;
    replaced.reserve(out.size());
    std::size_t from = 0;
    for (std::size_t at = out.find(value); at != std::string::npos; at = out.find(value, from)) {
      replaced.append(out, from, at - from);
      replaced += kRedacted;
      from = at + value.size();
    }
    replaced.append(out, from);
    out = std::move(replaced);
  }
  return out;
}

std::string Redaction::apply(std::string_view text) const {
  const std::string bare = without_held_back(text);
  std::string out;
  out.reserve(bare.size());
  LineRedaction lines;
  std::string_view rest = bare;
  while (!rest.empty()) {
    std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    std::string_view end = lf == std::string_view::npos ? std::string_view() : rest.substr(lf, 1);
    if (!end.empty() && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
      end = rest.substr(lf - 1, 2);
    }
    out += lines.next(line);
    out += end;
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
  }
  return out;
}

}  // namespace vexa::desktop
