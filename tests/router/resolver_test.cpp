// Name resolution with fallback against DNS responders on 127.0.0.x. The
// public fallback servers are never asked: every test injects its own list.
#include "router/internal/transport/resolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "router/internal/transport/dial.h"
#include "tests/lab/net/raw_peers.h"

namespace vexa::router::transport {
namespace {

using lab::DnsBehavior;
using lab::DnsResponder;
using lab::DnsRule;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

Budget longBudget(const Context& ctx) {
  return Budget{&ctx, Clock::now() + std::chrono::seconds(30), "request_timeout"};
}

ResolverConfig configFor(const DnsResponder& system, std::vector<std::string> fallback,
                         std::chrono::milliseconds lookup = std::chrono::milliseconds(400)) {
  ResolverConfig c;
  c.system_servers = {system.server()};
  c.fallback_servers = std::move(fallback);
  c.limits.lookup = lookup;
  c.limits.dns_connect = std::chrono::milliseconds(300);
  return c;
}

TEST(DnsServerAddress, AddsPortFiftyThreeUnlessGiven) {
  EXPECT_EQ(DNSServerAddress("119.29.29.29"), "119.29.29.29:53");
  EXPECT_EQ(DNSServerAddress("127.0.0.9:5353"), "127.0.0.9:5353");
  EXPECT_EQ(DNSServerAddress("2001:db8::1"), "[2001:db8::1]:53");
  EXPECT_EQ(DNSServerAddress("[2001:db8::1]:5353"), "[2001:db8::1]:5353");
}

TEST(PreferIPv4, IPv4AndMappedFirstThenTheRestInOrder) {
  EXPECT_THAT(PreferIPv4({"2001:db8::1", "10.0.0.1", "::ffff:10.0.0.2", "2001:db8::2", "10.0.0.3"}),
              ElementsAre("10.0.0.1", "::ffff:10.0.0.2", "10.0.0.3", "2001:db8::1", "2001:db8::2"));
}

TEST(LookupHostWithFallback, SystemResolverAnswersFirst) {
  DnsResponder system("127.0.0.61"), fallback("127.0.0.62");
  system.set("api.example.test", DnsRule::answer({"10.1.1.1"}, {"2001:db8::5"}));
  Context ctx = Context::Background();
  auto got =
      LookupHostWithFallback(longBudget(ctx), configFor(system, {fallback.server()}), "api.example.test");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_THAT(PreferIPv4(got.value()), ElementsAre("10.1.1.1", "2001:db8::5"));
  EXPECT_TRUE(fallback.queries().empty());
}

TEST(LookupHostWithFallback, AsksFallbacksInOrderAfterTheSystemResolverFails) {
  DnsResponder system("127.0.0.63"), first("127.0.0.64"), second("127.0.0.65"), third("127.0.0.66");
  system.set("mirror.example.test", DnsRule::with(DnsBehavior::servfail));
  first.set("mirror.example.test", DnsRule::with(DnsBehavior::nxdomain));
  second.set("mirror.example.test", DnsRule::answer({"10.2.2.2"}, {}));
  Context ctx = Context::Background();
  auto got = LookupHostWithFallback(longBudget(ctx),
                                    configFor(system, {first.server(), second.server(), third.server()}),
                                    "mirror.example.test");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_THAT(got.value(), ElementsAre("10.2.2.2"));
  EXPECT_FALSE(system.queries().empty());
  EXPECT_FALSE(first.queries().empty());
  EXPECT_TRUE(third.queries().empty());
}

TEST(LookupHostWithFallback, EveryFailureNamedInServerOrder) {
  DnsResponder system("127.0.0.67"), nx("127.0.0.68"), fail("127.0.0.69"), quiet("127.0.0.70");
  nx.set("gone.example.test", DnsRule::with(DnsBehavior::nxdomain));
  fail.set("gone.example.test", DnsRule::with(DnsBehavior::servfail));
  quiet.set("gone.example.test", DnsRule::with(DnsBehavior::silence));
  Context ctx = Context::Background();
  auto got = LookupHostWithFallback(
      longBudget(ctx), configFor(system, {nx.server(), fail.server(), quiet.server()}), "gone.example.test");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "dns_lookup_failed: " + nx.server() + ": no such host | " + fail.server() +
                             ": server failure | " + quiet.server() + ": timeout");
}

// c-ares drops a reply that does not parse and skips an address record whose
// data is no address: the server's failure must still be named. Such a lookup
// runs to its limit, and the reply must come before it even on a loaded
// machine, hence the longer limit.
TEST(LookupHostWithFallback, AMalformedReplyIsThatServersError) {
  DnsResponder system("127.0.0.57"), malformed("127.0.0.58"), garbage("127.0.0.59"), empty("127.0.0.60");
  malformed.set("bad.example.test", DnsRule::with(DnsBehavior::malformed));
  garbage.set("bad.example.test", DnsRule::with(DnsBehavior::garbage));
  empty.set("bad.example.test", DnsRule::answer({}));
  Context ctx = Context::Background();
  auto got = LookupHostWithFallback(longBudget(ctx),
                                    configFor(system, {malformed.server(), garbage.server(), empty.server()},
                                              std::chrono::seconds(3)),
                                    "bad.example.test");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "dns_lookup_failed: " + malformed.server() + ": bad response | " + garbage.server() +
                             ": bad response");
}

