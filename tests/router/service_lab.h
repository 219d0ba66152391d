// What the lab tests of the account, plan and diagnostic operations share: the
// service on a recording runner in a router namespace, a client for the fake
// account service, and the secrets they store and then search for.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "router/internal/config/build_values.h"
#include "router/internal/platform/clock.h"
#include "router/internal/transport/client.h"
#include "tests/lab/router-ns/account_world.h"
#include "tests/lab/router-ns/router_ns.h"
#include "tests/router/recording_runner.h"
#include "tests/router/recording_service.h"

namespace vexa::router::testing {

inline constexpr const char* kEmail = "user@example.com";
// A login token with characters that need care on the wire and in UCI.
inline const std::string kToken = "pa:ss w\u00f6rd";
// Stored secrets in plain ASCII, so that a text search finds any copy.
inline constexpr const char* kPlainToken = "TOKEN-scan-31";
inline constexpr const char* kSubKey = "SUBKEY-abc123";
inline constexpr const char* kApiSecret = "CTRL-secret-777";
inline constexpr const char* kWifiKey = "WIFI-key-4242";
inline constexpr const char* kNodePassword = "NODE-pass-9";

inline constexpr const char* kProfile = "/etc/mihomo/config.yaml";

// The fixture: `Clock` is built from the arguments a derived fixture passes.
template <class Service = RecordingService, class Clock = platform::ManualClock>
class ServiceLabTest : public lab::RouterNsTest {
 protected:
  template <class... ClockArgs>
  explicit ServiceLabTest(ClockArgs&&... clock_args) : clock(std::forward<ClockArgs>(clock_args)...) {}

  platform::Context ctx = platform::Context::Background();
  RecordingRunner runner;
  Clock clock;
  std::unique_ptr<transport::Client> client =
      transport::Client::New(config::kDefaultUserAgent, config::kSubscriptionClientID);
  Service svc{runner, client.get(), clock};
  std::unique_ptr<lab::AccountWorld> world;
};

}  // namespace vexa::router::testing
