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
      {normalizePortValue("0", "7892"), "7892"},
      {normalizePortValue("65536", "7892"), "7892"},
      {normalizePortValue("80a", "7892"), "7892"},
      {normalizePortValue("", "7892"), "7892"},
      {normalizePortValue("+443", "7892"), "443"},
      {normalizePortValue("  +0080 ", "7892"), "80"},
      {normalizePortValue("65535", "7892"), "65535"},
      {normalizePortValue("99999999999999999999", "7892"), "7892"},
      // Marks: hex upper-cased with its leading zeros, or decimal as written.
      {normalizeMarkValue(" 0X80 ", "0xFF"), "0x80"},
      {normalizeMarkValue("0xff", "0x1"), "0xFF"},
      {normalizeMarkValue("0XfF", "0x1"), "0xFF"},
      {normalizeMarkValue("0xzz", "0x80"), "0x80"},
      {normalizeMarkValue("0x", "0x80"), "0x80"},
      {normalizeMarkValue("0x+1", "0x80"), "0x80"},
      {normalizeMarkValue("0x00ff", "0x80"), "0x00FF"},
      {normalizeMarkValue("0xffffffffffffffff", "0x80"), "0xFFFFFFFFFFFFFFFF"},
      {normalizeMarkValue("0x10000000000000000", "0x80"), "0x80"},
      {normalizeMarkValue("-1", "0x80"), "-1"},
      {normalizeMarkValue("128", "0x80"), "128"},
      // Tables and preferences: any decimal integer as written.
      {normalizeUintValue("-5", "80"), "-5"},
      {normalizeUintValue("5.0", "80"), "80"},
      {normalizeUintValue(" +80 ", "1"), "+80"},
      {normalizeUintValue("007", "1"), "007"},
      {normalizeUintValue("-9223372036854775808", "1"), "-9223372036854775808"},
      {normalizeUintValue("9223372036854775808", "1"), "1"},
      {normalizeUintValue("+", "1"), "1"},
      // TUN device names: only letters, digits, "-", "." and "_" survive.
      {normalizeTunDeviceValue("tun 1;rm"), "tun1rm"},
      {normalizeTunDeviceValue("???"), "tun0"},
      {normalizeTunDeviceValue(""), "tun0"},
      {normalizeTunDeviceValue("t\xc3\xbcn-a.b_c"), "tn-a.b_c"},
      // Backends and modes.
      {normalizeBackendValue(" tun "), "tun"},
      {normalizeBackendValue("TUN"), "tproxy"},
      {normalizeBackendValue("tun2"), "tproxy"},
      {normalizeModeValue(" Smart "), "rule"},
      {normalizeModeValue("GLOBAL"), "global"},
      {normalizeModeValue("anything"), "anything"},
      {normalizeModeValue(""), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Normalize, SubscriptionURLGetsThisProgramsClientSegment) {
  EXPECT_EQ(normalizeSubURL("  https://h/api/v1/subscription/9/vexawrt/  "),
            "https://h/api/v1/subscription/9/01jxrt7mzn2pb8e3yqwvk5hd6s/");
  EXPECT_EQ(normalizeSubURL("https://h/s/Vexawindows/x/vexawindows/y"),
            "https://h/s/01jxrt7mzn2pb8e3yqwvk5hd6s/x/01jxrt7mzn2pb8e3yqwvk5hd6s/y");
  // Only whole path segments between slashes are replaced.
  EXPECT_EQ(normalizeSubURL("https://h/s/vexawrt"), "https://h/s/vexawrt");
  EXPECT_EQ(normalizeSubURL("https://h/vexawrt/vexawrt/"), "https://h/01jxrt7mzn2pb8e3yqwvk5hd6s/vexawrt/");
}

TEST(Normalize, RegionMatchedToTheGroupsOptions) {
  std::vector<std::string> options = {"Hong Kong 01", "Japan", "US+West"};
  EXPECT_EQ(normalizeRegionForOptions("Hong+Kong+01", options), "Hong Kong 01");
  EXPECT_EQ(normalizeRegionForOptions("US+West", options), "US+West");  // the exact form wins
  EXPECT_EQ(normalizeRegionForOptions("Mars+1", options), "Mars+1");    // no match: sent unchanged
  EXPECT_EQ(normalizeRegionForOptions("", options), "");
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
  for (const auto& c : cases) EXPECT_EQ(valueText(c.json), c.want) << c.json;
  EXPECT_EQ(valueText(""), "<nil>");  // a missing field
}

}  // namespace
}  // namespace vexa::router::service
