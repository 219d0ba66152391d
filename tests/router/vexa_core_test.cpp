// The vexa-core program itself: what a user at a shell sees.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "router/internal/config/build_settings.h"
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
  const std::string version = config::kBuildVersion;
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
            "  \"user_agent\": \"vexawrt/" + version + "\",\n  \"version\": \"" + version + "\"\n}\n");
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

// A reply that cannot be written is a failure, not a silent success.
TEST(VexaCore, UnwritableStandardOutputExitsOne) {
  auto r = testing::RunProgram("/bin/sh", {"-c", "exec \"$0\" version >/dev/full", testing::CoreProgram()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "write /dev/stdout: no space left on device\n");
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

TEST(VexaCore, ApiInputThatCannotBeReadOrIsTooLargeExitsOne) {
  testing::TestDir dir;
  auto folder = testing::RunProgram(testing::CoreProgram(), {"api", "status"}, dir.path());
  EXPECT_EQ(folder.exit_code, 1);
  EXPECT_EQ(folder.err, "read /dev/stdin: is a directory\n");
  EXPECT_EQ(folder.out, "");

  // 100 MB on standard input costs the program no more than the limit it reads.
  std::string big = dir / "big";
  ASSERT_TRUE(platform::WriteFileAtomic(big, "", 0644));
  ASSERT_EQ(::truncate(big.c_str(), 100 << 20), 0);
  auto small = testing::RunProgram(testing::CoreProgram(), {"version"});
  auto oversized = testing::RunProgram(testing::CoreProgram(), {"api", "login"}, big);
  EXPECT_EQ(oversized.exit_code, 1);
  EXPECT_EQ(oversized.err, "read /dev/stdin: larger than 8388608 bytes\n");
  EXPECT_LT(oversized.max_rss_kb, small.max_rss_kb + 32 * 1024);
  std::printf("peak memory: version %ld kB, api login with 100 MB on standard input %ld kB\n",
              small.max_rss_kb, oversized.max_rss_kb);

  auto invalid = RunCore({"api", "status"}, "{\"mode\":\"\xFF\xFE\"}");
  EXPECT_EQ(invalid.exit_code, 1);
  EXPECT_EQ(invalid.err, "invalid character '\xEF\xBF\xBD' at offset 10\n");
}

}  // namespace
}  // namespace vexa::router
