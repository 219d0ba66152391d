#include "src/account/plan_listing.h"

#include <gtest/gtest.h>

#include "src/version.h"
#include "tests/desktop/fake_account.h"
#include "tests/desktop/fake_env.h"
#include "tests/desktop/recording_handle.h"

namespace vexa::desktop {
namespace {

using nlohmann::json;
using test::FakeAccountService;
namespace fs = std::filesystem;

const FetchPlansRequest kRequest{"user@example.com", "pa:ss w\u00f6rd"};

std::vector<std::string> request_lines(const FakeAccountService& fake) {
  std::vector<std::string> out;
  for (const auto& r : fake.requests())
    out.push_back(std::to_string(r["base"].get<int>()) + " " + r["method"].get<std::string>() +
                  " " + r["path"].get<std::string>());
  return out;
}

TEST(PlanListing, UnreachablePrimaryFailsOverToMirrorAndStartsALog) {
  FakeAccountService fake(json::array({{{"mode", "refuse"}}, json::object(), json::object(), json::object()}));
  test::TempDir dir;
  testing::RecordingHandle app(dir.path());
  testing::FakeEnv env;

  auto result = fetch_plans_impl_inner(&app, kRequest, fake.service(), env);
  ASSERT_TRUE(result.ok()) << result.error();
  FetchPlansResponse expected{true, "ok", 42,  // the sessions reply's id, not the profile's
                              {{9, 443, "Basic", "Monthly", "2026-08-01", "1"},
                               {10, std::nullopt, "Pro", "Annually", "2027-01-01", "15"}}};
  EXPECT_EQ(*result, expected);
  EXPECT_EQ(request_lines(fake),
            (std::vector<std::string>{"1 POST /api/v1/sessions", "1 GET /api/v1/all-in-one/42"}));
  EXPECT_EQ(
      test::read_file(dir.path() / "app-data/logs/deploy-1700000000.log"),
      "timestamp: 1700000000\ninstaller_version: " + std::string(kInstallerVersion) +
          "\napi_profile:fetch_plans userid=4242 email=User@Example.com firstname=Ada lastname=Lovelace\n");
  EXPECT_TRUE(app.events().empty());
}

TEST(PlanListing, BaseWhoseAllInOneFailsIsAbandoned) {
  json html = {{"status", 500}, {"body", "<html>oops</html>"}};
  FakeAccountService fake(json::array({{{"routes", {{"GET /api/v1/all-in-one/42", html}}}},
                                       json::object(), json::object(), json::object()}));
  auto result = fetch_plans_impl(kRequest, fake.service());
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(result->ok);
  EXPECT_EQ(request_lines(fake),
            (std::vector<std::string>{"0 POST /api/v1/sessions", "0 GET /api/v1/all-in-one/42",
                                      "1 POST /api/v1/sessions", "1 GET /api/v1/all-in-one/42"}));
}

TEST(PlanListing, WrongCredentialsReachEveryBaseAndReportTheLast) {
  json last = {{"status", 401}, {"body", R"({"status":false,"message":"fourth says no"})"}};
  FakeAccountService fake(json::array({json::object(), json::object(), json::object(),
                                       {{"routes", {{"POST /api/v1/sessions", last}}}}}));
  test::TempDir dir;
  testing::RecordingHandle app(dir.path());
  testing::FakeEnv env;
  auto result = fetch_plans_impl_inner(&app, {"user@example.com", "wrong"}, fake.service(), env);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, (FetchPlansResponse{false, "fourth says no", std::nullopt, {}}));
  EXPECT_EQ(fake.requests().size(), 4u);
  EXPECT_FALSE(fs::exists(dir.path() / "app-data/logs/deploy-1700000000.log"));
}

TEST(PlanListing, ProfileLineGoesToTheNewestLogWithLineBreaksEscaped) {
  json account = test::test_account();
  account["profile"] = {{"userid", 5}, {"email", "a@b\r\nstep:forged ok=true message=x"},
                        {"firstname", nullptr}};
  account["services"] = json::array();
  FakeAccountService fake(json::array({json::object(), json::object(), json::object(), json::object()}),
                          json::array({account}));
  test::TempDir dir;
  testing::RecordingHandle app(dir.path());
  fs::path logs = dir.path() / "app-data/logs";
  fs::create_directories(logs);
  test::write_file(logs / "deploy-1.log", "timestamp: 1\n");
  test::write_file(logs / "deploy-2.log", "timestamp: 2\n");
  test::write_file(logs / "notes.LOG", "not a log\n");
  auto now = fs::file_time_type::clock::now();
  fs::last_write_time(logs / "deploy-1.log", now - std::chrono::hours(2));
  fs::last_write_time(logs / "deploy-2.log", now - std::chrono::hours(1));
  fs::last_write_time(logs / "notes.LOG", now);

  auto result = fetch_plans_impl_inner(&app, kRequest, fake.service(), Env::system());
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, (FetchPlansResponse{true, "ok", 42, {}}));
  EXPECT_EQ(test::read_file(logs / "deploy-2.log"),
            "timestamp: 2\n"
            "api_profile:fetch_plans userid=5 email=a@b\\r\\nstep:forged ok=true message=x firstname= lastname=\n");
  EXPECT_EQ(test::read_file(logs / "deploy-1.log"), "timestamp: 1\n");

  // An account password that is the user's name goes out of the line.
  account["password"] = "Lovelace";
  account["profile"] = {{"userid", 5}, {"email", "lovelace@example.com"}, {"lastname", "Lovelace"}};
  FakeAccountService named(json::array({json::object(), json::object(), json::object(), json::object()}),
                           json::array({account}));
  ASSERT_TRUE(fetch_plans_impl_inner(&app, {"user@example.com", "Lovelace"}, named.service(), Env::system()).ok());
  EXPECT_TRUE(test::read_file(logs / "deploy-2.log")
                  .ends_with("api_profile:fetch_plans userid=5 email=lovelace@example.com firstname= "
                             "lastname=<redacted_sensitive>\n"))
      << test::read_file(logs / "deploy-2.log");

  // A log folder that cannot be named changes nothing in the result.
  app.set_failing("app-data");
  auto unlogged = fetch_plans_impl_inner(&app, kRequest, fake.service(), Env::system());
  ASSERT_TRUE(unlogged.ok());
  EXPECT_TRUE(unlogged->ok);
}

}  // namespace
}  // namespace vexa::desktop
