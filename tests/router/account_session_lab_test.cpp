// The account operations in a router namespace, against the fake account
// service: login with the account transition and its rollback, the cleanup of
// the old account's rules, logout, what leaves the router of the services
// list, and the configuration reply and TUN setting that show the result.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "router/internal/secureuci/secure_uci.h"
#include "router/internal/service/settings_keys.h"
#include "tests/router/service_lab.h"
#include "tests/router/settings_read_failures.h"

namespace vexa::router::service {
namespace {

using nlohmann::json;
using namespace testing;  // the shared secrets and fixture

using lab::kLastProfilePath;
constexpr const char* kSettings = "/etc/config/mihomo";
constexpr const char* kCleanupJob = "sh -c (/usr/bin/vexa-core lifecycle fw-off;";

struct FileState {
  std::string bytes;
  mode_t mode = 0;
  bool operator==(const FileState&) const = default;
};
std::optional<FileState> Look(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  return FileState{std::string(std::istreambuf_iterator<char>(in), {}), st.st_mode & 07777};
}

// The firewall, DNS and tuning switches and the profile patch are recorded,
// not run: they have their own tests.
class Account : public ServiceLabTest<> {
 protected:
  Account() { svc.recordOnly = true; }
  void Serve(json account = lab::RouterTestAccount()) {
    world.reset();
    world = std::make_unique<lab::AccountWorld>(json::object(), json::array({std::move(account)}));
  }
  // The old account, its plan, and a profile with its last good copy.
  void StoreOldAccount(const std::string& token) {
    ASSERT_TRUE(svc.settings().WriteUCI(ctx, {"email", kEmail, "token", token, "userid", "42", "plan_id", "9",
                                              "plan_name", "Basic", "sub_url", "https://sub.example/k",
                                              "region", "Japan", "last_update", "1700000000"}));
    ASSERT_TRUE(svc.settings().CommitUCI(ctx));
    WriteFile(kProfile, "sealed profile bytes", 0600);
    std::filesystem::create_directories("/etc/mihomo/state");
    WriteFile(kLastProfilePath, "last good bytes", 0640);
  }
  // The 19 account options as the service reads them.
  std::vector<std::string> LoginState() { return svc.settings().SnapshotLoginState(ctx).value(); }
};

TEST_F(Account, TheSameAccountAgainRewritesOnlyItsOwnOptions) {
  Serve();
  StoreOldAccount(kToken);
  const std::string sealed_email = Stored("email");
  auto r = svc.Login(ctx, "  user@example.com ", kToken);
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.userid, "42");
  EXPECT_FALSE(r.requires_plan);  // plan 9 is stored
  EXPECT_NE(Stored("email"), sealed_email);  // sealed again with a fresh nonce
  EXPECT_EQ(svc.settings().Read(ctx, "plan_id", "").value(), "9");
  EXPECT_EQ(Stored("region"), "Japan");
  EXPECT_EQ(Stored("account_migration_pending"), "");
  EXPECT_TRUE(Look(kProfile));
  EXPECT_TRUE(Look(kLastProfilePath));
  EXPECT_TRUE(runner.lines(kCleanupJob).empty());

