// The check loop of the legacy verification, from what each attempt saw.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "src/deploy/legacy_verify.h"
#include "tests/desktop/fake_env.h"

namespace vexa::desktop {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// One letter per attempt: P pass, F check failed (status 19), W pass with a
// warning line, S no session, V no version reading, T transport error of the
// check, O pass but another version installed.
CheckAttempt seen(char c) {
  switch (c) {
    case 'P': return {CheckAttempt::ran, true, 0, "\n"};
    case 'W': return {CheckAttempt::ran, true, 0, "legacy_critical_uci_warning:keys=token,email\n"};
    case 'F': return {CheckAttempt::ran, true, 19, ""};
    case 'S': return {CheckAttempt::no_session};
    case 'V': return {CheckAttempt::no_version};
    case 'T': return {CheckAttempt::transport_error, true};
    case 'O': return {CheckAttempt::ran, false, 0, ""};
  }
  return {};
}

TEST(LegacyCheckLoop, Table) {
  struct Case {
    std::string attempts;  // padded with the last letter up to 45 attempts
    bool update_ok;
    bool verified;
    int passes;
    int last_status;
    bool version_ok;
    int attempts_made;
    std::vector<int> sleeps;  // seconds, in order (first ones only when longer)
  } cases[] = {
      {"PP", true, true, 2, 0, true, 2, {5}},
      {"PFPP", true, true, 2, 0, true, 4, {5, 2, 5}},
      {"PSP", true, true, 2, 0, true, 3, {5, 2}},  // a lost connection keeps the count
      {"PVP", true, true, 2, 0, true, 3, {5, 2}},
      {"PTPP", true, true, 2, 0, true, 4, {5, 2, 5}},  // a check that did not run resets it
      {"PP", false, false, 0, 0, true, 45, {}},          // the update failed: never a pass
      {"OO", true, false, 0, 0, false, 45, {}},
      {"F", true, false, 0, 19, true, 45, {}},
      {"S", true, false, 0, -1, false, 45, {}},  // never ran
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attempts + (c.update_ok ? "" : " without update"));
    testing::FakeEnv env;
    int made = 0;
    auto result = run_check_loop(
        [&](int i) {
          ++made;
          EXPECT_EQ(i, made);
          return seen(c.attempts[std::min<std::size_t>(i - 1, c.attempts.size() - 1)]);
        },
        c.update_ok, env);
    EXPECT_EQ(result.verified, c.verified);
    EXPECT_EQ(result.passes, c.passes);
    EXPECT_EQ(result.last_status, c.last_status);
    EXPECT_EQ(result.version_ok, c.version_ok);
    EXPECT_EQ(made, c.attempts_made);
    EXPECT_FALSE(result.changed_keys);
    if (c.verified) {
      std::vector<milliseconds> expected;
      for (int s : c.sleeps) expected.push_back(seconds(s));
      EXPECT_EQ(env.sleeps, expected);
    } else {
      EXPECT_EQ(env.sleeps.size(), 44u);  // none after the last attempt
    }
  }
}

TEST(LegacyCheckLoop, AFirstPassAtTheLastAttemptIsNotEnough) {
  testing::FakeEnv env;
  auto result = run_check_loop([](int i) { return seen(i == 45 ? 'P' : 'F'); }, true, env);
  EXPECT_FALSE(result.verified);
  EXPECT_EQ(result.passes, 1);
  EXPECT_EQ(result.last_status, 0);
  EXPECT_EQ(env.sleeps, std::vector<milliseconds>(44, seconds(2)));
}

TEST(LegacyCheckLoop, AnEarlyWarningIsKept) {
  testing::FakeEnv env;
  auto result = run_check_loop([](int i) { return seen(i == 1 ? 'W' : i == 2 ? 'F' : 'P'); }, true, env);
  EXPECT_TRUE(result.verified);
  EXPECT_EQ(result.changed_keys, "token,email");
  EXPECT_EQ(warning_keys("x\nlegacy_critical_uci_warning:keys=\r\n"), "");
  EXPECT_EQ(warning_keys(" legacy_critical_uci_warning:keys=a"), std::nullopt);
}

}  // namespace
}  // namespace vexa::desktop
