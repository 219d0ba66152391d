// The controller client against the fake kernel: readiness, group lookup,
// region convergence, connection cuts, retries and the mode fallback. Pauses
// go to a manual clock, so each test shows the exact waits it took.
#include <gtest/gtest.h>

#include "router/internal/service/normalize.h"
#include "tests/router/kernel_fixture.h"

namespace vexa::router::service {
namespace {

using namespace std::chrono_literals;
using testing::kKernelBase;
using testing::kKernelSecret;

// Adds nothing to the base: the kernel control, clock, context and stored state all come from
// KernelTest, and the name only groups these tests. GoogleTest builds a new fixture object for
// each test.
class ControllerClient : public testing::KernelTest {};

// The expected record of n equal waits, so Pauses(3, 250ms) is {250ms, 250ms, 250ms}. Tests
// compare it with the clock's whole list, so an extra, missing or reordered pause fails them.
std::vector<std::chrono::milliseconds> Pauses(size_t n, std::chrono::milliseconds each) {
  return std::vector<std::chrono::milliseconds>(n, each);
}

TEST_F(ControllerClient, ReadyAfterSeveralFailedTries) {
  StartKernel({{"not_ready", 6}});
  EXPECT_TRUE(svc->Controller(kKernelBase, kKernelSecret).WaitAPIReady(ctx, 30));
  // Seven tries but six pauses: each 503 is followed by a second's wait, and the 200 returns at
  // once.
  EXPECT_EQ(clock.sleeps(), Pauses(6, 1000ms));
  EXPECT_EQ(Requests("GET /configs - auth=ok status=503").size(), 6u);
  EXPECT_EQ(Requests("GET /configs - auth=ok status=200").size(), 1u);
}

TEST_F(ControllerClient, DefaultRegionGivesUpAfterSixTriesWithAPINotReady) {
  // Six refusals match the client's six tries exactly. A client that tried a seventh time would
  // get through, and the test would notice.
  StartKernel({{"not_ready", 6}});
  auto err = svc->Controller(ctx)->ApplyDefaultRegion(ctx);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error(), "api_not_ready");
  EXPECT_EQ(clock.sleeps(), Pauses(6, 1000ms));  // a pause after the last try too
  EXPECT_EQ(Requests("GET /configs").size(), 6u);
}

// A caller that has gone (the daemon's client hung up) takes no pause: every
// wait between tries ends with it, so a kernel that does not answer holds no
// thread after its callers left.
TEST_F(ControllerClient, NoWaitOutlivesItsCaller) {
  // Far more refusals than the 30 tries allowed below, so no call can end early because the kernel
  // became ready.
  StartKernel({{"not_ready", 1000}});
  platform::CancelSource caller;
  // Cancelled before the first call, so each operation starts with a context that is already done.
  caller.Cancel();
  const platform::Context gone = caller.context();
  auto kernel = svc->Controller(kKernelBase, kKernelSecret);
  EXPECT_FALSE(kernel.WaitAPIReady(gone, 30));
  EXPECT_FALSE(kernel.ApplyRegionWithConvergence(gone, "Japan", 120, "global"));
  EXPECT_FALSE(kernel.HTTPPutJSONRetry(gone, "/configs", "{}", 3));
  EXPECT_FALSE(kernel.EnsureModeApplied(gone, testing::kKernelProfilePath, "global"));
  // The four calls share one clock, so this single check covers them all.
  EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::milliseconds>{});
}

TEST_F(ControllerClient, WrongSecretIsNeverReady) {
  StartKernel();
  auto ready = svc->Controller(kKernelBase, "wrong").WaitAPIReady(ctx, 2);
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error(), "http_status_401");  // the last try's reason, for the caller to report
  // The second argument of WaitAPIReady bounds the tries: 2 gives two requests, as a refused
  // secret is retried like any other failure.
  EXPECT_EQ(Requests("GET /configs - auth=bad status=401").size(), 2u);
}

TEST_F(ControllerClient, RegionConvergesAfterSomePollsThenConnectionsAreCut) {
  // The kernel takes the write but shows the old selection for three polls. Each costs 250 ms and
  // the next one matches, so with the pause between the cuts the record is 250, 250, 250, 300.
  StartKernel({{"now_lag", 3}});
  auto r =
      svc->Controller(kKernelBase, kKernelSecret).ApplyRegionWithConvergence(ctx, "Hong+Kong", 10, "rule");
  ASSERT_TRUE(r) << r.error();
  const auto& applied = *r;
  EXPECT_EQ(applied.applied, "Hong Kong");  // "+" read as a blank: the option's own name
  EXPECT_EQ(applied.now, "Hong Kong");
  EXPECT_EQ(applied.cache_json, R"(["Japan","US West","Hong Kong"])");
  auto pauses = Pauses(3, 250ms);
  pauses.push_back(300ms);  // between the two cuts
  EXPECT_EQ(clock.sleeps(), pauses);
  // The region is written once and then only polled; a slow kernel does not get the write again.
  EXPECT_EQ(Requests("PUT /proxies/Proxies {\"name\":\"Hong Kong\"}").size(), 1u);
  EXPECT_EQ(Requests("DELETE /connections - auth=ok status=204").size(), 2u);
}