  // Without a plan stored, the same login asks for one.
  ASSERT_TRUE(svc.settings().WriteUCI(ctx, {"plan_id", ""}));
  ASSERT_TRUE(svc.settings().CommitUCI(ctx));
  EXPECT_TRUE(svc.Login(ctx, kEmail, kToken).requires_plan);
}

TEST_F(Account, ANewTokenIsAnAccountChange) {
  Serve();
  StoreOldAccount("old token");
  auto r = svc.Login(ctx, kEmail, kToken);
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_TRUE(r.requires_plan);
  EXPECT_EQ(svc.settings().ReadToken(ctx).value(), kToken);
  EXPECT_EQ(svc.settings().Read(ctx, "userid", "").value(), "42");
  EXPECT_EQ(Stored("account_migration_pending"), "1");
  for (const char* option : {"plan_id", "plan_name", "sub_url", "region"}) EXPECT_EQ(Stored(option), "") << option;
  EXPECT_EQ(Stored("last_update"), "1700000000");  // not one of the plan fields cleared
  EXPECT_FALSE(Look(kProfile));
  EXPECT_FALSE(Look(kLastProfilePath));
  EXPECT_EQ(runner.lines(kCleanupJob).size(), 1u);
  EXPECT_TRUE(runner.lines("@").empty());  // the job takes the rules down, not this process
}

TEST_F(Account, WhenTheCleanupJobCannotStartTheRulesComeDownHere) {
  Serve();
  StoreOldAccount("old token");
  runner.failNext(kCleanupJob);
  EXPECT_TRUE(svc.Login(ctx, kEmail, kToken).ok);
  EXPECT_EQ(runner.lines("@"), (std::vector<std::string>{"@FWOff", "@DNSOff", "@NetTuneOff"}));
}

TEST_F(Account, ALoginReplyWithoutAUsableUserIdTouchesNothing) {
  // One account of the fake per user id it answers, told apart by e-mail.
  const std::vector<json> userids = {json("missing"), json(nullptr), json("  "), json(true),
                                     json::object({{"id", 42}}), json(1234567)};
  json accounts = json::array();
  for (size_t i = 0; i < userids.size(); ++i) {
    json account = lab::RouterTestAccount();
    account["email"] = "user" + std::to_string(i) + "@example.com";
    if (userids[i] == "missing") account.erase("userid");
    else account["userid"] = userids[i];
    accounts.push_back(account);
  }
  world = std::make_unique<lab::AccountWorld>(json::object(), accounts);
  StoreOldAccount("old token");
  const auto settings = Look(kSettings), profile = Look(kProfile), backup = Look(kLastProfilePath);
  for (size_t i = 0; i + 1 < userids.size(); ++i) {
    SCOPED_TRACE(userids[i].dump());
    auto r = svc.Login(ctx, accounts[i]["email"], kToken);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "login_failed");
    EXPECT_EQ(Look(kSettings), settings);
    EXPECT_EQ(Look(kProfile), profile);
    EXPECT_EQ(Look(kLastProfilePath), backup);
  }
  // A numeric id is its value text.
  EXPECT_EQ(svc.Login(ctx, accounts.back()["email"], kToken).userid, "1234567");
}

