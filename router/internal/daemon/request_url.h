// The request URL as the daemon's routes read it: the path percent-decoded
// and cleaned the way a path router does it, and query parameters parsed the
// way web forms write them ("+" is a blank, the first of repeated keys wins).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vexa::router::daemon {

struct RequestURL {
  std::string path;       // decoded
  std::string raw_query;  // as sent, without the "?"
};

// The request-target of the request line: origin form ("/a?b") or absolute
// form ("http://unix/a?b"). Anything else ("*", a bare word) and a path with a
// malformed %-escape give nothing.
std::optional<RequestURL> ParseRequestTarget(std::string_view target);

// Repeated separators and "." / ".." elements removed; a trailing slash kept;
// always starts with "/".
std::string CleanURLPath(std::string_view path);

// The path escaped for a Location header: every byte outside the characters a
// URL path may carry as they are becomes %XX, so no control character or line
// break can reach a header.
std::string EscapePath(std::string_view path);

// The first value of `key` in a raw query; "" when it is absent. Pairs are
// separated by "&"; a pair holding ";" or a malformed %-escape is skipped.
std::string QueryValue(std::string_view raw_query, std::string_view key);

}  // namespace vexa::router::daemon
