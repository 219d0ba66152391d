/*
 * Splits a request target into a decoded path and a query left raw, so that an escaped "&" or "="
 * cannot be mistaken for a separator. The exchange compares the decoded path with its cleaned form
 * and, when they differ, escapes the clean one again for the redirect. Query pairs are decoded one
 * at a time, on lookup. The functions share no state.
 */
#include "router/internal/daemon/request_url.h"

#include "router/internal/platform/text.h"

namespace vexa::router::daemon {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX decoding; in a query "+" also stands for a blank.
std::optional<std::string> Unescape(std::string_view in, bool plus_is_space) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must lie inside the input: "%41" passes at i = 0 (2 < 3) and gives 'A', while
      // "%4" fails.
      if (i + 2 >= in.size()) return std::nullopt;
      int hi = HexDigit(in[i + 1]), lo = HexDigit(in[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<RequestURL> ParseRequestTarget(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && std::equal(scheme.begin(), scheme.end(), target.begin(), [](char a, char b) {
          return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
        })) {
      target.remove_prefix(scheme.size());
      size_t slash = target.find_first_of("/?");
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      if (target.front() == '?') return RequestURL{"/", std::string(target.substr(1))};
      break;
    }
  }
  if (target.empty() || target.front() != '/') return std::nullopt;
  // Split before decoding: "/a%3Fb" keeps its "?" in the path.
  size_t q = target.find('?');
  auto path = Unescape(target.substr(0, q), false);
  if (!path) return std::nullopt;
  return RequestURL{std::move(*path), q == std::string_view::npos ? "" : std::string(target.substr(q + 1))};
}

std::string CleanURLPath(std::string_view path) {
  std::string rooted = !path.empty() && path.front() == '/' ? std::string(path) : "/" + std::string(path);
  std::string clean = platform::CleanPath(rooted);
  // Puts back the slash that cleaning drops: "/a//b/" becomes "/a/b/".
  if (rooted.back() == '/' && clean != "/") clean += '/';
  return clean;
}

std::string EscapePath(std::string_view path) { return platform::PercentEncode(path, "/!$&'()*+,;=:@"); }

std::string QueryValue(std::string_view raw_query, std::string_view key) {
  while (!raw_query.empty()) {
    size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    // Advances before any `continue`, so a skipped pair cannot stall the loop.
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto k = Unescape(pair.substr(0, eq), true);
    if (!k) continue;
    auto v = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!v) continue;
    // A malformed pair does not hide a later one: "a=%zz&a=2" gives "2".
    if (*k == key) return *v;
  }
  return "";
}

}  // namespace vexa::router::daemon