TEST_F(Account, RefusalsAndFailedStepsLeaveTheOldAccount) {
  Serve();
  StoreOldAccount("old token");
  const auto before = LoginState();
  const auto profile = Look(kProfile), backup = Look(kLastProfilePath);
  struct Case {
    std::string email, token, fail, message;
  } cases[] = {
      {" ", kToken, "", "missing_credentials"},
      {kEmail, "wrong", "", ""},  // refused: the client's error text
      {kEmail, kToken, "uci set mihomo.main.userid=", "uci_write_failed"},
      {kEmail, kToken, "uci set mihomo.main.account_migration_pending=", "uci_write_failed"},
      {kEmail, kToken, "uci commit mihomo", "uci_commit_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message + " " + c.fail);
    if (!c.fail.empty()) runner.failNext(c.fail);
    auto r = svc.Login(ctx, c.email, c.token);
    EXPECT_FALSE(r.ok);
    if (c.message.empty()) EXPECT_NE(r.message, "");
    else EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(LoginState(), before);
    EXPECT_EQ(Look(kProfile), profile);  // bytes and mode
    EXPECT_EQ(Look(kLastProfilePath), backup);
    EXPECT_EQ(Run("uci", {"changes", "mihomo"}).output, "");  // nothing left staged
  }
  EXPECT_TRUE(runner.lines(kCleanupJob).empty());
}

TEST_F(Account, LogoutSwitchesOffAndForgetsTheAccountAndPlan) {
  StoreOldAccount(kToken);
  StorePlain({{"enabled", "1"}, {"account_migration_pending", "1"}, {"first_name", "Ann"}, {"api_secret", "s"}});
  WriteFile(kDeploySwitchRecordPath, "");  // the user's logout supersedes a deploy's record
  auto r = svc.Logout(ctx);
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(Stored("enabled"), "0");
  EXPECT_FALSE(Look(kDeploySwitchRecordPath));
  for (const char* option : {"email", "token", "userid", "first_name", "last_update", "plan_id", "plan_name",
                             "sub_url", "region"})
    EXPECT_EQ(Stored(option), "") << option;
  EXPECT_EQ(Stored("account_migration_pending"), "1");
  EXPECT_NE(Stored("api_secret"), "");
  EXPECT_FALSE(Look(kProfile));
  EXPECT_FALSE(Look(kLastProfilePath));
  EXPECT_EQ(runner.lines("/usr/lib/mihomo/ctl"),
            (std::vector<std::string>{"/usr/lib/mihomo/ctl dns-off", "/usr/lib/mihomo/ctl fw-off"}));

  // Again, with nothing left to change: uci stages nothing, and nothing is committed.
  WriteFile(kDeploySwitchRecordPath, "");
  const std::string settings = ReadFile(lab::kRouterConfigPath);
  runner.clear();
  r = svc.Logout(ctx);
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_TRUE(runner.lines("uci commit").empty());
  EXPECT_EQ(ReadFile(lab::kRouterConfigPath), settings);
  EXPECT_FALSE(Look(kDeploySwitchRecordPath));

  StorePlain({{"enabled", "1"}});
  WriteFile(kDeploySwitchRecordPath, "");
  runner.failNext("uci commit mihomo");
  EXPECT_EQ(svc.Logout(ctx).message, "uci_commit_failed");
  EXPECT_TRUE(Look(kDeploySwitchRecordPath));  // the switch was not stored
}

TEST_F(Account, ServicesStoreTheHoldersNameAndLoseTheirSecrets) {
  json account = lab::RouterTestAccount();
  account["profile"] = {{"lastname", "Doe"}, {"userid", 42}};
  account["services"] = json::parse(
      R"([{"serviceid": 9, "sub_url": "https://sub.example/k", "details": {"password": "p", "port": 8443.0}}])");
  Serve(account);
  // Nothing stored: the request's user id is used, trimmed; the credentials are missing still.
  EXPECT_EQ(svc.Services(ctx, " 42 ").message, "missing_credentials");
  StorePlain({{"email", kEmail}, {"token", kToken}, {"first_name", "Old"}});
  auto r = svc.Services(ctx, " 42 ");
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(json::parse(r.profile), account["profile"]);
  EXPECT_EQ(r.services, R"([{"details":{"port":8443},"serviceid":9}])");
  EXPECT_EQ(Stored("first_name"), "");
  EXPECT_EQ(Stored("last_name"), "Doe");

  // A stored user id wins over the request's.
  StorePlain({{"userid", "77"}});
  EXPECT_FALSE(svc.Services(ctx, "42").ok);
  EXPECT_EQ(world->requests().back()["path"], "/api/v1/all-in-one/77");
}

// The holder's names are read from the profile as every record the router
// reads: keys exact, then in any letter case. A profile that does not decode
// (not an object, a name that is no text) gives neither name, so nothing is
// written and the stored names stay.
TEST_F(Account, ServicesReadTheHoldersNamesByTheRouterKeyRules) {
  struct Case {
    json profile;
    const char* first;
    const char* last;
  } cases[] = {
      {{{"firstname", "Ann"}, {"lastname", "Lee"}}, "Ann", "Lee"},
      {{{"FirstName", "Ann"}, {"LASTNAME", "Lee"}, {"middlename", 5}}, "Ann", "Lee"},
      {{{"lastname", "Lee"}}, "", "Lee"},
      {{{"firstname", nullptr}, {"lastname", "Lee"}}, "", "Lee"},
      {{{"firstname", 5}, {"lastname", "Lee"}}, "Old", "Old"},
      {{{"firstname", "Ann"}, {"lastname", {{"text", "Lee"}}}}, "Old", "Old"},
      {{{"firstname", ""}, {"lastname", ""}}, "Old", "Old"},
      {json::array({"Ann", "Lee"}), "Old", "Old"},
      {"Ann Lee", "Old", "Old"},
      {nullptr, "Old", "Old"},
  };
  // One account per case, each with its own e-mail and user id: the service
  // is started once (its certificate authority is trusted once per process).
  json accounts = json::array();
  for (size_t i = 0; i < std::size(cases); ++i) {
    json account = lab::RouterTestAccount();
    account["email"] = "user" + std::to_string(i) + "@example.com";
    account["userid"] = 100 + i;
    account["profile"] = cases[i].profile;
    accounts.push_back(account);
  }
  world.reset();
  world = std::make_unique<lab::AccountWorld>(json::object(), accounts);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    StorePlain({{"email", accounts[i]["email"]}, {"token", kToken}, {"userid", std::to_string(100 + i)},
                {"first_name", "Old"}, {"last_name", "Old"}});
    auto r = svc.Services(ctx, "");
    EXPECT_TRUE(r.ok) << c.profile.dump() << ": " << r.message;
    EXPECT_EQ(Stored("first_name"), c.first) << c.profile.dump();
    EXPECT_EQ(Stored("last_name"), c.last) << c.profile.dump();
  }
}

TEST_F(Account, ConfigReportsTheAccountStateAndDefaults) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> stored;
    std::string state;
    bool requires_plan;
  } cases[] = {
      {"no configuration at all", {}, "unavailable", false},
      {"only an e-mail", {{"email", kEmail}}, "unavailable", false},
      {"credentials, no plan", {{"email", kEmail}, {"token", kToken}}, "present", true},
      {"a plan while migrating",
       {{"email", kEmail}, {"token", kToken}, {"plan_id", "9"}, {"account_migration_pending", "1"}}, "present", true},
      {"a plan", {{"email", kEmail}, {"token", kToken}, {"plan_id", "9"}, {"account_migration_pending", "0"}},
       "present", false},
  };
  std::filesystem::remove("/usr/share/mihomo/version.txt");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(kSettings, "config mihomo 'main'\n");
    if (c.name == "no configuration at all") std::filesystem::remove(kSettings);
    if (!c.stored.empty()) StorePlain(c.stored);
    auto r = svc.Config(ctx);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.cfg.credential_state, c.state);
    EXPECT_EQ(r.cfg.logged_in, c.state == "present");
    EXPECT_EQ(r.cfg.email, c.state == "present" ? kEmail : "");
    EXPECT_EQ(r.cfg.requires_plan, c.requires_plan);
    EXPECT_EQ(r.cfg.mode, "rule");
    EXPECT_EQ(r.cfg.tun_device, "tun0");
    EXPECT_EQ(r.cfg.enabled, "0");
    EXPECT_EQ(r.cfg.unsupported_device, "0");
    EXPECT_EQ(r.cfg.subscription_client, config::kSubscriptionClientID);
    EXPECT_EQ(r.cfg.user_agent, config::kDefaultUserAgent);
    EXPECT_EQ(r.stats.service_running, "0");
    EXPECT_EQ(r.stats.core_version, "Unknown");  // no version file
  }
  // Plain credentials are sealed first; the backend is reduced, not trimmed or folded.
  EXPECT_TRUE(secureuci::IsEncryptedValue(Stored("token")));
  StorePlain({{"proxy_backend", "TUN"}, {"mode", "Global"}});
  std::filesystem::create_directories("/usr/share/mihomo");
  WriteFile("/usr/share/mihomo/version.txt", "  v1.19.2\n");
  auto r = svc.Config(ctx);
  EXPECT_EQ(r.cfg.proxy_backend, "tproxy");
  EXPECT_EQ(r.cfg.requested_backend, "tproxy");
  EXPECT_EQ(r.cfg.mode, "Global");  // as stored, not folded
  EXPECT_EQ(r.stats.core_version, "v1.19.2");
}

