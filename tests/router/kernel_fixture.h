// A router namespace with an account token, a sealed kernel profile with a
// "Proxies" selector group, dnsmasq's settings, and the fake kernel behind
// its controller: the service talks to it through the real outbound client.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "router/internal/config/build_values.h"
#include "router/internal/platform/clock.h"
#include "router/internal/secureconfig/secure_config.h"
#include "router/internal/service/api_service.h"
#include "router/internal/transport/client.h"
#include "tests/lab/router-ns/router_ns.h"
#include "tests/router/recording_runner.h"

namespace vexa::router::testing {

inline constexpr const char* kKernelProfilePath = "/etc/mihomo/config.yaml";
inline constexpr const char* kKernelBase = "http://127.0.0.1:9090";
inline constexpr const char* kKernelSecret = "s3cr3t";

inline std::string KernelProfile(const std::string& mode_line = "mode: rule\n") {
  return mode_line +
         "external-controller: 127.0.0.1:9090\n"
         "secret: \"s3cr3t\"\n"
         "proxies:\n"
         "  - {name: Japan, type: ss, server: a.example, port: 443}\n"
         "  - {name: \"US West\", type: ss, server: b.example, port: 443}\n"
         "  - {name: \"Hong Kong\", type: ss, server: c.example, port: 443}\n"
         "proxy-groups:\n"
         "  - name: Proxies\n"
         "    type: select\n"
         "    proxies: [Japan, \"US West\", \"Hong Kong\"]\n"
         "rules:\n"
         "  - MATCH,Proxies\n";
}

// On a router namespace (`Base`: lab::RouterNsTest, or lab::NetworkNsTest
// for a network with a firewall as well).
template <class Base>
class KernelTestOn : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    if (this->IsSkipped()) return;
    ASSERT_TRUE(svc->settings().WriteUCI(ctx, {"token", "tok", "api_secret", kKernelSecret}));
    ASSERT_TRUE(svc->settings().CommitUCI(ctx));
    SealProfile(KernelProfile());
    // The dnsmasq section every router has, which DNS takeover edits.
    this->WriteFile("/etc/config/dhcp", "\nconfig dnsmasq\n");
  }

  void SealProfile(const std::string& plain) {
    ASSERT_TRUE(secureconfig::WriteFile(kKernelProfilePath, kKernelProfilePath, "tok", plain));
  }
  std::string OpenProfile() {
    auto r = secureconfig::ReadFile(kKernelProfilePath, kKernelProfilePath, "tok");
    EXPECT_TRUE(r) << r.error();
    return r ? *r : "";
  }
  // Kernel requests whose line begins with `prefix` ("PUT /configs").
  std::vector<std::string> Requests(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : this->KernelRequests())
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }
  // Builds the service again around another clock.
  void UseClock(platform::Clock& clock) {
    svc = std::make_unique<service::APIService>(runner, client.get(), clock);
  }

  platform::Context ctx = platform::Context::Background();
  RecordingRunner runner;
  platform::ManualClock clock;
  std::unique_ptr<transport::Client> client =
      transport::Client::New(config::kDefaultUserAgent, config::kDefaultUserAgent);
  std::unique_ptr<service::APIService> svc = std::make_unique<service::APIService>(runner, client.get(), clock);
};

using KernelTest = KernelTestOn<lab::RouterNsTest>;

}  // namespace vexa::router::testing
