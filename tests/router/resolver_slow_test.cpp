// The real time limits of name resolution (the fast tests shorten them):
// a silent server is given up after 4 s, per server, in order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "router/internal/transport/resolver.h"
#include "tests/lab/net/raw_peers.h"

namespace vexa::router::transport {
namespace {

TEST(ResolverSlow, SilentServersTakeTheirFourSecondsEach) {
  lab::DnsResponder system("127.0.0.97"), fallback("127.0.0.98");
  system.set("quiet.vexa.test", lab::DnsRule::with(lab::DnsBehavior::silence));
  fallback.set("quiet.vexa.test", lab::DnsRule::with(lab::DnsBehavior::silence));
  ResolverConfig config;  // the production limits
  config.system_servers = {system.server()};
  config.fallback_servers = {fallback.server()};
  Context ctx = Context::Background();
  Budget budget{&ctx, Clock::now() + std::chrono::seconds(30), "request_timeout"};
  auto start = Clock::now();
  auto got = LookupHostWithFallback(budget, config, "quiet.vexa.test");
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "dns_lookup_failed: " + fallback.server() + ": timeout");
  EXPECT_GE(took.count(), 8000);
  EXPECT_LT(took.count(), 20000);
}

}  // namespace
}  // namespace vexa::router::transport
