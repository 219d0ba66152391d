// The values the DNS takeover reads from uci show for dnsmasq's backup, and
// the probe judgement: tables of cases, no router needed.
#include <gtest/gtest.h>

#include "router/internal/service/dns_takeover.h"

namespace vexa::router::service {
namespace {

TEST(NetworkValues, UciShowValues) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"dhcp.@dnsmasq[0].server='1.1.1.1' '8.8.8.8' '/lan/10.0.0.1#53'\n",
       {"1.1.1.1", "8.8.8.8", "/lan/10.0.0.1#53"}},
      {"dhcp.main.server='/it'\\''s.lan/127.0.0.1'", {"/it's.lan/127.0.0.1"}},
      {"dhcp.x.server=''\\''' 'a b'\n", {"'", "a b"}},
      {"dhcp.x.server='two\nlines' 'c'\n", {"two\nlines", "c"}},
      {"uci: Entry not found\n", {}},
      {"dhcp.x.server='unterminated", {}},
      {"", {}},
  };
  for (const auto& [shown, want] : cases) EXPECT_EQ(UCIShowValues(shown), want) << shown;
}

TEST(NetworkValues, DnsProbeJudgement) {
  const std::pair<const char*, bool> cases[] = {
      {"Server:\t127.0.0.1\nAddress:\t127.0.0.1#53\n\nName:\tx\nAddress: 1.2.3.4", true},
      {"", false},
      {"Address: 1.2.3.4\n** server can't find x: NXDOMAIN", false},
      {"name: x\naddress 1.2.3.4", false},  // "Address" with a capital A only
      {"Address: 1.2.3.4 SERVFAIL", false},
      {";; connection timed out; no servers could be reached", false},
      {"Address: 1.2.3.4 Refused", false},
  };
  for (auto [out, want] : cases) EXPECT_EQ(DNSOK(out), want) << out;
}

}  // namespace
}  // namespace vexa::router::service
