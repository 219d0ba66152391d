// The texts the firewall builds for nft and the mark mask it turns into
// iptables' form: tables of cases, no router needed.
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

}  // namespace
}  // namespace vexa::router::service
