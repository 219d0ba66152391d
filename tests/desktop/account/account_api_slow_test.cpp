// The account client's real time limit against a server that never answers.
#include "src/account/account_api.h"

#include <gtest/gtest.h>

#include "tests/desktop/fake_account.h"

namespace vexa::desktop {
namespace {

TEST(AccountApiSlow, StalledServerFailsAfterTheBuiltInLimit) {
  test::FakeAccountService fake(nlohmann::json::array(
      {{{"mode", "stall"}}, nlohmann::json::object(), nlohmann::json::object(), nlohmann::json::object()}));
  AccountService service = fake.service();
  service.timeout = AccountService::built_in().timeout;
  auto client = api_client(service);
  ASSERT_TRUE(client.ok());
  auto start = std::chrono::steady_clock::now();
  auto userid = api_post_sessions(*client, fake.base(0), "user@example.com", "pw");
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(userid.ok());
  EXPECT_EQ(userid.error().rfind("http_post_failed: ", 0), 0u) << userid.error();
  EXPECT_NE(userid.error().find("timed out"), std::string::npos) << userid.error();
  EXPECT_GE(waited, std::chrono::milliseconds(9500));
}

}  // namespace
}  // namespace vexa::desktop
