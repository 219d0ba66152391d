#include "router/internal/platform/json_reader.h"

#include <gtest/gtest.h>

#include "router/internal/config/backend.h"
#include "router/internal/contract/requests.h"

namespace vexa::router {
namespace {

TEST(JsonReader, RequestsFollowTheReadingRules) {
  struct Case {
    const char* in;
    const char* email;
    const char* token;
    const char* error;  // empty: no error
  } cases[] = {
      {"", "", "", ""},
      {" \n\t ", "", "", ""},
      {"null", "", "", ""},
      {"{}", "", "", ""},
      {R"({"email":"a@b","token":"t"})", "a@b", "t", ""},
      {R"({"Email":"a@b","TOKEN":"t"})", "a@b", "t", ""},
      {R"({"EMAIL":"upper","email":"exact"})", "exact", "", ""},
      {R"({"email":"exact","EMAIL":"later"})", "later", "", ""},
      {R"({"email":"a","extra":{"email":"nested"},"list":[1,2]})", "a", "", ""},
      {R"({"email":null,"token":"t"})", "", "t", ""},
      {R"({"email":5,"token":"t"})", "", "t", "json: cannot unmarshal number into field LoginRequest.email of type string"},
      {R"({"email":{"x":1},"token":"t"})", "", "t", "json: cannot unmarshal object into field LoginRequest.email of type string"},
      {"[1]", "", "", "json: cannot unmarshal array into value of type LoginRequest"},
      {"\"x\"", "", "", "json: cannot unmarshal string into value of type LoginRequest"},
      {"{", "", "", "unexpected end of JSON input"},
      {"{\n", "", "", "unexpected end of JSON input"},
      {R"({"email":"a","token":"t")", "", "", "unexpected end of JSON input"},
      {R"({"email":"a"} x)", "", "", "invalid character 'x' at offset 15"},
      {R"({"email":"a",})", "", "", "invalid character '}' at offset 14"},
      // The offending character never reaches the text raw: invalid UTF-8 is
      // replaced, control characters are escaped, a valid one stays whole.
      {"\xFF", "", "", "invalid character '\xEF\xBF\xBD' at offset 1"},
      {"{\"email\":\"a\xFF\"}", "", "", "invalid character '\xEF\xBF\xBD' at offset 12"},
      {"{\"email\":\"a\xC3(\"}", "", "", "invalid character '(' at offset 13"},
      {"\xC3\xA9", "", "", "invalid character '\xC3\xA9' at offset 1"},
      {"{\"email\":\"a\nb\"}", "", "", "invalid character '\\n' at offset 12"},
      {"\x1B[2J", "", "", "invalid character '\\x1b' at offset 1"},
  };
  for (const auto& c : cases) {
    contract::LoginRequest req;
    auto r = contract::ReadJson(c.in, req);
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.in;
    EXPECT_EQ(req.email, c.email) << c.in;
    EXPECT_EQ(req.token, c.token) << c.in;
  }
}

TEST(JsonReader, EveryRequestRecordReadsItsKeys) {
  contract::StatusRequest status;
  ASSERT_TRUE(contract::ReadJson(R"({"switch":"1","mode":"rule","region":"HK","currentregion":"JP"})", status));
  EXPECT_EQ(status.switch_, "1");
  EXPECT_EQ(status.mode, "rule");
  EXPECT_EQ(status.region, "HK");
  EXPECT_EQ(status.current_region, "JP");

  contract::SettingsRequest settings;
  ASSERT_TRUE(contract::ReadJson(R"({"proxy_backend":"tun","tun_device":"tun1","tproxy_port":"7893"})", settings));
  EXPECT_EQ(settings.proxy_backend, "tun");
  EXPECT_EQ(settings.tun_device, "tun1");
  EXPECT_EQ(settings.tproxy_port, "7893");

  contract::ServicesRequest services;
  ASSERT_TRUE(contract::ReadJson(R"({"userid":" 42 "})", services));
  EXPECT_EQ(services.userid, " 42 ");
  contract::PlanSelectRequest plan;
  ASSERT_TRUE(contract::ReadJson(R"({"Plan_ID":"7"})", plan));
  EXPECT_EQ(plan.plan_id, "7");
}

TEST(Backend, OnlyExactTunIsTun) {
  EXPECT_EQ(config::NormalizeBackend("tun"), "tun");
  for (const char* other : {"TUN", " tun", "tun ", "", "tproxy", "x"}) EXPECT_EQ(config::NormalizeBackend(other), "tproxy");
}

}  // namespace
}  // namespace vexa::router
