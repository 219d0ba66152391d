// The texts the firewall builds for nft, the mark mask it turns into
// iptables' form, and the values it lets into an nft script: tables of cases,
// no router needed.
#include <gtest/gtest.h>

#include "router/internal/service/firewall.h"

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
  for (auto [mask, want] : cases) EXPECT_EQ(MaskToUMask(mask), want) << "mask '" << mask << "'";
}

TEST(NetworkValues, NftSets) {
  EXPECT_EQ(NftQuotedSet({}), "");
  EXPECT_EQ(NftQuotedSet({"br-lan", "eth1"}), "{ \"br-lan\", \"eth1\" }");
  EXPECT_EQ(NftQuotedSet({"a\"b\\c", std::string("t\tn\n\x01", 5)}),
            "{ \"a\\\"b\\\\c\", \"t\\tn\\n\\x01\" }");
  EXPECT_EQ(NftCIDRSet({}), "");
  EXPECT_EQ(NftCIDRSet({"10.0.0.0/8", "fc00::/7"}), "{ 10.0.0.0/8, fc00::/7 }");
}

LifecycleConfig Enabled(const std::string& backend) {
  LifecycleConfig c;
  c.enabled = true;
  c.effective_backend = backend;
  c.tproxy_port = "7892";
  c.tproxy_mark = "0x80";
  c.tproxy_mask = "0xFF";
  c.tun_device = "tun0";
  c.tun_mark = "0x1";
  c.tun_mask = "0x1";
  return c;
}

// The LAN's iifname set as the rules carry it ("" without chains).
std::string LanOf(const Fw4Rules& r) { return r.rules.empty() || r.chains.empty() ? "" : r.rules[0][6]; }

// Only names nft writes and matches as themselves reach the rules: it takes
// no escapes, so a quote would end the string (and fail the whole script), a
// backslash or a control byte would name another device, and a '*' makes a
// wildcard ("br*" every bridge; "*" alone nft refuses).
TEST(Fw4Rules, OnlyNamesNftCanWrite) {
  EXPECT_EQ(LanOf(Firewall::FW4Rules({"br-lan", "a\"b", "c\\d", "e\x01f", "g\x7f", "*", "br*", "a*b", "eth1"},
                                     Enabled("tproxy"))),
            "{ \"br-lan\", \"eth1\" }");
  const Fw4Rules none = Firewall::FW4Rules({"a\"b", "*"}, Enabled("tproxy"));
  EXPECT_TRUE(none.chains.empty());
  EXPECT_TRUE(none.rules.empty());
  EXPECT_TRUE(Firewall::FW4Rules({"br-lan"}, LifecycleConfig{}).rules.empty()) << "switched off";

  // The tun device's accept rules: three, only for a name a device can have.
  for (auto [device, rules] : {std::pair{"tun0", 3u},
                               {"accept", 3u},
                               {"abcdefghijklmno", 3u},
                               {"abcdefghijklmnop", 0u},
                               {"..", 0u}}) {
    LifecycleConfig c = Enabled("tun");
    c.tun_device = device;
    const Fw4Rules r = Firewall::FW4Rules({}, c);
    EXPECT_TRUE(r.chains.empty());
    EXPECT_EQ(r.rules.size(), rules) << device;
  }
}

// What a listing shows once an apply's rules are all in: a chain it does
// not make is not there, one it makes holds its rules.
TEST(Fw4Rules, ShapeOfWhatAnApplyPutsIn) {
  EXPECT_EQ(Firewall::FW4Rules({"br-lan"}, Enabled("tproxy")).Shape(), (Fw4Shape{6, 1, 0, 0}));
  EXPECT_EQ(Firewall::FW4Rules({"br-lan"}, Enabled("tun")).Shape(), (Fw4Shape{4, 1, 1, 2}));
  EXPECT_EQ(Firewall::FW4Rules({}, Enabled("tun")).Shape(), (Fw4Shape{-1, -1, 1, 2}));
  EXPECT_EQ(Firewall::FW4Rules({"br-lan"}, LifecycleConfig{}).Shape(), Fw4Shape{});
  EXPECT_EQ((Fw4Shape{-1, -1, 1, 2}).Word(), "-/-/1/2");
}

// A mark nft refuses, or reads as another number (a leading 0 is octal to
// it, as to ip and iptables), leaves out the rules that set it, as nft would
// have refused them: the DNS and return rules stay.
TEST(Fw4Rules, OnlyMarksOfAtMost32Bits) {
  const std::pair<const char*, bool> cases[] = {
      {"0x80", true}, {"0X80", true},         {"0xFFFFFFFF", true},  {"128", true},  {"010", true},
      {"0", true},    {"0x1FFFFFFFF", false}, {"4294967296", false}, {"-1", false},  {"+1", false},
      {"08", false},  {"0x", false},          {"", false},           {"1 2", false},
  };
  for (auto [mark, taken] : cases) {
    for (const char* backend : {"tproxy", "tun"}) {
      LifecycleConfig c = Enabled(backend);
      (std::string(backend) == "tproxy" ? c.tproxy_mark : c.tun_mark) = mark;
      const Fw4Rules r = Firewall::FW4Rules({"br-lan"}, c);
      size_t marking = 0;
      for (const auto& rule : r.rules)
        for (size_t i = 0; i + 1 < rule.size(); ++i) marking += rule[i] == "or" && rule[i + 1] == mark;
      const size_t want = !taken ? 0 : std::string(backend) == "tproxy" ? 2 : 1;
      EXPECT_EQ(marking, want) << backend << " mark '" << mark << "'";
      EXPECT_EQ(r.chains.size(), 2u);
    }
  }
  // A port likewise (the settings keep it to 1..65535 already).
  for (const char* port : {"0", "65536", "080", "78 92", ""}) {
    LifecycleConfig c = Enabled("tproxy");
    c.tproxy_port = port;
    EXPECT_EQ(Firewall::FW4Rules({"br-lan"}, c).rules.size(), 5u) << "port '" << port << "'";
  }
}

}  // namespace
}  // namespace vexa::router::service
