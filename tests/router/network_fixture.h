// A service object on a router namespace with a network (network_ns.h): the
// real runner, recording every command, and a clock whose pauses cost nothing.
#pragma once

#include "router/internal/platform/clock.h"
#include "router/internal/service/api_service.h"
#include "tests/lab/router-ns/network_ns.h"
#include "tests/router/recording_runner.h"

namespace vexa::router::testing {

class NetworkServiceTest : public lab::NetworkNsTest {
 protected:
  platform::Context ctx = platform::Context::Background();
  RecordingRunner runner;
  platform::ManualClock clock;
  service::APIService svc{runner, nullptr, clock};
};

}  // namespace vexa::router::testing
