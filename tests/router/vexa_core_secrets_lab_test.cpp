// Secrets stay on the router: with plain credentials, a subscription URL, a
// controller secret and a Wi-Fi key stored, a login, the services list, a
// plan selection with its real apply job, an update and a diagnostic pack
// leave none of them in a reply, in a file under /tmp (the audit log among
// them) or in the extracted pack.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/router/scaled_clock.h"
#include "tests/router/service_lab.h"

namespace vexa::router::service {
namespace {

using nlohmann::json;
using namespace testing;  // the shared secrets and fixture
namespace fs = std::filesystem;

class SecretScan : public ServiceLabTest<APIService, SlowedClock> {
 protected:
  SecretScan() : ServiceLabTest(15) {}  // the real apply job gets two minutes
};

TEST_F(SecretScan, NoSecretLeavesTheRouter) {
  const std::string sub_url = std::string("https://sub.vexa.test/sub/alice/vexawrt/") + kSubKey;
  json account = lab::RouterTestAccount();
  account["password"] = kPlainToken;
  account["subscriptions"]["9"] = sub_url;
  account["services"][1]["password"] = kNodePassword;
  account["services"][1]["sub_url"] = sub_url;
  const std::string profile =
      std::string("proxies:\n  - {name: a, password: ") + kNodePassword +
      "}\nproxy-groups:\n  - {name: g, type: select, proxies: [a]}\nrules:\n  - MATCH,DIRECT\n";
  world = std::make_unique<lab::AccountWorld>(
      json{{std::string("/sub/alice/") + config::kSubscriptionClientID + "/" + kSubKey, {{{"body", profile}}}}},
      json::array({account}));

  StorePlain({{"email", kEmail}, {"token", kPlainToken}, {"userid", "42"}, {"api_secret", kApiSecret},
              {"sub_url", sub_url}, {"plan_id", "9"}, {"enabled", "0"}});
  WriteFile("/etc/config/wireless", std::string("config wifi-iface 'w'\n\toption key '") + kWifiKey + "'\n", 0600);

  std::vector<std::pair<std::string, std::string>> replies;
  auto keep = [&](const char* name, auto reply) { replies.emplace_back(name, *contract::EncodeJson(reply)); };
  auto login = svc.Login(ctx, kEmail, kPlainToken);
  ASSERT_TRUE(login.ok) << login.message;
  keep("login", login);
  auto services = svc.Services(ctx, "");
  ASSERT_TRUE(services.ok) << services.message;
  keep("services", services);
  auto plan = svc.PlanSelect(ctx, "9");
  ASSERT_TRUE(plan.ok) << plan.message;
  EXPECT_FALSE(plan.apply_async) << ReadFile("/tmp/mihomo-plan-apply.log");
  keep("plan", plan);
  auto update = svc.Update(ctx, true);
  EXPECT_TRUE(update.ok) << update.message;
  replies.emplace_back("update", update.message);
  auto diag = svc.Diag(ctx);
  ASSERT_TRUE(diag.ok) << diag.message;
  keep("diag", diag);
  fs::create_directories("/tmp/extracted-pack");
  ASSERT_TRUE(Run("tar", {"-xzf", svc.DiagDownloadPath(diag.id).path, "-C", "/tmp/extracted-pack"}).ok());
  ASSERT_TRUE(fs::exists("/tmp/extracted-pack/uci_config_wireless"));

  // The services reply carries the holder's profile, e-mail included, by design.
  for (const auto& [name, text] : replies)
    for (const char* secret : {kPlainToken, kSubKey, kApiSecret, kWifiKey, kNodePassword})
      EXPECT_EQ(text.find(secret), std::string::npos) << "the " << name << " reply holds " << secret;

  // Every file under /tmp but the fake account service's own folder, and
  // each file of the pack (as it lies extracted there), sealed copies aside.
  size_t files = 0;
  for (const auto& path : WrittenFiles({"/tmp"}, {world->dir()})) {
    if (path.ends_with(".pack")) continue;
    ++files;
    const std::string text = ReadFile(path);
    for (const char* secret : {kEmail, kPlainToken, kSubKey, kApiSecret, kWifiKey, kNodePassword})
      EXPECT_EQ(text.find(secret), std::string::npos) << path << " holds " << secret;
  }
  EXPECT_GT(files, 30u);  // the pack's entries at least
}

}  // namespace
}  // namespace vexa::router::service

VEXA_ROUTER_NS_TEST_MAIN()
