// A change a user staged with `uci set` and did not commit, beside each
// operation that changes the settings, on a router namespace with the fake
// kernel and the fake account service: the staged change is the user's, the
// operation's change is committed alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "router/internal/secureconfig/secure_config.h"
#include "tests/lab/router-ns/account_world.h"
#include "tests/router/kernel_fixture.h"
#include "tests/router/scaled_clock.h"
#include "tests/router/service_lab.h"

namespace vexa::router::service {
namespace {

using testing::kEmail;
using testing::kKernelProfilePath;
using testing::kKernelSecret;
using testing::kToken;

class UsersStagedChange : public testing::KernelTest {
 protected:
  void SetUp() override {
    testing::KernelTest::SetUp();
    if (IsSkipped()) return;
    world = std::make_unique<lab::AccountWorld>();
    // The client as the program builds it, whose subscription requests the account service knows.
    client = transport::Client::New(config::kDefaultUserAgent, config::kSubscriptionClientID);
    UseClock(scaled);  // the kernel takes a moment to listen
    ASSERT_TRUE(svc->settings().WriteUCI(
        ctx, {"token", kToken, "email", kEmail, "userid", "42", "api_secret", kKernelSecret, "plan_id", "7",
              "sub_url", "https://sub.vexa.test/old", "enabled", "1", "mode", "rule"}));
    ASSERT_TRUE(svc->settings().CommitUCI(ctx));
    ASSERT_TRUE(
        secureconfig::WriteFile(kKernelProfilePath, kKernelProfilePath, kToken, testing::KernelProfile()));
    StartKernel();
  }
  std::string Changes() { return Run("uci", {"changes", "mihomo"}).output; }
  // Plan 9 selected, its apply job a stand-in that answers as a settled update does.
  std::pair<bool, std::string> SelectPlan9() {
    std::filesystem::remove("/usr/bin/vexa-core");
    WriteFile("/usr/bin/vexa-core",
              "#!/bin/sh\necho '{\"ok\": true, \"message\": \"subscription_updated\"}'\n", 0755);
    auto r = svc->PlanSelect(ctx, "9");
    svc->WaitForBackgroundWork();
    return {r.ok, r.message};
  }
  // The value the program reads: the committed one.
  std::string Committed(const std::string& option) { return svc->settings().Read(ctx, option, "").value(); }

  testing::ScaledClock scaled{5};
  std::unique_ptr<lab::AccountWorld> world;
};

// For each operation, a user's staged change of an option it writes too (for
// the switch-off, the very value it writes) and of one it never writes: the
// operation succeeds and commits its value, the user's lines stay staged and
// uncommitted, and once the user reverts them the program's values remain.
TEST_F(UsersStagedChange, EachOperationCommitsItsOwnValueAndLeavesTheUsersStaged) {
  auto answer = [](const auto& reply) { return std::pair(reply.ok, reply.message); };
  const struct {
    const char* name;
    std::string option, users;  // an option the operation writes, and the user's staged value of it
    std::function<std::pair<bool, std::string>()> run;
    std::string value;  // what the operation stores
  } rows[] = {
      {"status off", "enabled", "0", [&] { return answer(svc->Status(ctx, "off", "", "", "")); }, "0"},
      {"status on", "enabled", "0", [&] { return answer(svc->Status(ctx, "on", "", "", "")); }, "1"},
      {"mode", "mode", "direct", [&] { return answer(svc->Status(ctx, "", "global", "", "")); }, "global"},
      {"settings", "tun_device", "tunX", [&] { return answer(svc->Settings(ctx, "", "tun9", "")); }, "tun9"},
      {"plan select", "plan_id", "77", [&] { return SelectPlan9(); }, "9"},
      {"logout", "email", "someone@example.org", [&] { return answer(svc->Logout(ctx)); }, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(Run("uci", {"set", "mihomo.main." + row.option + "=" + row.users}).ok());
    ASSERT_TRUE(Run("uci", {"set", "mihomo.main.note=the user's"}).ok());
    const std::string staged = Changes();

    auto [ok, message] = row.run();
    EXPECT_TRUE(ok) << message;
    EXPECT_EQ(Committed(row.option), row.value);
    EXPECT_EQ(Changes(), staged);
    EXPECT_EQ(ReadFile(lab::kRouterConfigPath).find("the user's"), std::string::npos);

    ASSERT_TRUE(Run("uci", {"revert", "mihomo"}).ok());
    EXPECT_EQ(Changes(), "");
    EXPECT_EQ(Committed(row.option), row.value);
    if (row.option != "plan_id" && row.option != "email") {
      EXPECT_EQ(Stored(row.option), row.value);  // as `uci get` reads it: no staged line over it now
    }
  }
  EXPECT_EQ(Committed("mode"), "global");
  EXPECT_EQ(Committed("tun_device"), "tun9");
  EXPECT_EQ(Committed("enabled"), "0");
}

}  // namespace
}  // namespace vexa::router::service

VEXA_ROUTER_NS_TEST_MAIN()
