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

// Every reply with each member set, byte for byte as the local API has always
// written it; the `ok`/`message` reply also reads back what it wrote.
TEST(Records, EveryMemberSetKeepsItsBytes) {
  contract::ConfigResponse config{
      true,
      {"a@b", true, "ok", "42", "7", "rule", "HK", "tun0", "0", "1", "tproxy", "tun", "tproxy", "clash", "ua/1", true},
      {"running", "1.2"}};
  contract::DevResponse dev{
      true, {"1.2.3.4", "US", "log\nline", "stopped", 10, 2048, "10 B", "2.0 KB", "1.2"}, "m"};
  struct Case {
    const char* name;
    std::string got, want;
  } cases[] = {
      {"services", Encode(contract::ServicesResponse{true, "{\"a\":1}", "[2]", "m"}),
       "{\n  \"ok\": true,\n  \"profile\": {\n    \"a\": 1\n  },\n  \"services\": [\n    2\n  ],\n"
       "  \"message\": \"m\"\n}"},
      {"status", Encode(contract::StatusResponse{true, "1", "rule", "HK", "m", "c"}),
       "{\n"
       "  \"ok\": true,\n"
       "  \"enabled\": \"1\",\n"
       "  \"mode\": \"rule\",\n"
       "  \"region\": \"HK\",\n"
       "  \"message\": \"m\",\n"
       "  \"code\": \"c\"\n"
       "}"},
      {"settings", Encode(contract::SettingsResponse{false, "tun0", "m"}),
       "{\n"
       "  \"ok\": false,\n"
       "  \"tun_device\": \"tun0\",\n"
       "  \"message\": \"m\"\n"
       "}"},
      {"diag", Encode(contract::DiagResponse{false, "abc", "m"}),
       "{\n"
       "  \"ok\": false,\n"
       "  \"id\": \"abc\",\n"
       "  \"message\": \"m\"\n"
       "}"},
      {"config", Encode(config),
       "{\n"
       "  \"ok\": true,\n"
       "  \"cfg\": {\n"
       "    \"email\": \"a@b\",\n"
       "    \"logged_in\": true,\n"
       "    \"credential_state\": \"ok\",\n"
       "    \"userid\": \"42\",\n"
       "    \"plan_id\": \"7\",\n"
       "    \"mode\": \"rule\",\n"
       "    \"region\": \"HK\",\n"
       "    \"tun_device\": \"tun0\",\n"
       "    \"unsupported_device\": \"0\",\n"
       "    \"enabled\": \"1\",\n"
       "    \"proxy_backend\": \"tproxy\",\n"
       "    \"requested_backend\": \"tun\",\n"
       "    \"effective_backend\": \"tproxy\",\n"
       "    \"subscription_client\": \"clash\",\n"
       "    \"user_agent\": \"ua/1\",\n"
       "    \"requires_plan\": true\n"
       "  },\n"
       "  \"stats\": {\n"
       "    \"service_running\": \"running\",\n"
       "    \"core_version\": \"1.2\"\n"
       "  }\n"
       "}"},
      {"dev", Encode(dev),
       "{\n"
       "  \"ok\": true,\n"
       "  \"stats\": {\n"
       "    \"public_ip\": \"1.2.3.4\",\n"
       "    \"youtube_region\": \"US\",\n"
       "    \"logs\": \"log\\nline\",\n"
       "    \"service_running\": \"stopped\",\n"
       "    \"mem_free_b\": 10,\n"
       "    \"mem_total_b\": 2048,\n"
       "    \"mem_free_h\": \"10 B\",\n"
       "    \"mem_total_h\": \"2.0 KB\",\n"
       "    \"core_version\": \"1.2\"\n"
       "  },\n"
       "  \"message\": \"m\"\n"
       "}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  for (const contract::OKResponse& in : {contract::OKResponse{true, ""}, contract::OKResponse{false, "a\"b\n<"}}) {
    contract::OKResponse out{!in.ok, ""};
    ASSERT_TRUE(contract::ReadJson(Encode(in), out));
    EXPECT_EQ(out.ok, in.ok);
    EXPECT_EQ(out.message, in.message);
  }
}

}  // namespace
}  // namespace vexa::router
