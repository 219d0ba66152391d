// Plan settings: the one UCI command line written from a record, and building
// the record from the fake account service.
#include "src/account/plan_settings.h"

#include <gtest/gtest.h>

#include <utility>

#include "src/router_ops/mihomo_commit.h"
#include "tests/desktop/fake_account.h"

namespace vexa::desktop {
namespace {

using nlohmann::json;
using test::FakeAccountService;

DeployPreseed mandatory_only() {
  DeployPreseed p;
  p.email = "user@example.com";
  p.account_password = "pw";
  p.service_id = 9;
  p.userid = 42;
  p.sub_url = "https://sub.example/s";
  return p;
}

TEST(PlanSettings, CommandTexts) {
  DeployPreseed quoted = mandatory_only();
  quoted.plan_name = "Bob's plan";
  quoted.plan_port = 8443;
  quoted.traffic_total = 100.0;
  quoted.traffic_download = 0.5;
  quoted.traffic_upload = 1e21;
  const std::string head = mihomo_commit_function() +
                           "commit_mihomo mihomo.main.email='user@example.com' mihomo.main.token='pw' "
                           "mihomo.main.userid='42' mihomo.main.plan_id='9' "
                           "mihomo.main.sub_url='https://sub.example/s'";
  struct Case {
    DeployPreseed preseed;
    std::string command;
  } cases[] = {
      {mandatory_only(), head},
      {quoted, head +
                   " mihomo.main.plan_name='Bob'\\''s plan' mihomo.main.plan_port='8443'"
                   " mihomo.main.traffic_total='100' mihomo.main.traffic_download='0.5'"
                   " mihomo.main.traffic_upload='1000000000000000000000'"},
  };
  for (const Case& c : cases) EXPECT_EQ(preseed_uci_command(c.preseed), c.command);

  for (auto [value, text] : std::initializer_list<std::pair<double, const char*>>{
           {1024.0, "1024"}, {1.5, "1.5"}, {0.1, "0.1"}, {1234.5, "1234.5"}, {0.0, "0"}, {1e-7, "0.0000001"}})
    EXPECT_EQ(uci_number_text(value), text);
}

// Texts that uci's one-line forms cannot hold are named by their key, never
// shown; a tab, quotes and any printable text are written as they are.
TEST(PlanSettings, ValuesThatCannotGoIntoUci) {
  struct Case {
    void (*bend)(DeployPreseed&);
    bool login_only;
    std::optional<std::string> error;
  } cases[] = {
      {[](DeployPreseed&) {}, false, std::nullopt},
      {[](DeployPreseed& p) { p.plan_name = "Bob's\t\"plan\" \xE2\x9C\x93"; }, false, std::nullopt},
      {[](DeployPreseed& p) { p.plan_name = "Basic\nplan"; }, false, "preseed_value_invalid:planName"},
      {[](DeployPreseed& p) { p.plan_name = "Basic\x1b[2J"; }, false, "preseed_value_invalid:planName"},
      {[](DeployPreseed& p) { p.plan_cycle = "Monthly\r"; }, false, "preseed_value_invalid:planCycle"},
      {[](DeployPreseed& p) { p.sub_url = std::string("https://s/\0x", 11); }, false, "preseed_value_invalid:subUrl"},
      {[](DeployPreseed& p) { p.account_password = "pw\x7f"; }, false, "preseed_value_invalid:accountPassword"},
      {[](DeployPreseed& p) { p.email = "a@b\n"; }, true, "preseed_value_invalid:email"},
      // Rebuilt from the account service: only the login is the record's own.
      {[](DeployPreseed& p) { p.plan_reset = "\n"; }, true, std::nullopt},
      // Secrets no router could use, and one at the bound.
      {[](DeployPreseed& p) { p.sub_url = "https://s/" + std::string(8183, 'k'); }, false,
       "secret_too_long:subUrl:max_bytes=8192"},
      {[](DeployPreseed& p) { p.sub_url = "https://s/" + std::string(8182, 'k'); }, false, std::nullopt},
      {[](DeployPreseed& p) { p.account_password = std::string(8193, 'p'); }, true,
       "secret_too_long:accountPassword:max_bytes=8192"},
  };
  for (const Case& c : cases) {
    DeployPreseed p = mandatory_only();
    c.bend(p);
    EXPECT_EQ(preseed_value_error(p, c.login_only), c.error) << preseed_uci_command(p);
  }
}

// A record the deploy writes as it is only when it is whole and none of the
// account service's texts in it went through an edge: a copy that shows the
// redaction's mark is built again, not written with the mark.
TEST(PlanSettings, ARecordWithTheRedactionMarkIsBuiltAgain) {
  const std::pair<void (*)(DeployPreseed&), bool> cases[] = {
      {[](DeployPreseed&) {}, false},
      {[](DeployPreseed& p) { p.plan_name = "Token Plan 100G"; }, false},
      {[](DeployPreseed& p) { p.userid.reset(); }, true},
      {[](DeployPreseed& p) { p.sub_url.reset(); }, true},
      {[](DeployPreseed& p) { p.sub_url = "https://sub.example/<redacted_sensitive>"; }, true},
      {[](DeployPreseed& p) { p.plan_name = "<redacted_sensitive> Plan"; }, true},
      {[](DeployPreseed& p) { p.plan_cycle = "<redacted_sensitive>"; }, true},
      {[](DeployPreseed& p) { p.plan_next_due = "2026-<redacted_sensitive>"; }, true},
      {[](DeployPreseed& p) { p.plan_reset = "<redacted_sensitive>"; }, true},
  };
  for (const auto& [bend, again] : cases) {
    DeployPreseed p = mandatory_only();
    bend(p);
    EXPECT_EQ(preseed_needs_account(p), again) << preseed_uci_command(p);
  }
}

TEST(PlanSettings, BuiltFromTheFirstBaseThatAnswersAllThree) {
  FakeAccountService fake(json::array({{{"mode", "refuse"}}, json::object(), json::object(), json::object()}));
  std::vector<std::string> logged;
  auto preseed = prepare_preseed_from_account_impl_with_failure_log(
      "user@example.com", "pa:ss w\u00f6rd", 9, [&](std::string line) { logged.push_back(line); }, fake.service());
  ASSERT_TRUE(preseed.ok()) << preseed.error();
  DeployPreseed expected{"user@example.com", "pa:ss w\u00f6rd", 9, 42,
                         "https://sub.example/api/v1/client/subscribe/Vexawindows/t0k",
                         "Basic", "Monthly", "2026-08-01", "1", 443, 100.0, 1.5, std::nullopt};
  EXPECT_EQ(*preseed, expected);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("Trying API endpoint failed: " + fake.base(0) + " stage=sessions error=http_post_failed: ", 0),
            0u)
      << logged[0];
}

TEST(PlanSettings, APlanTheAccountLacksEndsTheWalkAtOnce) {
  FakeAccountService fake(json::array({json::object(), json::object(), json::object(), json::object()}));
  auto preseed = prepare_preseed_from_account_impl_with_failure_log("user@example.com", "pa:ss w\u00f6rd", 77, {},
                                                                    fake.service());
  ASSERT_FALSE(preseed.ok());
  EXPECT_EQ(preseed.error(), "service_not_found");
  EXPECT_EQ(fake.requests().size(), 2u);  // sessions and all-in-one of the primary only
}

TEST(PlanSettings, EveryBaseFailingJoinsTheAttemptsAndLogsEachAtOnce) {
  auto refusal = [](const char* message) {
    return json{{"routes",
                 {{"POST /api/v1/sessions",
                   {{"status", 401}, {"body", json{{"status", false}, {"message", message}}.dump()}}}}}};
  };
  FakeAccountService fake(json::array({refusal("one"), refusal("two"), refusal("three"), refusal("four")}));
  std::vector<std::string> logged;
  auto preseed = prepare_preseed_from_account_impl_with_failure_log(
      "user@example.com", "pa:ss w\u00f6rd", 9, [&](std::string line) { logged.push_back(line); }, fake.service());
  ASSERT_FALSE(preseed.ok());
  std::vector<std::string> lines;
  const char* words[] = {"one", "two", "three", "four"};
  for (int i = 0; i < 4; ++i)
    lines.push_back("Trying API endpoint failed: " + fake.base(i) + " stage=sessions error=" + words[i]);
  EXPECT_EQ(logged, lines);
  EXPECT_EQ(preseed.error(), "four; api_attempts=" + lines[0] + " | " + lines[1] + " | " + lines[2] + " | " + lines[3]);
}

TEST(PlanSettings, SubscriptionFailuresMoveToTheNextBase) {
  json no_url = {{"routes",
                  {{"GET /api/v1/subscription/9/Vexawindows",
                    {{"status", 200}, {"body", R"({"status":true,"message":"","data":null})"}}}}}};
  FakeAccountService fake(json::array({no_url, json::object(), json::object(), json::object()}));
  std::vector<std::string> logged;
  auto preseed = prepare_preseed_from_account_impl_with_failure_log(
      "user@example.com", "pa:ss w\u00f6rd", 9, [&](std::string line) { logged.push_back(line); }, fake.service());
  ASSERT_TRUE(preseed.ok()) << preseed.error();
  EXPECT_EQ(logged, std::vector<std::string>{"Trying API endpoint failed: " + fake.base(0) +
                                             " stage=subscription error=api_missing_url"});
}

}  // namespace
}  // namespace vexa::desktop
