// The texts the network code builds for nft, ip and dnsmasq's backup, and
// the probe judgement: tables of cases, no router needed.
#include <gtest/gtest.h>

#include "router/internal/service/dns_takeover.h"
#include "router/internal/service/firewall.h"
#include "router/internal/service/policy_routing.h"
#include "router/internal/service/uci_show.h"

namespace vexa::router::service {
namespace {

TEST(NetworkValues, MaskToUMask) {
  const std::pair<const char*, const char*> cases[] = {
      {"0xFF", "0xFFFFFF00"},
      {"0x1", "0xFFFFFFFE"},
      {"255", "0xFFFFFF00"},
      {"0xFFFFFFFF", "0x0"},
      {" 0x00ff ", "0xFFFFFF00"},
      {"0b11", "0xFFFFFFFC"},
      {"0o17", "0xFFFFFFF0"},
      {"017", "0xFFFFFFF0"},
      {"0x_f_f", "0xFFFFFF00"},
      {"1_0", "0xFFFFFFF5"},
      {"0", "0xFFFFFFFF"},
      // not a number of at most 32 bits
      {"0x100000000", "0xFFFFFFFF"},
      {"-1", "0xFFFFFFFF"},
      {"+1", "0xFFFFFFFF"},
      {"08", "0xFFFFFFFF"},
      {"0b2", "0xFFFFFFFF"},
      {"0xfg", "0xFFFFFFFF"},
      {"", "0xFFFFFFFF"},
      {"0x", "0xFFFFFFFF"},
      {"1__0", "0xFFFFFFFF"},
      {"_1", "0xFFFFFFFF"},
      {"1_", "0xFFFFFFFF"},
      {"99999999999999999999", "0xFFFFFFFF"},
  };
  for (auto [mask, want] : cases) EXPECT_EQ(maskToUMask(mask), want) << "mask '" << mask << "'";
}

TEST(NetworkValues, NftSets) {
  EXPECT_EQ(nftQuotedSet({}), "");
  EXPECT_EQ(nftQuotedSet({"br-lan", "eth1"}), "{ \"br-lan\", \"eth1\" }");
  EXPECT_EQ(nftQuotedSet({"a\"b\\c", std::string("t\tn\n\x01", 5)}),
            "{ \"a\\\"b\\\\c\", \"t\\tn\\n\\x01\" }");
  EXPECT_EQ(nftCIDRSet({}), "");
  EXPECT_EQ(nftCIDRSet({"10.0.0.0/8", "fc00::/7"}), "{ 10.0.0.0/8, fc00::/7 }");
}

TEST(NetworkValues, RoutingTablesOfTheSystemTakeTheDefault) {
  const std::pair<const char*, const char*> cases[] = {
      {"80", "80"},  {"1", "1"},    {"252", "252"}, {"256", "256"},      {"4294967295", "4294967295"},
      {"+81", "81"}, {"007", "7"},  {"0", "D"},     {"253", "D"},        {"254", "D"},
      {"255", "D"},  {"0254", "D"}, {"-5", "D"},    {"4294967296", "D"}, {"", "D"},
      {"1e3", "D"},
  };
  for (auto [stored, want] : cases) EXPECT_EQ(routingTable(stored, "D"), want) << "table '" << stored << "'";
}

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
  for (const auto& [shown, want] : cases) EXPECT_EQ(uciShowValues(shown), want) << shown;
}

TEST(NetworkValues, UciShowOfAWholePackage) {
  const std::string shown =
      "mihomo.main=mihomo\n"
      "mihomo.main.enabled='1'\n"
      "mihomo.main.region='it'\\''s \"east\"'\n"
      "mihomo.main.note='two\nlines = x'\n"
      "mihomo.main.list='a' 'b c'\n"
      "mihomo.main.empty=''\n"
      "garbage without an equals sign\n"
      "mihomo.main.broken=unquoted 'x'\n"
      "mihomo.main.bad='a'b\n"
      "mihomo.@other[0]=other\n"
      "mihomo.main.last='unterminated";
  std::vector<std::string> got;
  for (const auto& e : parseUciShow(shown)) {
    std::string line = e.name + (e.section ? " section" : "") + ":";
    for (const auto& v : e.values) line += " [" + v + "]";
    got.push_back(line);
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "mihomo.main section: [mihomo]",
                     "mihomo.main.enabled: [1]",
                     "mihomo.main.region: [it's \"east\"]",
                     "mihomo.main.note: [two\nlines = x]",
                     "mihomo.main.list: [a] [b c]",
                     "mihomo.main.empty: []",
                     "mihomo.main.broken section: [unquoted 'x']",
                     "mihomo.@other[0] section: [other]",
                 }));
}

// The settings read whole: a reply with any line that is not one of the
// package's entries (cut short, or not uci's) is no reply.
TEST(NetworkValues, UciShowReplyOfThePackageOrNothing) {
  const std::pair<std::string, bool> cases[] = {
      {"mihomo.main=mihomo\nmihomo.main.enabled='1'\nmihomo.main.list='a' 'b c'", true},
      {"mihomo.main.note='two\nlines'", true},
      {"", true},  // an empty package
      {"mihomo.main=mihomo\nmihomo.main.enabled='1", false},
      {"mihomo.main=mihomo\nmihomo.main.ena", false},
      {"mihomo.main=mihomo\nmihomo.main.x=unquoted 'y'\nmihomo.main.y='a'b", false},
      {"mihomo.main.enabled='1'\nuci: Entry not found", false},
      {"dhcp.lan=dhcp", false},
      {"mihomox.main=mihomo", false},
  };
  for (const auto& [shown, whole] : cases) EXPECT_EQ(parseUciShowReply(shown, "mihomo").has_value(), whole) << shown;
}

TEST(NetworkValues, UciExportSectionsInOrderWithListsApart) {
  const std::string exported =
      "package dhcp\n\nconfig dnsmasq\n\toption domainneeded '1'\n\tlist server '1.1.1.1'\n"
      "\tlist server '/it'\\''s.lan/2.2.2.2'\n\tlist notinterface 'lo'\n\toption note 'two\nlines'\n"
      "\nconfig dhcp 'lan'\n\toption interface 'lan'\n";
  auto sections = parseUciExport(exported);
  ASSERT_TRUE(sections);
  ASSERT_EQ(sections->size(), 2u);
  EXPECT_EQ((*sections)[0].type, "dnsmasq");
  EXPECT_EQ((*sections)[0].name, "");
  EXPECT_EQ((*sections)[0].options,
            (std::vector<UciOption>{{"domainneeded", false, {"1"}},
                                    {"server", true, {"1.1.1.1", "/it's.lan/2.2.2.2"}},
                                    {"notinterface", true, {"lo"}},
                                    {"note", false, {"two\nlines"}}}));
  EXPECT_EQ((*sections)[1].name, "lan");
  for (const char* bad : {"\toption x '1'\n", "config dnsmasq\n\toption x 'open\n", "config a\n\tbogus x 'y'\n",
                          "config a\n\toption x\n"})
    EXPECT_FALSE(parseUciExport(bad)) << bad;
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
  for (auto [out, want] : cases) EXPECT_EQ(dnsOK(out), want) << out;
}

}  // namespace
}  // namespace vexa::router::service
