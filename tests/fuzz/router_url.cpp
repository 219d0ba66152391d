// URLs of the outbound client: the subscription and controller addresses it
// is given, and the Location of every redirect, resolved against the URL that
// got it. A URL it accepts is written into a request line and a Host header,
// so none of its parts may carry a control character, and writing it out and
// reading it again gives the same URL.
#include <cstdint>
#include <string>

#include "router/internal/transport/url.h"
#include "tests/fuzz/fuzz_support.h"

using namespace vexa::router::transport;

namespace {

bool clean(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

std::string show(const Url& u) {
  return u.scheme + " | " + u.userinfo + " | " + u.host + " | " + u.port + " | " + u.path + " | " + u.query;
}

void check(const Url& u) {
  VEXA_FUZZ_CHECK(u.scheme == "http" || u.scheme == "https", show(u));
  VEXA_FUZZ_CHECK(!u.host.empty() && !u.port.empty() && u.path.starts_with("/"), show(u));
  VEXA_FUZZ_CHECK(clean(u.host) && clean(u.port) && clean(u.path) && clean(u.query) && clean(u.userinfo), show(u));
  VEXA_FUZZ_CHECK(u.host.find_first_of(" /?#@") == std::string::npos, show(u));
  auto again = ParseUrl(u.str());
  VEXA_FUZZ_CHECK(again.ok(), u.str() + " -> " + (again.ok() ? "" : again.error()));
  VEXA_FUZZ_CHECK(again->scheme == u.scheme && again->host == u.host && again->port == u.port &&
                      again->path == u.path && again->query == u.query && again->userinfo.empty(),
                  show(u) + " -> " + show(*again));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexa::fuzz::Input in(data, size);
  const std::string_view first = in.part();
  const std::string_view location = in.rest();

  auto base = ParseUrl(first);
  if (base) {
    check(*base);
    if (auto next = ResolveReference(*base, location)) check(*next);
  }

  const std::string segment(first);
  const std::string escaped = EscapePathSegment(segment);
  VEXA_FUZZ_CHECK(escaped.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%") ==
                      std::string::npos,
                  escaped);
  VEXA_FUZZ_CHECK(PercentDecode(escaped) == segment, escaped);
  (void)PercentDecode(location);
  return 0;
}
