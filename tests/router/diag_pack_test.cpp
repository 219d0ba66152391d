// The diagnostic pack's text rules: byte counts for people and the tproxy
// port of the UDP section.
#include "router/internal/service/diag_pack.h"

#include <gtest/gtest.h>

namespace vexa::router::service {
namespace {

TEST(FormatBytes, PicksTheUnitAndRoundsToTwoDecimals) {
  struct Case {
    int64_t count;
    const char* text;
  } cases[] = {
      {-1, "Unknown"},
      {0, "0 B"},
      {1023, "1023.00 B"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {1048575, "1024.00 KB"},  // 1023.999 rounds up but stays in its unit
      {1099511627776, "1.00 TB"},
      {1099511627776LL * 1024, "1024.00 TB"},
      {INT64_MAX, "8388608.00 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatBytes(c.count), c.text) << c.count;
}

TEST(DiagnosticsPort, ADecimalIntegerElse7892) {
  struct Case {
    const char* stored;
    const char* decimal;
    const char* hex;
  } cases[] = {
      {"7892", "7892", "1ED4"},
      {" 80 ", "80", "0050"},
      {"+5", "5", "0005"},
      {"007", "7", "0007"},
      {"-5", "-5", "-005"},
      {"-0", "0", "0000"},
      {"99999999999", "99999999999", "174876E7FF"},
      {"-9223372036854775808", "-9223372036854775808", "-8000000000000000"},
      {"9223372036854775808", "7892", "1ED4"},  // beyond 64 bits
      {"port", "7892", "1ED4"},
      {"", "7892", "1ED4"},
      {"0x10", "7892", "1ED4"},
      {"+-5", "7892", "1ED4"},
      {"++5", "7892", "1ED4"},
      {"5 6", "7892", "1ED4"},
  };
  for (const auto& c : cases) {
    auto port = DiagnosticsPort(c.stored);
    EXPECT_EQ(port.decimal, c.decimal) << "'" << c.stored << "'";
    EXPECT_EQ(port.hex, c.hex) << "'" << c.stored << "'";
  }
}

}  // namespace
}  // namespace vexa::router::service
