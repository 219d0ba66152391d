#include "router/internal/platform/json_writer.h"

#include <gtest/gtest.h>

#include "router/internal/contract/responses.h"
#include "router/internal/service/api_service.h"

namespace vexa::router {
namespace {

using contract::EncodeJson;
using platform::JsonWriter;

std::string Encode(const auto& record) {
  auto r = EncodeJson(record);
  return r ? *r : "<" + r.error() + ">";
}

TEST(JsonWriter, EscapesStringsLikeTheGoEncoder) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\s", R"("q\"b\\s")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xe6\x97", R"("\ufffd\ufffd")"},      // cut short
      {"/", R"("/")"},
  };
  for (const auto& c : cases) {
    std::string out;
    platform::AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JsonWriter, IndentsNestedValuesAndKeepsEmptyContainersClosed) {
  JsonWriter w;
  w.BeginObject();
  w.TextField("a", "x");
  w.Key("list");
  w.BeginArray();
  w.Int(1);
  w.Bool(false);
  w.Null();
  w.EndArray();
  w.Key("empty");
  w.BeginObject();
  w.EndObject();
  w.TextListField("none", {});
  w.EndObject();
  EXPECT_EQ(*w.Finish(), "{\n  \"a\": \"x\",\n  \"list\": [\n    1,\n    false,\n    null\n  ],\n  \"empty\": {},\n"
                         "  \"none\": []\n}");
}

TEST(JsonWriter, RawMembersAreLaidOutWithTheRest) {
  contract::ServicesResponse r;
  r.ok = true;
  r.services = "[ {\"b\": 1.50, \"a\" :\n\"<x>\", \"n\": [], \"e\": {} } ]";
  EXPECT_EQ(Encode(r),
            "{\n"
            "  \"ok\": true,\n"
            "  \"services\": [\n"
            "    {\n"
            "      \"b\": 1.50,\n"
            "      \"a\": \"\\u003cx\\u003e\",\n"
            "      \"n\": [],\n"
            "      \"e\": {}\n"
            "    }\n"
            "  ]\n"
            "}");
  r.services = "";
  EXPECT_EQ(Encode(r), "{\n  \"ok\": true\n}");
  r.profile = "{\"unterminated\": ";
  auto bad = EncodeJson(r);
  EXPECT_FALSE(bad);
  // A NUL byte ends the JSON reader's input early: what follows it must not
  // slip through unchecked (it used to end the program in the layout).
  for (std::string raw : {std::string("1\0}", 3), std::string("{}\0]]]", 5), std::string("\0", 1)}) {
    r.profile = raw;
    EXPECT_FALSE(EncodeJson(r)) << raw.size();
  }
}

TEST(JsonWriter, MapBuiltObjectsComeOutSorted) {
  service::APIService svc;
  EXPECT_EQ(Encode(svc.NotImplemented("foo&bar")),
            "{\n  \"message\": \"not_implemented\",\n  \"ok\": false,\n  \"operation\": \"foo\\u0026bar\"\n}");
}

TEST(Records, MembersInOrderWithOmitEmpty) {
  struct Case {
    const char* name;
    std::string got, want;
  } cases[] = {
      {"ok only", Encode(contract::OKResponse{true, ""}), "{\n  \"ok\": true\n}"},
      {"ok message", Encode(contract::OKResponse{false, "x"}), "{\n  \"ok\": false,\n  \"message\": \"x\"\n}"},
      {"status code only", Encode(contract::StatusResponse{false, "", "", "", "", "busy"}),
       "{\n  \"ok\": false,\n  \"code\": \"busy\"\n}"},
      {"login", Encode(contract::LoginResponse{true, "42", true, "ok"}),
       "{\n  \"ok\": true,\n  \"userid\": \"42\",\n  \"requires_plan\": true,\n  \"message\": \"ok\"\n}"},
      {"plan select", Encode(contract::PlanSelectResponse{true, "https://s/x?a=1&b=2", "{\"id\":7}", 1700000000, "h",
                                                          true, "m", "c"}),
       "{\n  \"ok\": true,\n  \"sub_url\": \"https://s/x?a=1\\u0026b=2\",\n  \"service\": {\n    \"id\": 7\n  },\n"
       "  \"last_update\": 1700000000,\n  \"last_update_h\": \"h\",\n  \"apply_async\": true,\n  \"message\": \"m\",\n"
       "  \"code\": \"c\"\n}"},
      {"proxies", Encode(contract::ProxiesResponse{true, "HK", {"HK", "JP"}, true, ""}),
       "{\n  \"ok\": true,\n  \"now\": \"HK\",\n  \"options\": [\n    \"HK\",\n    \"JP\"\n  ],\n  \"cached\": true\n}"},
      {"proxies empty", Encode(contract::ProxiesResponse{false, "", {}, false, "no"}),
       "{\n  \"ok\": false,\n  \"message\": \"no\"\n}"},
      {"settings", Encode(contract::SettingsResponse{true, "tun0", ""}),
       "{\n  \"ok\": true,\n  \"tun_device\": \"tun0\"\n}"},
      {"diag", Encode(contract::DiagResponse{true, "abc", ""}), "{\n  \"ok\": true,\n  \"id\": \"abc\"\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Records, NestedPayloadsWriteEveryMember) {
  contract::ConfigResponse config;
  std::string out = Encode(config);
  for (const char* key : {"email", "logged_in", "credential_state", "userid", "plan_id", "mode", "region",
                          "tun_device", "unsupported_device", "enabled", "proxy_backend", "requested_backend",
                          "effective_backend", "subscription_client", "user_agent", "requires_plan",
                          "service_running", "core_version"})
    EXPECT_NE(out.find("\"" + std::string(key) + "\": "), std::string::npos) << key;
  EXPECT_TRUE(out.starts_with("{\n  \"ok\": false,\n  \"cfg\": {\n    \"email\": \"\",\n    \"logged_in\": false,"));
  EXPECT_EQ(out.find("message"), std::string::npos);

  contract::DevResponse dev;
  dev.stats.mem_free_b = 1024;
  std::string d = Encode(dev);
  EXPECT_NE(d.find("\"mem_free_b\": 1024,\n    \"mem_total_b\": 0,"), std::string::npos) << d;
  EXPECT_TRUE(d.ends_with("\"core_version\": \"\"\n  }\n}")) << d;
}

}  // namespace
}  // namespace vexa::router
