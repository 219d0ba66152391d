#include "router/internal/service/normalize.h"

#include <gtest/gtest.h>

#include "router/internal/service/value_text.h"

namespace vexa::router::service {
namespace {

TEST(Normalize, SettingValues) {
  struct Case {
    std::string got, want;
  } cases[] = {
      // Ports: 1..65535 in canonical form, else the default.
      {NormalizePortValue("0", "7892"), "7892"},
      {NormalizePortValue("65536", "7892"), "7892"},
      {NormalizePortValue("80a", "7892"), "7892"},
      {NormalizePortValue("", "7892"), "7892"},
      {NormalizePortValue("+443", "7892"), "443"},
      {NormalizePortValue("  +0080 ", "7892"), "80"},
      {NormalizePortValue("65535", "7892"), "65535"},
      {NormalizePortValue("99999999999999999999", "7892"), "7892"},
      // Marks: hex upper-cased with its leading zeros, or decimal as written.
      {NormalizeMarkValue(" 0X80 ", "0xFF"), "0x80"},
      {NormalizeMarkValue("0xff", "0x1"), "0xFF"},
      {NormalizeMarkValue("0XfF", "0x1"), "0xFF"},
      {NormalizeMarkValue("0xzz", "0x80"), "0x80"},
      {NormalizeMarkValue("0x", "0x80"), "0x80"},
      {NormalizeMarkValue("0x+1", "0x80"), "0x80"},
      {NormalizeMarkValue("0x00ff", "0x80"), "0x00FF"},
      {NormalizeMarkValue("0xffffffffffffffff", "0x80"), "0xFFFFFFFFFFFFFFFF"},
      {NormalizeMarkValue("0x10000000000000000", "0x80"), "0x80"},
      {NormalizeMarkValue("-1", "0x80"), "-1"},
      {NormalizeMarkValue("128", "0x80"), "128"},
      // Tables and preferences: any decimal integer as written.
      {NormalizeUintValue("-5", "80"), "-5"},
      {NormalizeUintValue("5.0", "80"), "80"},
      {NormalizeUintValue(" +80 ", "1"), "+80"},
      {NormalizeUintValue("007", "1"), "007"},
      {NormalizeUintValue("-9223372036854775808", "1"), "-9223372036854775808"},
      {NormalizeUintValue("9223372036854775808", "1"), "1"},
      {NormalizeUintValue("+", "1"), "1"},
      // TUN device names: only letters, digits, "-", "." and "_" survive.
      {NormalizeTunDeviceValue("tun 1;rm"), "tun1rm"},
      {NormalizeTunDeviceValue("???"), "tun0"},
      {NormalizeTunDeviceValue(""), "tun0"},
      {NormalizeTunDeviceValue("t\xc3\xbcn-a.b_c"), "tn-a.b_c"},
      // Backends and modes.
      {NormalizeBackendValue(" tun "), "tun"},
      {NormalizeBackendValue("TUN"), "tproxy"},
      {NormalizeBackendValue("tun2"), "tproxy"},
      {NormalizeModeValue(" Smart "), "rule"},
      {NormalizeModeValue("GLOBAL"), "global"},
      {NormalizeModeValue("anything"), "anything"},
      {NormalizeModeValue(""), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Normalize, SubscriptionURLGetsThisProgramsClientSegment) {
  EXPECT_EQ(NormalizeSubURL("  https://h/api/v1/subscription/9/vexawrt/  "),
            "https://h/api/v1/subscription/9/01jxrt7mzn2pb8e3yqwvk5hd6s/");
  EXPECT_EQ(NormalizeSubURL("https://h/s/Vexawindows/x/vexawindows/y"),
            "https://h/s/01jxrt7mzn2pb8e3yqwvk5hd6s/x/01jxrt7mzn2pb8e3yqwvk5hd6s/y");
  // Only whole path segments between slashes are replaced.
  EXPECT_EQ(NormalizeSubURL("https://h/s/vexawrt"), "https://h/s/vexawrt");
  EXPECT_EQ(NormalizeSubURL("https://h/vexawrt/vexawrt/"), "https://h/01jxrt7mzn2pb8e3yqwvk5hd6s/vexawrt/");
}

TEST(Normalize, RegionMatchedToTheGroupsOptions) {
  std::vector<std::string> options = {"Hong Kong 01", "Japan", "US+West"};
  EXPECT_EQ(NormalizeRegionForOptions("Hong+Kong+01", options), "Hong Kong 01");
  EXPECT_EQ(NormalizeRegionForOptions("US+West", options), "US+West");  // the exact form wins
  EXPECT_EQ(NormalizeRegionForOptions("Mars+1", options), "Mars+1");    // no match: sent unchanged
  EXPECT_EQ(NormalizeRegionForOptions("", options), "");
}

TEST(ValueText, JSONValuesAsText) {
  struct Case {
    const char* json;
    std::string want;
  } cases[] = {
      {"443", "443"},
      {"123456789012", "123456789012"},
      {"1e21", "1000000000000000000000"},
      {"12345678901234567890123", "12345678901234567741440"},  // read as a double, like the service sends it
      {"9007199254740993", "9007199254740992"},
      {"1.5", "1.5"},
      {"0.1", "0.1"},
      {"-2", "-2"},
      {"\"7\"", "7"},
      {"true", "true"},
      {"false", "false"},
      {"null", "<nil>"},
  };
  for (const auto& c : cases) EXPECT_EQ(ValueText(c.json), c.want) << c.json;
  EXPECT_EQ(ValueText(""), "<nil>");  // a missing field
}

}  // namespace
}  // namespace vexa::router::service
