// Plan settings written to a lab router, and the existing-login check that reads
// them back.
#include <gtest/gtest.h>

#include "src/ssh/command_trace.h"
#include "src/deploy/existing_login.h"
#include "src/account/plan_settings.h"
#include "tests/desktop/fake_account.h"
#include "tests/desktop/lab_session.h"
#include "tests/desktop/router_packages.h"
#include "tests/desktop/temp_dir.h"
#include "tests/desktop/secret_fragments.h"
#include "tests/lab/lab_router.h"

namespace vexa::desktop {
namespace {

using lab::Router;
using nlohmann::json;

class PlanSettingsLabTest : public lab::LabTest {};

// The router package recorded as installed by opkg, with the lab's stand-in
// scripts and settings.
Router router_with_package() {
  Router router = Router::start({.packages = {"mihomo"}});
  router.write_file("/tmp/pkg.ipk", lab::build_ipk(testing::plain_package("luci-app-mihomo", "2026.7.22.6-r1")));
  auto installed = router.exec("opkg install /tmp/pkg.ipk");
  EXPECT_EQ(installed.status, 0) << installed.out << installed.err;
  return router;
}

TEST_F(PlanSettingsLabTest, AccountValuesReadBackFromUciAndTheTraceIsRedacted) {
  CommandTraces lists;
  test::FakeAccountService fake(json::array({json::object(), json::object(), json::object(), json::object()}));
  Router router = router_with_package();
  router.exec("uci set mihomo.main.plan_name='older' && uci set mihomo.main.traffic_upload='5' && uci commit mihomo");
  clear_command_traces(lists);

  auto written = preseed_uci_from_account_impl_with_failure_log(
      {router.address(), "root", router.password(), "user@example.com", "pa:ss w\u00f6rd", 9}, {},
      fake.service(), lists);
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(*written, StepResult::success("uci_preseeded"));

  std::map<std::string, std::string> expected = {
      {"email", "user@example.com"}, {"token", "pa:ss w\u00f6rd"}, {"userid", "42"}, {"plan_id", "9"},
      {"sub_url", "https://sub.example/api/v1/client/subscribe/Vexawindows/t0k"}, {"plan_name", "Basic"},
      {"plan_cycle", "Monthly"}, {"plan_next_due", "2026-08-01"}, {"plan_reset", "1"}, {"plan_port", "443"},
      {"traffic_total", "100"}, {"traffic_download", "1.5"},
      {"traffic_upload", "5"}};  // absent from the plan: the earlier value stays
  for (const auto& [option, value] : expected)
    EXPECT_EQ(router.exec("uci -q get mihomo.main." + option).out, value + "\n") << option;

  std::vector<std::string> traces = take_command_traces(lists);
  ASSERT_EQ(traces.size(), 1u);
  for (const char* secret : {"pa:ss", "w\u00f6rd", "t0k", "user@example.com"})
    EXPECT_EQ(traces[0].find(secret), std::string::npos) << secret << " in " << traces[0];
}

TEST_F(PlanSettingsLabTest, PreparedRecordWithoutUserIdOrUrlSendsNothing) {
  CommandTraces traces;
  Router router = router_with_package();
  DeployPreseed p{"e", "p", 9};
  clear_command_traces(traces);
  auto no_userid = preseed_uci_from_prepared_impl(router.address(), "root", router.password(), p, traces);
  EXPECT_EQ(no_userid.error(), "prepared_preseed_missing_userid");
  p.userid = 1;
  auto no_url = preseed_uci_from_prepared_impl(router.address(), "root", router.password(), p, traces);
  EXPECT_EQ(no_url.error(), "prepared_preseed_missing_sub_url");
  EXPECT_TRUE(take_command_traces(traces).empty());

  // A router whose UCI section is gone: a failure.
  router.exec("rm /etc/config/mihomo");
  p.sub_url = "u";
  auto failed = preseed_uci_from_prepared_impl(router.address(), "root", router.password(), p, traces);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "uci_preseed_failed: status=1 stderr=");

