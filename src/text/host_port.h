// Splitting the router's host text ("192.168.8.1", "192.168.8.1:2222",
// "[fe80::1]:22") into a host and a port.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vexa::desktop {

inline constexpr std::uint16_t kDefaultSshPort = 22;

struct HostPort {
  std::string host;
  std::uint16_t port = kDefaultSshPort;
};

// Trims white space, then splits at the last colon when the text after it is a
// decimal port (digits with an optional leading '+', at most 65535). Otherwise
// the whole trimmed text is the host, with port 22. Never fails: a bad host
// text fails later, in name resolution.
HostPort parse_host_port(std::string_view text);

}  // namespace vexa::desktop
