// The five cron lines' commands started together, as cron starts them at
// 03:00, each a vexa-core process of its own (no daemon): they all end, the
// stored profile still opens, no settings change is left staged, and no
// subscription URL, password or token reaches a reply, a file under /tmp or
// a log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "router/internal/platform/exec_runner.h"
#include "router/internal/secureconfig/secure_config.h"
#include "router/internal/service/profile_patch.h"
#include "tests/lab/router-ns/account_world.h"
#include "tests/lab/router-ns/router_ns.h"

namespace vexa::router::service {
namespace {

const char* const kActions[] = {"update", "retry", "profile", "profile-retry", "healthcheck"};
constexpr const char* kToken = "pa:ss w\u00f6rd";
constexpr const char* kProfilePath = "/etc/mihomo/config.yaml";
// The subscription's secret path segment. Its '-' is outside the base64
// alphabet, so no sealed value's text can hold it by chance (a bare "k3y"
// turned up inside a sealed option now and then).
constexpr const char* kSubKey = "k3y-of-alice";

std::string Profile(const std::string& first_option) {
  return "external-controller: 127.0.0.1:9090\n"
         "secret: \"s3cr3t\"\n"
         "proxies:\n"
         "  - {name: " + first_option + ", type: ss, server: a.example, port: 443}\n"
         "proxy-groups:\n"
         "  - name: Proxies\n"
         "    type: select\n"
         "    proxies: [" + first_option + "]\n"
         "rules:\n"
         "  - MATCH,Proxies\n";
}

class CronJobs : public lab::RouterNsTest {};

TEST_F(CronJobs, TheFiveCommandsRunTogetherAndLeaveTheRouterConsistent) {
  // The subscription URL as the desktop program stores it: its client segment
  // is replaced by the router's own before the download.
  lab::AccountWorld world(nlohmann::json{{std::string("/sub/alice/01jxrt7mzn2pb8e3yqwvk5hd6s/") + kSubKey,
                            nlohmann::json::array({{{"status", 200}, {"body", Profile("Tokyo")}}})}});
  StorePlain({{"email", "user@example.com"},
              {"token", kToken},
              {"userid", "42"},
              {"plan_id", "9"},
              {"sub_url", std::string("https://sub.vexa.test/sub/alice/vexawrt/") + kSubKey},
              {"enabled", "1"}});
  ASSERT_TRUE(router::secureconfig::WriteFile(kProfilePath, kProfilePath, kToken, Profile("Japan")));
  WriteFile("/etc/config/dhcp", "\nconfig dnsmasq\n");
  StartKernel();

  // Five in-process runs at once, each running the ensure's network steps:
  // minutes on a loaded machine. The limit only bounds a hang, inside the
  // test runner's own.
  std::string script;
  for (const char* a : kActions)
    script += std::string("(timeout 450 /usr/bin/vexa-core lifecycle ") + a + " >/tmp/jobs/" + a +
              ".out 2>&1; echo $? >/tmp/jobs/" + a + ".rc) &\n";
  std::filesystem::create_directories("/tmp/jobs");
  auto ran = Run("sh", {"-c", script + "wait"});
  ASSERT_TRUE(ran.ok()) << ran.output;

  std::string replies;
  for (const char* a : kActions) {
    SCOPED_TRACE(a);
    std::string rc = ReadFile(std::string("/tmp/jobs/") + a + ".rc");
    std::string out = ReadFile(std::string("/tmp/jobs/") + a + ".out");
    replies += out;
    // Ended by itself (0 or 1), not by the time limit or a signal, with a reply.
    EXPECT_THAT(rc, ::testing::AnyOf("0\n", "1\n")) << out;
    EXPECT_THAT(out, ::testing::StartsWith("{\n  \"ok\": ")) << out;
  }
  EXPECT_THAT(ReadFile("/tmp/jobs/update.out"), ::testing::HasSubstr("\"subscription_updated\"")) << replies;
  EXPECT_THAT(ReadFile("/tmp/jobs/profile.out"), ::testing::HasSubstr("\"profile_updated\"")) << replies;

  auto profile = router::secureconfig::ReadFile(kProfilePath, kProfilePath, kToken);
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_TRUE(IsUsableMihomoProfile(*profile));
  EXPECT_THAT(*profile, ::testing::HasSubstr("Tokyo"));
  auto changes = Run("uci", {"changes"});
  EXPECT_TRUE(changes.ok());
  EXPECT_EQ(changes.output, "");

  // Nothing secret anywhere the program writes for others to read. (The
  // fake's own folder holds its scenario and request log; the namespace's
  // own machinery lies under /var/run/.router-ns.)
  const std::vector<std::string> secrets = {kSubKey, "sub.vexa.test/sub", kToken,
                                            "dXNlckBleGFtcGxlLmNvbTpwYTpzcyB3w7ZyZA=="};
  auto files = WrittenFiles({"/tmp", "/var/run", "/etc/mihomo"}, {world.dir(), "/tmp/jobs"});
  files.push_back("/etc/config/mihomo");
  for (const auto& f : files) {
    std::string text = ReadFile(f);
    for (const auto& s : secrets) EXPECT_EQ(text.find(s), std::string::npos) << f << " holds " << s;
  }
  for (const auto& s : secrets) EXPECT_EQ(replies.find(s), std::string::npos) << "a reply holds " << s;
}

}  // namespace
}  // namespace vexa::router::service

VEXA_ROUTER_NS_TEST_MAIN()