TEST(LookupHostWithFallback, NameWithoutAddressesIsNoAddress) {
  DnsResponder system("127.0.0.71"), fallback("127.0.0.72");
  system.set("empty.example.test", DnsRule::answer({}));
  fallback.set("empty.example.test", DnsRule::answer({}));
  Context ctx = Context::Background();
  auto got =
      LookupHostWithFallback(longBudget(ctx), configFor(system, {fallback.server()}), "empty.example.test");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "dns_no_address: empty.example.test");
}

TEST(LookupHostWithFallback, TruncatedAnswerIsRetriedOverTcp) {
  DnsResponder system("127.0.0.73");
  system.set("big.example.test", DnsRule{DnsBehavior::truncate, {"10.3.3.3"}, {}});
  Context ctx = Context::Background();
  auto got = LookupHostWithFallback(longBudget(ctx), configFor(system, {}), "big.example.test");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_THAT(got.value(), ElementsAre("10.3.3.3"));
  bool over_tcp = false;
  for (const auto& q : system.queries()) over_tcp |= q.tcp;
  EXPECT_TRUE(over_tcp);
}

TEST(LookupHostWithFallback, CancelledContextEndsTheSearch) {
  DnsResponder system("127.0.0.74"), fallback("127.0.0.75");
  system.set("slow.example.test", DnsRule::with(DnsBehavior::silence));
  platform::CancelSource source;
  source.Cancel();
  Context ctx = source.context();
  auto got =
      LookupHostWithFallback(longBudget(ctx), configFor(system, {fallback.server()}), "slow.example.test");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "context canceled");
  EXPECT_TRUE(fallback.queries().empty());
}

TEST(DialContext, TriesIPv4FirstThenIPv6AndReportsTheLastError) {
  DnsResponder system("127.0.0.76");
  // Nothing listens on these ports: both attempts are refused, IPv6 last.
  system.set("two.example.test", DnsRule::answer({"127.0.0.77"}, {"::1"}));
  DialConfig dial;
  dial.dns = configFor(system, {});
  Context ctx = Context::Background();
  auto got = DialContext(longBudget(ctx), dial, "two.example.test:9");
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error(), HasSubstr("connect_failed: [::1]:9: "));
}

TEST(DialContext, AddressLiteralsAreDialledWithoutLookup) {
  DnsResponder system("127.0.0.78");
  DialConfig dial;
  dial.dns = configFor(system, {});
  Context ctx = Context::Background();
  auto got = DialContext(longBudget(ctx), dial, "127.0.0.79:9");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "connect_failed: 127.0.0.79:9: connection refused");
  EXPECT_TRUE(system.queries().empty());
  EXPECT_EQ(DialContext(longBudget(ctx), dial, "no-port").error(),
            "invalid_address: missing port in no-port");
}

}  // namespace
}  // namespace vexa::router::transport
