// What the firewall reads back of its own rules from nft's and iptables'
// listings: only its own lines, whatever else the listing holds.
#include "router/internal/service/rule_listing.h"

#include <gtest/gtest.h>

namespace vexa::router::service {
namespace {

// fw4's table as `nft -s -t -a list table inet fw4` prints it, with a set
// whose elements run over several lines, a rule of another program with our
// comment's word in it, and our chains and commented rules.
const char* const kTable =
    "table inet fw4 { # handle 1\n"
    "\tset blocked { # handle 9\n"
    "\t\ttype ipv4_addr\n"
    "\t\telements = { 10.1.1.1,\n"
    "\t\t\t     10.1.1.2 }\n"
    "\t}\n"
    "\n"
    "\tchain input { # handle 2\n"
    "\t\ttype filter hook input priority filter; policy accept;\n"
    "\t\tiifname \"lo\" accept comment \"!fw4: loopback\" # handle 11\n"
    "\t\tiifname \"tun0\" counter accept comment \"mihomo\" # handle 40\n"
    "\t\tiifname \"x\" accept comment \"mihomo2\" # handle 41\n"
    "\t}\n"
    "\n"
    "\tchain forward { # handle 3\n"
    "\t\ttype filter hook forward priority filter; policy accept;\n"
    "\t\toifname \"tun0\" counter accept comment \"mihomo\" # handle 43\n"
    "\t}\n"
    "\n"
    "\tchain mihomo_prerouting { # handle 30\n"
    "\t\ttype filter hook prerouting priority mangle; policy accept;\n"
    "\t\tiifname \"br-lan\" meta l4proto { tcp, udp } th dport 53 return # handle 32\n"
    "\t}\n"
    "\n"
    "\tchain output { # handle 4\n"
    "\t\tcounter accept comment \"mihomo\" # handle 50\n"
    "\t}\n"
    "}\n";

TEST(RuleListing, Fw4KeepsOurChainsAndCommentedRules) {
  const Fw4Listing l = ReadFw4Listing(kTable);
  EXPECT_EQ(l.shape, (Fw4Shape{1, -1, 1, 1}));
  EXPECT_EQ(l.shape.Word(), "1/-/1/1");
  EXPECT_EQ(l.commented,
            (std::vector<std::pair<std::string, std::string>>{{"input", "40"}, {"forward", "43"}}));
  EXPECT_EQ(l.ours,
            "input: iifname \"tun0\" counter accept comment \"mihomo\" # handle 40\n"
            "forward: oifname \"tun0\" counter accept comment \"mihomo\" # handle 43\n"
            "chain mihomo_prerouting { # handle 30\n"
            "type filter hook prerouting priority mangle; policy accept;\n"
            "iifname \"br-lan\" meta l4proto { tcp, udp } th dport 53 return # handle 32\n");
  // Nothing of ours, nothing listed, or lines that are not nft's.
  for (const char* text : {"", "table inet fw4 {\n}\n", "chain mihomo_prerouting {\n\t\trule # handle 1\n",
                           "\t\tiifname \"tun0\" accept comment \"mihomo\" # handle 7\n"}) {
    const Fw4Listing none = ReadFw4Listing(text);
    EXPECT_EQ(none.ours, "") << text;
    EXPECT_TRUE(none.commented.empty()) << text;
    EXPECT_EQ(none.shape, Fw4Shape{}) << text;
  }
  // Only a decimal handle goes back into a command.
  const Fw4Listing odd = ReadFw4Listing(
      "\tchain input {\n\t\taccept comment \"mihomo\" # handle 7;flush\n\t\taccept comment \"mihomo\" # "
      "handle  8\n");
  EXPECT_EQ(odd.commented, (std::vector<std::pair<std::string, std::string>>{{"input", "8"}}));
  EXPECT_TRUE(IsNftHandle("12"));
  for (const char* bad : {"", "1a", "-1", "123456789012345678901", "1 2"})
    EXPECT_FALSE(IsNftHandle(bad)) << bad;
}

// Only lines that name a chain of ours: never the user's own accept rules
// of a device, whatever its name.
TEST(RuleListing, IptablesKeepsOurChainsAndTheJumpsIntoThem) {
  const char* const listing =
      "-P PREROUTING ACCEPT\n"
      "-N MIHOMO_PREROUTING\n"
      "-N MIHOMO_PREROUTING_X\n"
      "-N MIHOMO_INPUT\n"
      "-A PREROUTING -i br-lan -j MIHOMO_PREROUTING\n"
      "-A PREROUTING -i br-lan -j MARK --set-xmark 0x1/0x1\n"
      "-A MIHOMO_PREROUTING -d 10.0.0.0/8 -j RETURN\n"
      "-A MIHOMO_PREROUTING -d 127.0.0.0/8 -j RETURN\n"
      "-A INPUT -j MIHOMO_INPUT\n"
      "-A INPUT -i tun0 -j ACCEPT\n"
      "-A MIHOMO_INPUT -i tun0 -j ACCEPT\n"
      "-A FORWARD -o tun0 -j ACCEPT\n"
      "-A FORWARD -o tun0 -j ACCEPT\n";
  EXPECT_EQ(IPTablesOurs(listing),
            "-N MIHOMO_PREROUTING\n"
            "-N MIHOMO_INPUT\n"
            "-A PREROUTING -i br-lan -j MIHOMO_PREROUTING\n"
            "-A MIHOMO_PREROUTING -d 10.0.0.0/8 -j RETURN\n"
            "-A MIHOMO_PREROUTING -d 127.0.0.0/8 -j RETURN\n"
            "-A INPUT -j MIHOMO_INPUT\n"
            "-A MIHOMO_INPUT -i tun0 -j ACCEPT\n");
  EXPECT_EQ(IPTablesOurs("-A PREROUTING -j MIHOMO_DNS_PREROUTING\n"), "-A PREROUTING -j MIHOMO_DNS_PREROUTING\n");
  EXPECT_EQ(IPTablesOurs(""), "");

  IPTablesChains chains;
  CountIPTablesChains(listing, chains);
  CountIPTablesChains("-N MIHOMO_FORWARD\n", chains);
  EXPECT_EQ(chains, (IPTablesChains{{"MIHOMO_FORWARD", 0}, {"MIHOMO_INPUT", 1}, {"MIHOMO_PREROUTING", 2}}));
  EXPECT_EQ(IPTablesChainsWord(chains), "MIHOMO_FORWARD=0,MIHOMO_INPUT=1,MIHOMO_PREROUTING=2");
  EXPECT_EQ(IPTablesChainsWord({}), "-");
}

// iptables-save shows a chain of ours where it makes one; a user's rule
// whose comment or set bears the name of one is theirs.
TEST(RuleListing, IptablesSaveShowsOurChainsWhereTheyAreMade) {
  const std::string users =
      "*filter\n"
      ":INPUT ACCEPT [0:0]\n"
      ":MIHOMO_INPUT_X - [0:0]\n"
      "-A INPUT -m comment --comment MIHOMO_PREROUTING -j ACCEPT\n"
      "-A INPUT -m set --match-set MIHOMO_INPUT src -j DROP\n"
      "COMMIT\n";
  EXPECT_FALSE(IPTablesSaveShowsOurs(users));
  EXPECT_FALSE(IPTablesSaveShowsOurs(""));
  for (const char* made : {":MIHOMO_INPUT - [0:0]\n", "\t:MIHOMO_DNS_PREROUTING  -  [3:180]\r\n",
                           ":MIHOMO_PREROUTING - [0:0]"})
    EXPECT_TRUE(IPTablesSaveShowsOurs(users + "*mangle\n" + made)) << made;
}

}  // namespace
}  // namespace vexa::router::service