TEST_F(ControllerClient, RegionThatNeverShowsFailsWithTheKernelsSelection) {
  // Here the write is accepted but the reported selection stays at Japan, so the polls run out.
  // The limit of 10 gives ten pauses, one after the last poll too.
  StartKernel({{"stale_now", true}});
  auto r = svc->Controller(kKernelBase, kKernelSecret).ApplyRegionWithConvergence(ctx, "US West", 10, "rule");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "region_verify_failed");
  EXPECT_EQ(r.err().detail, "Japan");
  EXPECT_EQ(clock.sleeps(), Pauses(10, 250ms));
  // Connections are cut only once the region is confirmed, so a failed change leaves the existing
  // ones alone.
  EXPECT_TRUE(Requests("DELETE").empty());
}

TEST_F(ControllerClient, RefusedRegionReportsTheStatus) {
  StartKernel({{"status", {{"PUT /proxies/Proxies", 500}}}});
  auto r = svc->Controller(kKernelBase, kKernelSecret).ApplyRegionWithConvergence(ctx, "Japan", 10, "rule");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "region_apply_failed");
  // For a refused write the detail carries the HTTP status, while for a failed verification it
  // carries the selection the kernel still reports.
  EXPECT_EQ(r.err().detail, "500");
  EXPECT_TRUE(clock.sleeps().empty());  // one attempt, no retry
}

TEST_F(ControllerClient, GroupLookupFallsBackToProxyThenTheFullListing) {
  StartKernel({{"status", {{"GET /proxies/Proxies", 404}}}});
  auto g = svc->Controller(kKernelBase, kKernelSecret).ResolveProxyGroup(ctx);
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(g->name, "Proxies");
  EXPECT_EQ(g->now, "Japan");
  EXPECT_EQ(g->all, (std::vector<std::string>{"Japan", "US West", "Hong Kong"}));
  auto paths = KernelRequests();
  // Count and order both matter here. The blank ending each prefix marks the end of the path:
  // without it "GET /proxies" would also match the two single-group lookups.
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_TRUE(paths[0].starts_with("GET /proxies/Proxies "));
  EXPECT_TRUE(paths[1].starts_with("GET /proxies/Proxy "));
  EXPECT_TRUE(paths[2].starts_with("GET /proxies "));
  EXPECT_FALSE(svc->Controller(kKernelBase, kKernelSecret).ResolveGroupByName(ctx, "Nope"));
}

TEST_F(ControllerClient, ConnectionsCutOnTheSecondPathAfter405) {
  // Status overrides match the exact path, so the path with the trailing slash still answers 204.
  StartKernel({{"status", {{"DELETE /connections", 405}}}});
  auto cut = svc->Controller(kKernelBase, kKernelSecret).InterruptConnections(ctx);
  EXPECT_TRUE(cut.ok());
  EXPECT_EQ(Requests("DELETE /connections/ - auth=ok status=204").size(), 1u);
  EXPECT_TRUE(clock.sleeps().empty());  // one try each, never a pause

  // A 404 on the first path leads to the second just as a 405 does. When both fail, the detail is
  // the last path's status, hence 405 and not 404.
  StartKernel({{"status", {{"DELETE /connections", 404}, {"DELETE /connections/", 405}}}});
  cut = svc->Controller(kKernelBase, kKernelSecret).InterruptConnections(ctx);
  EXPECT_FALSE(cut.ok());
  EXPECT_EQ(cut.error(), "connections_interrupt_failed");
  EXPECT_EQ(cut.err().detail, "405");
}

TEST_F(ControllerClient, PutRetriesThreeTimesWithPauses) {
  StartKernel({{"status", {{"PUT /configs", 500}}}});
  auto kernel = svc->Controller(kKernelBase, kKernelSecret);
  auto put = kernel.HTTPPutJSONRetry(ctx, "/configs", "{\"mode\":\"rule\"}", 3);
  EXPECT_FALSE(put.ok());
  EXPECT_EQ(put.err().detail, "500");
  EXPECT_EQ(put.error(), "http_status_500");  // every try had a reply
  // Checked before EnsureModeApplied runs, because any waits of that call would land in the same
  // list. Three tries give three pauses, the last try included.
  EXPECT_EQ(clock.sleeps(), Pauses(3, 1000ms));

  auto mode = kernel.EnsureModeApplied(ctx, testing::kKernelProfilePath, "global");
  EXPECT_FALSE(mode.ok());
  EXPECT_EQ(mode.error(), "mode_apply_failed");
  EXPECT_EQ(mode.err().detail, "500");

  // With the kernel stopped there is no status to report, so the detail is "0" and the error loses
  // its http_status_ prefix. Callers can tell a refusal from silence this way.
  StopKernel();
  put = kernel.HTTPPutJSONRetry(ctx, "/configs", "{}", 1);
  EXPECT_EQ(put.err().detail, "0");  // no reply came
  EXPECT_FALSE(put.error().starts_with("http_status_"));
}

