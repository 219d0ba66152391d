#include "src/text/host_port.h"

#include <gtest/gtest.h>

namespace vexa::desktop {
namespace {

TEST(ParseHostPort, SplitsAtTheLastColonOnlyForAValidPort) {
  struct Case {
    std::string text;
    std::string host;
    std::uint16_t port;
  } cases[] = {
      {"192.168.8.1", "192.168.8.1", 22},
      {"192.168.8.1:2222", "192.168.8.1", 2222},
      {"  192.168.8.1:+22 \t", "192.168.8.1", 22},
      {"192.168.8.1:", "192.168.8.1:", 22},
      {"192.168.8.1:ssh", "192.168.8.1:ssh", 22},
      {"192.168.8.1:70000", "192.168.8.1:70000", 22},
      {"192.168.8.1:65535", "192.168.8.1", 65535},
      {"192.168.8.1:+", "192.168.8.1:+", 22},
      {"192.168.8.1:-1", "192.168.8.1:-1", 22},
      {"router.lan:0", "router.lan", 0},
      {"[fe80::1]:2222", "[fe80::1]", 2222},
      {"[fe80::1]", "[fe80::1]", 22},
      {"fe80::1", "fe80:", 1},  // a bare IPv6 address splits at its last colon when its last group is digits
      {"fe80::a", "fe80::a", 22},
      {"\xC2\xA0host\xE2\x80\x83", "host", 22},  // Unicode white space
  };
  for (const auto& c : cases) {
    HostPort parsed = parse_host_port(c.text);
    EXPECT_EQ(parsed.host, c.host) << c.text;
    EXPECT_EQ(parsed.port, c.port) << c.text;
  }
}

}  // namespace
}  // namespace vexa::desktop
