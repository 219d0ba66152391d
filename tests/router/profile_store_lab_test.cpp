// The stored kernel profile: sealed on every write, re-patched for the
// settings (falling back to the last good copy), and its controller address
// and secret copied into UCI.
#include <gtest/gtest.h>

#include <filesystem>

#include "router/internal/platform/clock.h"
#include "router/internal/platform/exec_runner.h"
#include "router/internal/platform/files.h"
#include "router/internal/platform/text.h"
#include "router/internal/secureconfig/secure_config.h"
#include "router/internal/service/api_service.h"
#include "tests/lab/router-ns/router_ns.h"

namespace vexa::router::service {
namespace {

using platform::Context;

constexpr const char* kProfile = "/etc/mihomo/config.yaml";
using lab::kLastProfilePath;

std::string Testdata(const std::string& name) {
  auto r = platform::ReadFile(std::string(VEXA_SOURCE_DIR) + "/tests/router/testdata/profiles/" + name);
  EXPECT_TRUE(r) << name;
  return r ? *r : "";
}

class ProfileStore : public lab::RouterNsTest {
 protected:
  void SetUp() override {
    lab::RouterNsTest::SetUp();
    if (IsSkipped()) return;
    // fw4 and nft as on a current router: the tproxy backend is available.
    for (const char* p : {"fw4", "nft"}) WriteFile(std::string("/usr/sbin/") + p, "#!/bin/sh\nexit 0\n", 0755);
    ASSERT_TRUE(svc.settings().WriteUCI(ctx, {"token", "tok"}));
    ASSERT_TRUE(svc.settings().CommitUCI(ctx));
  }
  void Seal(const std::string& path, const std::string& plain, const std::string& token = "tok") {
    ASSERT_TRUE(secureconfig::WriteFile(path, kProfile, token, plain));
  }
  // The profile as the independent reader opens it (under the account token).
  std::string OpenIndependently(const std::string& path) {
    auto r = Run(std::string(VEXA_SOURCE_DIR) + "/tests/lab/router-ns/open_sealed.py", {"file", path, "tok"});
    EXPECT_TRUE(r.ok()) << r.output;
    return r.output;
  }

