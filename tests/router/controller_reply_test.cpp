// The kernel controller's replies as the router reads them: the record keys
// match exactly and then without regard to case (the later of two members
// counts), group names match exactly, only the groups asked for are kept,
// and a known member of the wrong type fails the decoding.
#include "router/internal/service/controller_reply.h"

#include <gtest/gtest.h>

namespace vexa::router::service {
namespace {

std::string Describe(const platform::Result<ProxiesReply>& r, const std::string& group) {
  if (!r) return "error: " + r.error();
  const GroupReply* g = &r->group;
  if (!group.empty()) {
    auto it = r->groups.find(group);
    if (it == r->groups.end()) return "no " + group;
    g = &it->second;
  }
  std::string all;
  for (const auto& a : g->all) all += (all.empty() ? "" : ",") + a;
  return g->name + "|" + g->now + "|" + all;
}

TEST(ControllerReply, GroupRepliesByTheRouterKeyRules) {
  const std::string_view wanted[] = {"Proxies"};
  struct Case {
    const char* body;
    const char* group;  // "" for the reply's own members
    const char* want;
  } cases[] = {
      {R"({"name":"Proxies","now":"JP","all":["JP","US"]})", "", "Proxies|JP|JP,US"},
      {R"({"Name":"Proxies","NOW":"JP","All":["JP"]})", "", "Proxies|JP|JP"},
      {R"({"NOW":"fold","now":"exact"})", "", "|exact|"},
      {R"({"now":"exact","NOW":"later"})", "", "|later|"},
      {R"({"all":["a"],"ALL":["b","c"]})", "", "||b,c"},
      {R"({"now":null,"all":null,"extra":{"now":"no"},"history":[{"all":1}]})", "", "||"},
      {"null", "", "||"},
      {R"({"proxies":{"Proxies":{"name":"Proxies","now":"b","all":["a","b"]},"Other":{"now":"x"}}})", "Proxies",
       "Proxies|b|a,b"},
      {R"({"proxies":{"Proxies":{"NOW":"b"}}})", "Proxies", "|b|"},
      // Group names are map keys: exact only; of two entries the later counts.
      {R"({"proxies":{"proxies":{"now":"b"}}})", "Proxies", "no Proxies"},
      {R"({"proxies":{"Proxies":{"now":"a"},"Proxies":{"now":"b"}}})", "Proxies", "|b|"},
      {R"({"PROXIES":{"Proxies":{"now":"b"}}})", "Proxies", "|b|"},
      {R"({"proxies":{"Other":{"now":"x"}}})", "Other", "no Other"},  // not asked for: not kept
      // Known members of the wrong type, anywhere a group is read.
      {R"({"now":1})", "", "error: json_decode_failed: reply"},
      {R"({"all":"a"})", "", "error: json_decode_failed: reply"},
      {R"({"all":["a",2]})", "", "error: json_decode_failed: proxy group"},
      {R"({"all":["a",null]})", "", "error: json_decode_failed: proxy group"},
      {R"({"proxies":[]})", "", "error: json_decode_failed: reply"},
      {R"({"proxies":{"Other":{"all":[1]}}})", "", "error: json_decode_failed: proxy group"},
      {R"({"proxies":{"Other":null}})", "", "error: json_decode_failed: proxies entry"},
      {R"({"proxies":{"Other":"x"}})", "", "error: json_decode_failed: proxies entry"},
      {R"(["Proxies"])", "", "error: json_decode_failed: not an object"},
      {R"("x")", "", "error: json_decode_failed: not an object"},
      {R"({"now":"a")", "", "error: json_decode_failed: invalid JSON"},
      {"", "", "error: json_decode_failed: invalid JSON"},
  };
  for (const auto& c : cases) EXPECT_EQ(Describe(DecodeProxiesReply(c.body, wanted, true), c.group), c.want) << c.body;
}

TEST(ControllerReply, TheProxiesMapKeepsOnlyTheSelectorGroups) {
  const std::string_view wanted[] = {"Proxies", "Proxy"};
  // The reply's own members are not read from the whole map: a wrong type there is no error.
  auto r = DecodeProxiesReply(
      R"({"now":5,"proxies":{"DIRECT":{"all":[]},"Proxy":{"now":"b","all":["b"]},"HK 01":{"now":""}}})", wanted,
      false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->groups.size(), 1u);
  EXPECT_EQ(Describe(r, "Proxy"), "|b|b");
}

TEST(ControllerReply, ConfigsGiveTheirMode) {
  struct Case {
    const char* body;
    const char* want;  // "!" for an error
  } cases[] = {
      {R"({"mode":"rule","port":7890})", "rule"},
      {R"({"MODE":"global"})", "global"},
      {R"({"mode":"rule","Mode":"direct"})", "direct"},
      {R"({"mode":null})", ""},
      {R"({"now":1,"all":"x"})", ""},  // not a group reply: other members are not read
      {R"({"mode":1})", "!"},
      {"[]", "!"},
      {"{", "!"},
  };
  for (const auto& c : cases) {
    auto r = DecodeConfigsMode(c.body);
    EXPECT_EQ(r ? *r : std::string("!"), c.want) << c.body;
  }
}

}  // namespace
}  // namespace vexa::router::service
