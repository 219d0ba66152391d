#include "router/internal/service/plan_apply.h"

#include <gtest/gtest.h>

namespace vexa::router::service {
namespace {

TEST(PlanApplyLog, ClassifiedByTheReplyThenByItsWords) {
  using O = std::optional<PlanApplyOutcome>;
  const O prepared = PlanApplyOutcome{"prepared", ""}, success = PlanApplyOutcome{"success", ""};
  auto failed = [](const char* code) { return O(PlanApplyOutcome{"failed", code}); };
  struct Case {
    std::string log;
    O want;
  } cases[] = {
      // One reply: its message decides, some only with ok true.
      {R"({"ok": true, "message": "subscription_updated_service_disabled"})", success},
      {"{\n  \"ok\": true,\n  \"message\": \"subscription_prepared\"\n}", prepared},
      {R"({"ok": false, "message": "reload_failed_after_retries"})", failed("reload_failed")},
      {R"({"OK": false, "Message": "binary_not_found"})", failed("binary_not_found")},
      {R"({"ok": false, "message": "sub_url_not_set"})", failed("sub_url_not_set")},
      // ok false where ok true is needed: the words decide.
      {R"({"ok": false, "message": "subscription_updated"})", success},
      // A reply and the failure line after it: not one reply.
      {"{\n  \"ok\": false,\n  \"message\": \"subscription_download_failed\"\n}\nlifecycle failed: "
       "subscription_download_failed",
       failed("subscription_download_failed")},
      // Words, in the rules' order.
      {"subscription download failed; subscription prepared", prepared},
      {"reload failed after retries, then subscription updated", success},
      {"x sub_url not set; binary not found", failed("sub_url_not_set")},
      {"error: binary not found", failed("binary_not_found")},
      // An update that could not read the settings did nothing.
      {R"({"ok": false, "message": "settings_read_failed"})", failed("settings_read_failed")},
      {"{\n  \"ok\": false,\n  \"message\": \"settings_read_failed\"\n}\nlifecycle failed: settings_read_failed",
       failed("settings_read_failed")},
      // Any other update that failed, whatever its code: not an apply still under way.
      {R"({"ok": false, "message": "uci_write_failed"})", failed("uci_write_failed")},
      {"{\n  \"ok\": false,\n  \"message\": \"uci_commit_failed\"\n}\nlifecycle failed: uci_commit_failed\n",
       failed("uci_commit_failed")},
      {R"({"ok": false})", failed("unknown_error")},
      {"lifecycle failed: context deadline exceeded", failed("context deadline exceeded")},
      // Nothing decided yet: a reply that succeeded without a word of the
      // rules, and the command line's own error when it gave up on the daemon.
      {R"({"ok": true, "message": "patched"})", std::nullopt},
      {R"({"ok": true})", std::nullopt},
      {"context deadline exceeded", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    EXPECT_EQ(ClassifyPlanApplyOutput(c.log), c.want);
  }
}

}  // namespace
}  // namespace vexa::router::service