  Context ctx = Context::Background();
  platform::ExecRunner runner;
  APIService svc{runner, nullptr, platform::SystemClock()};
};

TEST_F(ProfileStore, SealedProfileIsPatchedAndStaysSealed) {
  Seal(kProfile, Testdata("subscription.yaml"));
  ASSERT_TRUE(svc.profiles().PatchConfig(ctx, svc.LoadLifecycleConfig(ctx).value()));
  EXPECT_TRUE(ReadFile(kProfile).starts_with("VEXACFGv1:"));
  // (the runner trims what the reader prints)
  EXPECT_EQ(OpenIndependently(kProfile), platform::TrimSpace(Testdata("subscription.tproxy.yaml")));
}

TEST_F(ProfileStore, PlainProfileIsSealedOnItsNextWrite) {
  WriteFile(kProfile, Testdata("minimal.yaml"));
  StorePlain({{"mode", "global"}, {"proxy_backend", "tun"}, {"tun_device", "utun"}});
  ASSERT_TRUE(svc.profiles().PatchConfig(ctx, svc.LoadLifecycleConfig(ctx).value()));
  auto opened = secureconfig::ReadFile(kProfile, kProfile, "tok");
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->starts_with("mode: global\nproxies: [a, b]\n"));
  EXPECT_TRUE(opened->ends_with("  device: utun\n  auto-route: false\n  auto-detect-interface: true\n"
                                "  strict-route: true\n  route-exclude-address:\n    - 127.0.0.0/8\n"
                                "    - 10.0.0.0/8\n    - 172.16.0.0/12\n    - 192.168.0.0/16\n    - 169.254.0.0/16"));
}

TEST_F(ProfileStore, AnUnreadableProfileIsRewrittenFromTheLastGoodCopy) {
  Seal(kProfile, Testdata("subscription.yaml"), "another-account");
  std::filesystem::create_directories("/etc/mihomo/state");
  Seal(kLastProfilePath, Testdata("minimal.yaml"));
  std::string backup_before = ReadFile(kLastProfilePath);
  ASSERT_TRUE(svc.profiles().PatchConfig(ctx, svc.LoadLifecycleConfig(ctx).value()));
  EXPECT_EQ(OpenIndependently(kProfile), "tproxy-port: 7892\nmode: rule\n" + platform::TrimSpace(Testdata("minimal.yaml")));
  EXPECT_EQ(ReadFile(kLastProfilePath), backup_before);
}

TEST_F(ProfileStore, NothingUsableWritesNothing) {
  WriteFile(kProfile, "proxies: []\nrules:\n  - MATCH,DIRECT\n");
  EXPECT_FALSE(svc.profiles().PatchConfig(ctx, svc.LoadLifecycleConfig(ctx).value()));
  EXPECT_EQ(ReadFile(kProfile), "proxies: []\nrules:\n  - MATCH,DIRECT\n");
}

TEST_F(ProfileStore, ControllerSettingsAreCopiedIntoUCI) {
  Seal(kProfile, "external-controller: '0.0.0.0:9191'\n  secret: \"abc\"\nproxies: [a]\n");
  auto cfg = svc.LoadLifecycleConfig(ctx).value();
  ASSERT_TRUE(svc.profiles().UpdateAPIFromConfig(ctx, cfg));
  EXPECT_EQ(Stored("api_addr"), "0.0.0.0:9191");
  EXPECT_TRUE(Stored("api_secret").starts_with("VEXAUCIv1:"));
  EXPECT_EQ(svc.settings().Read(ctx, "api_secret", "").value(), "abc");

  // An empty secret leaves the stored one; a missing profile changes nothing.
  Seal(kProfile, "external-controller: 127.0.0.1:9292\nsecret: \"\"\n");
  ASSERT_TRUE(svc.profiles().UpdateAPIFromConfig(ctx, cfg));
  EXPECT_EQ(Stored("api_addr"), "127.0.0.1:9292");
  EXPECT_EQ(svc.settings().Read(ctx, "api_secret", "").value(), "abc");
  ::unlink(kProfile);
  StorePlain({{"api_addr", "1.2.3.4:1"}});
  ASSERT_TRUE(svc.profiles().UpdateAPIFromConfig(ctx, cfg));
  EXPECT_EQ(Stored("api_addr"), "1.2.3.4:1");
  EXPECT_EQ(svc.profiles().ParseConfigValue(ctx, kProfile, "secret"), "");

  // A secret too long to store fails the copy, and neither value is stored.
  Seal(kProfile, "external-controller: 127.0.0.1:9393\nsecret: " + std::string(100000, 's') + "\n");
  auto stored = svc.profiles().UpdateAPIFromConfig(ctx, cfg);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "uci_value_too_large");
  EXPECT_EQ(stored.err().detail, "api_secret");
  EXPECT_EQ(Stored("api_addr"), "1.2.3.4:1");
  EXPECT_EQ(svc.settings().Read(ctx, "api_secret", "").value(), "abc");
}

// The controller's address and secret are read line by line as YAML reads
// lines: a lone "\r" ends one, so a value never carries the next key along.
TEST_F(ProfileStore, ControllerValuesEndAtEveryLineEnd) {
  struct Case {
    const char* profile;
    const char* address;
    const char* secret;
  } cases[] = {
      {"external-controller: 127.0.0.1:9090\rsecret: s3\r", "127.0.0.1:9090", "s3"},
      {"secret: 'a'\r\nexternal-controller: \"0.0.0.0:9191\"\r\n", "0.0.0.0:9191", "a"},
      {"proxies: [a]\r  external-controller: 10.0.0.1:1\n\rsecret: b", "10.0.0.1:1", "b"},
      {"external-controller:\r  127.0.0.1:9\rsecret: \"\"\r", "", ""},
  };
  for (const auto& c : cases) {
    Seal(kProfile, c.profile);
    EXPECT_EQ(svc.profiles().ParseConfigValue(ctx, kProfile, "external-controller"), c.address) << c.profile;
    EXPECT_EQ(svc.profiles().ParseConfigValue(ctx, kProfile, "secret"), c.secret) << c.profile;
  }
}

}  // namespace
}  // namespace vexa::router::service

VEXA_ROUTER_NS_TEST_MAIN()