TEST_F(Account, SettingsStoreTheTunDeviceAndReapplyTheSetup) {
  struct Case {
    std::string device, failing, stored, message;
    std::vector<std::string> actions;
  } cases[] = {
      {"  utun7 ", "", "utun7", "", {"@FWOff", "@Patch"}},
      {" ", "", "tun0", "", {"@FWOff", "@Patch"}},
      {"tun1", "FWOff", "tun1", "fw_restore_failed", {"@FWOff"}},
      {"tun2", "Patch", "tun2", "patch_failed", {"@FWOff", "@Patch"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device + "/" + c.failing);
    runner.clear();
    svc.fail = c.failing;
    auto r = svc.Settings(ctx, "tun", c.device, "1");
    EXPECT_EQ(r.ok, c.message.empty());
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.tun_device, c.message.empty() ? c.stored : "");
    EXPECT_EQ(Stored("tun_device"), c.stored);
    EXPECT_EQ(runner.lines("@"), c.actions);
  }
  EXPECT_EQ(Stored("proxy_backend"), "");  // the request's backend has no effect
  runner.failNext("uci commit mihomo");
  EXPECT_EQ(svc.Settings(ctx, "", "tun9", "").message, "uci_commit_failed");
}

// A settings read that fails (the caller gone, uci failing, a reply cut
// short) stops every request with its code before it changes anything: no
// option, file, kernel or rule is touched on what a default would have said.
// An option that is truly absent still takes its default.
TEST_F(Account, AFailedSettingsReadStopsEveryRequestAndChangesNothing) {
  Serve();
  StoreOldAccount("old token");
  StorePlain({{"enabled", "1"}, {"proxies_cache", R"(["Japan","Korea"])"}});
  const auto settings = Look(kSettings), profile = Look(kProfile), backup = Look(kLastProfilePath);

  platform::CancelSource gone;
  gone.Cancel();
  const char* kRead = "settings_read_failed";
  struct Request {
    const char* name;
    std::string when_gone;  // the answer once the caller has gone: a lock's wait may end first
    std::function<std::pair<bool, std::string>(const platform::Context&)> run;
  } requests[] = {
      {"login", "request_cancelled",
       [&](const platform::Context& c) {
         auto r = svc.Login(c, kEmail, kToken);
         return std::pair{r.ok, r.message};
       }},
      {"logout", "request_cancelled",
       [&](const platform::Context& c) {
         auto r = svc.Logout(c);
         return std::pair{r.ok, r.message};
       }},
      {"services", kRead,
       [&](const platform::Context& c) {
         auto r = svc.Services(c, "");
         return std::pair{r.ok, r.message};
       }},
      {"plan select", kRead,
       [&](const platform::Context& c) {
         auto r = svc.PlanSelect(c, "9");
         return std::pair{r.ok, r.message};
       }},
      {"status query", "status_lock_failed",
       [&](const platform::Context& c) {
         auto r = svc.Status(c, "", "", "", "");
         return std::pair{r.ok, r.message + r.code + r.enabled};
       }},
      {"status off", "status_lock_failed",
       [&](const platform::Context& c) {
         auto r = svc.Status(c, "off", "", "", "");
         return std::pair{r.ok, r.message + r.code + r.enabled};
       }},
      {"status region", "status_lock_failed",
       [&](const platform::Context& c) {
         auto r = svc.Status(c, "", "global", "Korea", "");
         return std::pair{r.ok, r.message + r.code + r.enabled};
       }},
      {"proxies", kRead,
       [&](const platform::Context& c) {
         auto r = svc.Proxies(c);
         return std::pair{r.ok, r.message + r.now};
       }},
      {"config", "",
       [&](const platform::Context& c) {
         auto r = svc.Config(c);
         return std::pair{r.ok, r.cfg.enabled + r.cfg.credential_state + r.cfg.mode};
       }},
  };
  for (const auto& failure : SettingsReadFailures()) {
    std::filesystem::remove("/usr/sbin/uci");
    WriteFile("/usr/sbin/uci", failure.script, 0755);
    for (const auto& request : requests) {
      SCOPED_TRACE(std::string(failure.name) + ", " + request.name);
      runner.clear();
      const bool cancelled = failure.cancelled;
      auto [ok, message] = request.run(cancelled ? gone.context() : ctx);
      EXPECT_FALSE(ok);
      EXPECT_EQ(message, cancelled ? request.when_gone : std::string(request.name) == "config" ? "" : kRead);
      EXPECT_EQ(Look(kSettings), settings);
      EXPECT_EQ(Run("uci", {"changes", "mihomo"}).output, "");
      EXPECT_EQ(Look(kProfile), profile);
      EXPECT_EQ(Look(kLastProfilePath), backup);
      for (const char* change : {"uci set", "uci commit", "uci -q set", "uci -q commit", "@", "/etc/init.d/mihomo", "ubus", "killall", "sh -c"})
        EXPECT_EQ(runner.lines(change), std::vector<std::string>()) << change;
    }
  }

  // A pack is still made, its summary naming the port it could not read
  // rather than measuring another.
  auto diag = svc.Diag(ctx);
  ASSERT_TRUE(diag.ok) << diag.message;
  auto pack = svc.DiagDownloadPath(diag.id);
  ASSERT_TRUE(pack.found);
  const std::string summary = Run("tar", {"-xzOf", pack.path, "./udp_packet_loss_summary.txt"}).output;
  EXPECT_NE(summary.find("[tproxy_port]\nsettings_read_failed\n\n[tproxy_port_hex]\nsettings_read_failed\n\n"),
            std::string::npos)
      << summary;
  EXPECT_NE(summary.find("[tproxy_listener_ss]\nsettings_read_failed\n"), std::string::npos) << summary;

  // uci as it was: options that are truly absent take their defaults.
  std::filesystem::remove("/usr/sbin/uci");
  WriteFile("/usr/sbin/uci", PassingUci(), 0755);
  ASSERT_TRUE(Run("uci", {"-q", "delete", "mihomo.main.enabled"}).ok());
  ASSERT_TRUE(Run("uci", {"-q", "delete", "mihomo.main.proxies_cache"}).ok());
  ASSERT_TRUE(Run("uci", {"commit", "mihomo"}).ok());
  auto status = svc.Status(ctx, "", "", "", "");
  EXPECT_TRUE(status.ok) << status.message;
  EXPECT_EQ(status.enabled, "0");
  EXPECT_EQ(status.mode, "rule");
  EXPECT_EQ(status.region, "Japan");
  auto proxies = svc.Proxies(ctx);
  EXPECT_EQ(proxies.message, "no_proxies");
  auto config = svc.Config(ctx);
  EXPECT_TRUE(config.ok);
  EXPECT_EQ(config.cfg.enabled, "0");
  EXPECT_EQ(config.cfg.tun_device, "tun0");
}

}  // namespace
}  // namespace vexa::router::service

VEXA_ROUTER_NS_TEST_MAIN()