TEST_F(ControllerClient, ModeThatTheKernelIgnoresIsWrittenIntoTheSealedProfileAndReloaded) {
  // The kernel answers the mode write but keeps its old mode, which forces the fallback through
  // the profile. The blanks and capital in " Global " must be gone from both the request and the
  // file.
  StartKernel({{"sticky_mode", true}});
  auto r = svc->Controller(kKernelBase, kKernelSecret)
               .EnsureModeApplied(ctx, testing::kKernelProfilePath, " Global ");
  EXPECT_TRUE(r.ok()) << r.error() << " " << r.err().detail;
  // The file on disk must stay sealed after the rewrite; OpenProfile then compares the opened
  // text, where only the mode line may differ.
  EXPECT_TRUE(ReadFile(testing::kKernelProfilePath).starts_with("VEXACFGv1:"));
  EXPECT_EQ(OpenProfile(), testing::KernelProfile("mode: global\n"));
  EXPECT_EQ(Requests("PUT /configs {\"mode\":\"global\"}").size(), 1u);
  // The reload names the profile's path instead of a mode, and the kernel takes its mode from the
  // file.
  EXPECT_EQ(Requests("PUT /configs {\"path\":\"/etc/mihomo/config.yaml\"}").size(), 1u);
  EXPECT_EQ(svc->Controller(kKernelBase, kKernelSecret).GetRuntimeMode(ctx), "global");
}

TEST_F(ControllerClient, ModeFallbackPrependsAModeLineAndRefusesToBreakTheProfile) {
  // This profile has no mode line to replace, so one is put in front and the rest must stay
  // unchanged.
  SealProfile(testing::KernelProfile(""));
  StartKernel({{"sticky_mode", true}});
  auto r = svc->Controller(kKernelBase, kKernelSecret)
               .EnsureModeApplied(ctx, testing::kKernelProfilePath, "direct");
  EXPECT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(OpenProfile(), "mode: direct\n" + testing::KernelProfile(""));

  // The edit is refused for this profile, and the old text must survive the refusal, mode line
  // included.
  SealProfile("mode: rule\nproxies: []\n");
  auto bad = svc->profiles().SetConfigMode(ctx, testing::kKernelProfilePath, "global");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "config_profile_invalid");
  EXPECT_EQ(OpenProfile(), "mode: rule\nproxies: []\n");
  ::unlink(testing::kKernelProfilePath);
  EXPECT_EQ(svc->profiles().SetConfigMode(ctx, testing::kKernelProfilePath, "global").error(),
            "config_missing");
}

TEST_F(ControllerClient, DefaultRegionStoresTheFirstOptionAndTheCache) {
  StartKernel();
  ASSERT_TRUE(svc->Controller(ctx)->ApplyDefaultRegion(ctx).ok());
  EXPECT_EQ(Stored("region"), "Japan");
  EXPECT_EQ(Stored("proxies_now"), "Japan");
  // The cache keeps the options in the kernel's order, and the first of them is the default
  // region.
  EXPECT_EQ(Stored("proxies_cache"), R"(["Japan","US West","Hong Kong"])");
  EXPECT_FALSE(Stored("proxies_cache_ts").empty());
}

TEST_F(ControllerClient, GlobalModePointsTheGlobalGroupAtTheSelector) {
  StartKernel();
  auto r =
      svc->Controller(kKernelBase, kKernelSecret).ApplyRegionWithConvergence(ctx, "US West", 10, "global");
  ASSERT_TRUE(r) << r.error();
  // In global mode the GLOBAL group is pointed at the selector and not at the region itself, so
  // the choice runs GLOBAL, Proxies, US West.
  EXPECT_EQ(Requests("PUT /proxies/GLOBAL {\"name\":\"Proxies\"}").size(), 1u);
  auto global = svc->Controller(kKernelBase, kKernelSecret).ResolveGroupByName(ctx, "GLOBAL");
  ASSERT_TRUE(global);
  EXPECT_EQ(global->now, "Proxies");
  // Already pointed: nothing more is sent.
  EXPECT_TRUE(svc->Controller(kKernelBase, kKernelSecret).EnsureGlobalGroupTarget(ctx, "Proxies", 10).ok());
  // The prefix has no body, so it counts each write to GLOBAL since the kernel started; still one
  // means the second call sent none.
  EXPECT_EQ(Requests("PUT /proxies/GLOBAL").size(), 1u);
}

}  // namespace
}  // namespace vexa::router::service

VEXA_ROUTER_NS_TEST_MAIN()
