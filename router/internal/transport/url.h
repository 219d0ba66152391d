// Url: the parts of an absolute http or https URL that the outbound client
// needs, and the resolution of a redirect's Location against it.
#pragma once

#include <string>
#include <string_view>

#include "router/internal/platform/result.h"

namespace vexa::router::transport {

using platform::Fail;
using platform::Result;

struct Url {
  std::string scheme;    // "http" or "https", lower case
  std::string userinfo;  // as written, before '@'
  std::string host;      // without brackets
  std::string port;      // explicit port, or the scheme's default
  std::string path;      // as written, "/" when empty
  std::string query;     // without '?'

  std::string HostPort() const;  // "host:port", IPv6 in brackets
  std::string target() const;    // origin-form request target: path and query
  std::string str() const;       // the URL without user information
};

Result<Url> ParseUrl(std::string_view text);

// A Location header resolved against the URL of the request that got it.
Result<Url> ResolveReference(const Url& base, std::string_view ref);

// Percent-encodes every byte outside the unreserved set (letters, digits, "-._~").
std::string EscapePathSegment(std::string_view segment);

std::string PercentDecode(std::string_view text);

}  // namespace vexa::router::transport