  // A uci that repeats the subscription URL it refuses: the URL, which may
  // come from the account service and not from the caller, is not in the error.
  testing::set_login_shell(router, "uci() { case \"$*\" in *sub_url*) echo \"uci: bad value ${*#*=}\" >&2; "
                                   "return 1;; esac; command uci \"$@\"; }");
  router.exec("touch /etc/config/mihomo && uci set mihomo.main=mihomo && uci commit mihomo");
  p.sub_url = "https://sub.example/api/v1/client/subscribe/Vexawindows/" + std::string(testing::kLongSecret);
  auto echoed = preseed_uci_from_prepared_impl(router.address(), "root", router.password(), p, traces);
  ASSERT_FALSE(echoed.ok());
  EXPECT_EQ(echoed.error().find(testing::kLongSecret), std::string::npos) << echoed.error();
  EXPECT_EQ(echoed.error().rfind("uci_preseed_failed: status=1 stderr=", 0), 0u) << echoed.error();
}

// The plan settings are committed alone: a user's unsaved change of mihomo, of
// an option they write too or of another, stays staged and out of the file;
// where the commit fails (a read-only /etc/config) nothing of theirs is left
// staged and the file is as it was.
TEST_F(PlanSettingsLabTest, PlanSettingsAreCommittedAlone) {
  CommandTraces traces;
  Router router = router_with_package();
  DeployPreseed p{"user@example.com", "pw", 9};
  p.userid = 42;
  p.sub_url = "https://sub.example/s";
  p.plan_name = "Basic";
  const std::string users = "mihomo.main.mode='global'\nmihomo.main.plan_name='mine'\n";
  ASSERT_EQ(router.exec("uci set mihomo.main.mode=global && uci set mihomo.main.plan_name=mine").status, 0);
  const std::string before = router.read_file("/etc/config/mihomo");
  auto settings = [&] { return preseed_uci_from_prepared_impl(router.address(), "root", router.password(), p, traces); };

  ASSERT_EQ(router.exec("mount --bind /etc/config /etc/config && mount -o remount,ro,bind /etc/config").status, 0);
  EXPECT_EQ(settings().error(), "uci_preseed_failed: status=1 stderr=");
  EXPECT_EQ(router.exec("uci changes mihomo; ls -A /tmp/.uci; ls -A /etc/config | grep vexa").out, users + "mihomo\n");
  EXPECT_EQ(router.read_file("/etc/config/mihomo"), before);
  ASSERT_EQ(router.exec("umount /etc/config").status, 0);

  auto written = settings();
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(router.exec("uci changes mihomo; ls -A /tmp/.uci; ls -A /etc/config | grep vexa").out, users + "mihomo\n");
  const std::string file = router.read_file("/etc/config/mihomo");
  for (const char* line : {"option email 'user@example.com'", "option token 'pw'", "option sub_url 'https://sub.example/s'",
                           "option plan_name 'Basic'"})
    EXPECT_NE(file.find(line), std::string::npos) << line << " in " << file;
  EXPECT_EQ(file.find("global"), std::string::npos) << file;

  // Written again unchanged: nothing is committed.
  const std::string mtime = router.exec("stat -c %Y.%i /etc/config/mihomo").out;
  ASSERT_TRUE(settings().ok());
  EXPECT_EQ(router.exec("stat -c %Y.%i /etc/config/mihomo").out, mtime);
}

TEST_F(PlanSettingsLabTest, ExistingLogin) {
  CommandTraces traces;
  Router bare = Router::start({});
  auto none = detect_existing_login_impl({bare.address(), "root", bare.password()}, traces);
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(*none, (ExistingLoginResponse{true, "not_installed", false, false, {}, {}, {}, {}}));

  Router router = router_with_package();
  RouterCredentials login{router.address(), "root", router.password()};
  auto set = [&](const std::string& commands) { router.exec(commands + " && uci commit mihomo"); };
  auto check = [&] {
    auto r = detect_existing_login_impl(login, traces);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : ExistingLoginResponse{};
  };

  EXPECT_EQ(check(), (ExistingLoginResponse{true, "missing_login_fields", true, false, {}, {}, {}, {}}));
  set("uci set mihomo.main.email='a@b' && uci set mihomo.main.token='secret-token' && uci set mihomo.main.userid=42");
  EXPECT_EQ(check(), (ExistingLoginResponse{true, "missing_subscription_fields", true, false, "a@b", "42", {}, {}}));

  // No plan_port: the port is not required and the control script is asked.
  set("uci set mihomo.main.plan_id=9 && uci set mihomo.main.sub_url='https://sub/secret-url'");
  ExistingLoginResponse confirmed = check();
  EXPECT_EQ(confirmed, (ExistingLoginResponse{true, "existing_login_confirmed", true, true, "a@b", "42", "9", {}}));

  router.write_file("/usr/share/lab/hooks/ctl-profile", "#!/bin/sh\necho nope >&2\nexit 3\n", 0755);
  set("uci set mihomo.main.plan_port=443");
  EXPECT_EQ(check(), (ExistingLoginResponse{true, "ctl_profile_failed:status=3", true, false, "a@b", "42", "9", "443"}));

  // A router that cannot be reached is the only error.
  auto wrong = detect_existing_login_impl({router.address(), "root", "wrong"}, traces);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().rfind("auth_failed", 0), 0u) << wrong.error();
}

}  // namespace
}  // namespace vexa::desktop
