// The vexa-core program itself: what a user at a shell sees.
#include <random>

#include <gtest/gtest.h>

#include "router/internal/platform/files.h"
#include "tests/router/core_process.h"

namespace vexa::router {
namespace {

using testing::CoreRun;

CoreRun RunCore(const std::vector<std::string>& args, const std::string& input = "") {
  testing::TestDir dir;
  std::string in = dir / "in";
  EXPECT_TRUE(platform::WriteFileAtomic(in, input, 0644));
  return testing::RunProgram(testing::CoreProgram(), args, in);
}

TEST(VexaCore, VersionPrintsEightSortedMembers) {
  auto r = RunCore({"version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "{\n"
            "  \"default_backend\": \"tproxy\",\n"
            "  \"ok\": true,\n"
            "  \"subscription_client\": \"01jxrt7mzn2pb8e3yqwvk5hd6s\",\n"
            "  \"tls_client_profile\": \"chrome_120_h1\",\n"
            "  \"tls_pinset_source\": \"builtin\",\n"
            "  \"tls_pinset_version\": \"2026-04-16.1\",\n"
            "  \"user_agent\": \"vexawrt/2026.7.25.1\",\n"
            "  \"version\": \"2026.7.25.1\"\n"
            "}\n");
}

TEST(VexaCore, UsageAndUnknownWordsExitOne) {
  const std::string usage = "usage: vexa-core <version|daemon|lifecycle|firewall|api>\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, usage},
      {{"foo"}, usage},
      {{"lifecycle"}, usage},
      {{"firewall"}, usage},
      {{"api"}, usage},
      {{"foo", "bar"}, "unknown namespace: foo\n"},
      {{"version", "now"}, "unknown namespace: version\n"},
      {{"firewall", "foo"}, "unknown firewall action: foo\n"},
      {{"lifecycle", "nosuch"}, "unknown lifecycle action: nosuch\n"},
  };
  for (const auto& c : cases) {
    auto r = RunCore(c.args);
    EXPECT_EQ(r.exit_code, 1) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(c.args);
  }
  auto fw = RunCore({"firewall", "include"});
  EXPECT_EQ(fw.exit_code, 0);
  EXPECT_EQ(fw.out + fw.err, "");
}

TEST(VexaCore, UnknownApiOperationIsAuditedAndExitsZero) {
  std::string word = "nosuch" + std::to_string(std::random_device{}());
  auto r = RunCore({"api", word});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "{\n  \"message\": \"not_implemented\",\n  \"ok\": false,\n  \"operation\": \"" + word + "\"\n}\n");
  auto log = platform::ReadFile("/tmp/mihomo-api-audit.log");
  ASSERT_TRUE(log) << log.error();
  EXPECT_NE(log->find(" audit source=binary operation=" + word + "\n"), std::string::npos);
}

TEST(VexaCore, ApiRequestErrorsPrintNothing) {
  auto r = RunCore({"api", "status"}, "{");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "unexpected end of JSON input\n");
}

}  // namespace
}  // namespace vexa::router
