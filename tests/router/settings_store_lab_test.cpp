// The settings store against the lab's uci on a router namespace of its own.
// Sealed values are also opened by an independent reader of the storage
// format (open_sealed.py), so the program cannot agree only with itself.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <thread>

#include "router/internal/platform/clock.h"
#include "router/internal/secureuci/secure_uci.h"
#include "router/internal/service/api_service.h"
#include "tests/lab/router-ns/router_ns.h"
#include "tests/router/recording_runner.h"

namespace vexa::router::service {
namespace {

using platform::Context;

constexpr const char* kSeed = "/etc/mihomo/.local.key";

class SettingsStoreTest : public lab::RouterNsTest {
 protected:
  // The plain values of sealed options as the independent reader opens them
  // (one run for all: the interpreter is slow to start).
  std::map<std::string, std::string> OpenIndependently(const std::vector<std::string>& options,
                                                       const std::string& token,
                                                       const std::string& seed = kSeed) {
    std::vector<std::string> args = {"values", seed, token};
    for (const auto& option : options) {
      std::string stored = Stored(option);
      EXPECT_TRUE(secureuci::IsEncryptedValue(stored)) << option << " is stored as " << stored;
      args.insert(args.end(), {option, stored});
    }
    auto r = Run(std::string(VEXA_SOURCE_DIR) + "/tests/lab/router-ns/open_sealed.py", args);
    EXPECT_TRUE(r.ok()) << r.output;
    std::map<std::string, std::string> plain;
    std::istringstream lines(r.output);
    for (const auto& option : options) std::getline(lines, plain[option]);
    return plain;
  }
  Context ctx = Context::Background();
  testing::RecordingRunner runner;
  APIService svc{runner, nullptr, platform::SystemClock()};
  SettingsStore& store = svc.settings();
};

TEST_F(SettingsStoreTest, RoundTripSealsTheSixOptionsAndOpensIndependently) {
  ASSERT_TRUE(
      store.writeUCI(ctx, {"mode", "global", "email", "a@b.c", "token", "T-1", "userid", "42", "plan_id", "7",
                           "sub_url", "https://s/x/vexawrt/", "api_secret", "s3cr3t"}));
  ASSERT_TRUE(store.commitUCI(ctx));

  EXPECT_EQ(Stored("mode"), "global");  // not sensitive: plain
  const std::pair<const char*, const char*> sealed[] = {{"email", "a@b.c"}, {"token", "T-1"},  {"userid", "42"},
                                                        {"plan_id", "7"},   {"sub_url", "https://s/x/vexawrt/"},
                                                        {"api_secret", "s3cr3t"}};
  auto opened = OpenIndependently({"email", "token", "userid", "plan_id", "sub_url", "api_secret"}, "T-1");
  for (auto [option, plain] : sealed) {
    EXPECT_EQ(store.read(ctx, option, "def").value(), plain) << option;
    EXPECT_EQ(opened[option], plain) << option;
  }
  auto cred = store.readCredentialState(ctx);
  EXPECT_EQ(cred.state, "present");
  EXPECT_EQ(cred.email, "a@b.c");
  EXPECT_EQ(cred.token, "T-1");
  EXPECT_EQ(store.read(ctx, "region", "none").value(), "none");
}

// Inside an operation: one `uci show` answers every read, its own writes are
// read back, an option is set only when its value changes (a sealed one
// compared as plain text, its sealed bytes kept) and the commit runs only
// after a set. Operations nested on the thread share the view; the next
// operation reads afresh.
TEST_F(SettingsStoreTest, AnOperationReadsOnceAndWritesOnlyWhatChanges) {
  ASSERT_TRUE(store.writeUCI(ctx, {"token", "T", "api_secret", "s3cr3t", "enabled", "1", "api_addr", "h:1"}));
  ASSERT_TRUE(store.commitUCI(ctx));
  const std::string sealed = Stored("api_secret");
  runner.clear();
  {
    SettingsStore::View op(store);
    EXPECT_EQ(store.read(ctx, "enabled", "0").value(), "1");
    EXPECT_EQ(store.read(ctx, "api_secret", "").value(), "s3cr3t");
    EXPECT_EQ(store.readToken(ctx).value(), "T");
    EXPECT_EQ(store.read(ctx, "region", "none").value(), "none");
    EXPECT_EQ(store.readCredentialState(ctx).state, "unavailable");  // a token without an e-mail
    ASSERT_TRUE(store.writeUCI(ctx, {"api_addr", "h:1", "api_secret", "s3cr3t", "enabled", "1"}));
    ASSERT_TRUE(store.commitUCI(ctx));
    EXPECT_EQ(runner.lines(), std::vector<std::string>{"uci -q show mihomo"});
    {
      SettingsStore::View nested(store);
      ASSERT_TRUE(store.writeUCI(ctx, {"mode", "global", "enabled", "1"}));
    }
    EXPECT_EQ(store.read(ctx, "mode", "").value(), "global");
    ASSERT_TRUE(store.commitUCI(ctx));
    ASSERT_TRUE(store.commitUCI(ctx));  // nothing set since
    EXPECT_EQ(runner.lines(), (std::vector<std::string>{"uci -q show mihomo", "uci -q set mihomo.main.mode=global",
                                                        "uci -q commit mihomo"}));
  }
  EXPECT_EQ(Stored("api_secret"), sealed);
  EXPECT_EQ(Stored("mode"), "global");

  StorePlain({{"mode", "direct"}});  // another process, between two operations
  runner.clear();
  {
    SettingsStore::View op(store);
    EXPECT_EQ(store.read(ctx, "mode", "").value(), "direct");
    StorePlain({{"mode", "rule"}});  // ...and during one: seen after a refresh
    EXPECT_EQ(store.read(ctx, "mode", "").value(), "direct");
    store.refresh();
    EXPECT_EQ(store.read(ctx, "mode", "").value(), "rule");
  }
  EXPECT_EQ(runner.lines(), (std::vector<std::string>{"uci -q show mihomo", "uci -q show mihomo"}));
}

// A new token seals the other options anew: an unchanged plain value sealed
// under the old token counts as a change. A value stored in plain text is
// sealed even when it is the same.
TEST_F(SettingsStoreTest, AnOperationSealsAnewWhatTheStoredSealingDoesNotCover) {
  ASSERT_TRUE(store.writeUCI(ctx, {"token", "T1", "userid", "42"}));
  ASSERT_TRUE(store.commitUCI(ctx));
  StorePlain({{"plan_id", "9"}});
  {
    SettingsStore::View op(store);
    ASSERT_TRUE(store.writeUCI(ctx, {"token", "T2", "userid", "42", "plan_id", "9"}));
    ASSERT_TRUE(store.commitUCI(ctx));
  }
  auto opened = OpenIndependently({"token", "userid", "plan_id"}, "T2");
  EXPECT_EQ(opened["token"], "T2");
  EXPECT_EQ(opened["userid"], "42");
  EXPECT_EQ(opened["plan_id"], "9");
}

// What an operation reads from `uci show` is what `uci get` gives for the
// same option: quotes, blanks, line breaks, lists, empty and missing values.
TEST_F(SettingsStoreTest, AnOperationReadsWhatUciGetReads) {
  const std::vector<std::string> values = {"it's", "  padded  ", "a=b 'c'", "two\nlines", "", "\\x"};
  std::vector<std::string> options;
  for (size_t i = 0; i < values.size(); ++i) {
    options.push_back("v" + std::to_string(i));
    ASSERT_TRUE(Run("uci", {"set", "mihomo.main." + options.back() + "=" + values[i]}).ok()) << values[i];
  }
  for (const char* item : {"a", "b c"}) ASSERT_TRUE(Run("uci", {"add_list", "mihomo.main.list=" + std::string(item)}).ok());
  ASSERT_TRUE(Run("uci", {"commit", "mihomo"}).ok());
  options.insert(options.end(), {"list", "missing"});

  std::vector<std::string> each;
  for (const auto& o : options) {
    auto got = Run("uci", {"-q", "get", "mihomo.main." + o});
    each.push_back(got.ok() && !got.output.empty() ? got.output : "<default>");
  }
  SettingsStore::View op(store);
  for (size_t i = 0; i < options.size(); ++i) EXPECT_EQ(store.read(ctx, options[i], "<default>").value(), each[i]) << options[i];
  EXPECT_EQ(each[6], "a b c");
  EXPECT_EQ(each[7], "<default>");
}

TEST_F(SettingsStoreTest, PlainOptionsFromTheDesktopAreSealedInOneCommitOnce) {
  StorePlain({{"email", "me@x.org"}, {"token", "plain-token"}, {"userid", "9"}, {"plan_id", "3"},
              {"sub_url", "https://s/api/v1/subscription/3/vexawindows/"}, {"mode", "rule"}});
  runner.clear();
  auto cfg = svc.loadLifecycleConfig(ctx).value();  // every lifecycle action starts so

  EXPECT_EQ(runner.lines("uci -q commit").size(), 1u);
  EXPECT_EQ(runner.lines("uci -q set").size(), 5u);
  auto opened = OpenIndependently({"token", "email", "userid", "plan_id", "sub_url"}, "plain-token");
  EXPECT_EQ(opened["token"], "plain-token");
  EXPECT_EQ(opened["email"], "me@x.org");
  EXPECT_EQ(opened["userid"], "9");
  EXPECT_EQ(opened["plan_id"], "3");
  EXPECT_EQ(opened["sub_url"], "https://s/api/v1/subscription/3/vexawindows/");  // stored as given
  EXPECT_EQ(Stored("mode"), "rule");
  EXPECT_EQ(cfg.Email, "me@x.org");
  EXPECT_EQ(cfg.SubURL, "https://s/api/v1/subscription/3/01jxrt7mzn2pb8e3yqwvk5hd6s/");

  runner.clear();
  store.migrateSensitiveUCI(ctx);
  EXPECT_TRUE(runner.lines("uci -q set").empty());
  EXPECT_TRUE(runner.lines("uci -q commit").empty());
}

TEST_F(SettingsStoreTest, PlainEmailUnderASealedTokenIsSealedUnderThatToken) {
  ASSERT_TRUE(store.writeUCI(ctx, {"token", "tok"}));
  ASSERT_TRUE(store.commitUCI(ctx));
  StorePlain({{"email", "late@x.org"}});
  store.migrateSensitiveUCI(ctx);
  EXPECT_EQ(OpenIndependently({"email"}, "tok")["email"], "late@x.org");
}

TEST_F(SettingsStoreTest, SealingTokenIsTheGivenOneElseTheStoredOne) {
  ASSERT_TRUE(store.writeUCI(ctx, {"token", "T1"}));
  ASSERT_TRUE(store.writeUCI(ctx, {"email", "e1", "token", "T2"}));  // the pair's token, not the stored one
  ASSERT_TRUE(store.writeUCI(ctx, {"token", "", "userid", "u"}));    // an empty token: the stored one, T2
  auto opened = OpenIndependently({"email", "userid"}, "T2");
  EXPECT_EQ(opened["email"], "e1");
  EXPECT_EQ(opened["userid"], "u");
  EXPECT_EQ(Stored("token"), "");  // clearing a sealed option stores it empty
}

TEST_F(SettingsStoreTest, AFailedSetStopsTheWriteAndCommitsNothing) {
  ASSERT_TRUE(store.writeUCI(ctx, {"enabled", "0"}));
  ASSERT_TRUE(store.commitUCI(ctx));
  runner.clear();
  auto w = store.writeUCI(ctx, {"enabled", "1", "bad option", "x", "mode", "direct"});
  EXPECT_FALSE(w);
  EXPECT_EQ(runner.lines("uci -q set").size(), 2u);  // the third never ran
  EXPECT_EQ(Stored("enabled"), "1");                  // staged...
  EXPECT_EQ(ReadFile(lab::kRouterConfigPath).find("'1'"), std::string::npos);  // ...not committed
  EXPECT_EQ(Stored("mode"), "");
}

// Changes staged and never committed are settled by the next operation's
// first read: another writer's (a tool that set and did not commit, a writer
// killed before its commit) are committed, so they are neither read as
// current nor lost at the next reboot; a half-made change of this program's
// own whose writer is gone is taken back. A change still being made is left
// to its writer.
TEST_F(SettingsStoreTest, StagedChangesAreSettledByTheNextOperationThatReads) {
  ASSERT_TRUE(store.writeUCI(ctx, {"enabled", "1", "mode", "rule", "region", "Japan"}));
  ASSERT_TRUE(store.commitUCI(ctx));
  auto committed = [&](const std::string& option) {
    return Run("uci", {"-q", "-P", "/tmp/no-changes", "get", "mihomo.main." + option}).output;
  };
  auto changes = [&] { return Run("uci", {"changes", "mihomo"}).output; };

  // Another writer's value: committed at the first read.
  ASSERT_TRUE(Run("uci", {"set", "mihomo.main.mode=global"}).ok());
  {
    SettingsStore::View op(store);
    EXPECT_EQ(store.read(ctx, "mode", "").value(), "global");
  }
  EXPECT_EQ(changes(), "");
  EXPECT_EQ(committed("mode"), "global");

  // A change of ours cut short after its first set: taken back, and another
  // writer's value staged beside it committed.
  runner.failNext("uci -q set mihomo.main.region=");
  {
    SettingsStore::View op(store);
    EXPECT_FALSE(store.writeUCI(ctx, {"enabled", "0", "region", "Korea"}));
  }
  ASSERT_TRUE(Run("uci", {"set", "mihomo.main.mode=direct"}).ok());
  ASSERT_NE(changes(), "");
  {
    SettingsStore::View op(store);
    EXPECT_EQ(store.read(ctx, "enabled", "").value(), "1");
    EXPECT_EQ(store.read(ctx, "mode", "").value(), "direct");
  }
  EXPECT_EQ(changes(), "");
  EXPECT_EQ(committed("enabled"), "1");
  EXPECT_EQ(committed("mode"), "direct");

  // A change being made on another thread is its writer's to commit.
  {
    SettingsStore::View op(store);
    ASSERT_TRUE(store.writeUCI(ctx, {"region", "Korea"}));
    std::thread reader([&] {
      SettingsStore::View other(store);
      EXPECT_EQ(store.read(ctx, "region", "").value(), "Korea");
    });
    reader.join();
    EXPECT_NE(changes(), "") << "another operation's read committed a change still being made";
    ASSERT_TRUE(store.commitUCI(ctx));
  }
  EXPECT_EQ(changes(), "");
  EXPECT_EQ(committed("region"), "Korea");
}

// A value too long to be one argument of a program is refused before uci
// runs, by name: it would not start, and it has no place in the settings.
TEST_F(SettingsStoreTest, AValueTooLongForOneArgumentIsRefusedByName) {
  runner.clear();
  auto w = store.writeUCI(ctx, {"region", "Japan", "proxies_cache", std::string(200 * 1024, 'x')});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "uci_value_too_large");
  EXPECT_EQ(w.err().detail, "proxies_cache");
  EXPECT_TRUE(runner.lines("uci -q set").empty());
}

TEST_F(SettingsStoreTest, SnapshotsRestoreMissingOptionsAsEmptyAndResealUnderTheirToken) {
  ASSERT_TRUE(store.writeUCI(ctx, {"token", "old", "email", "old@x", "plan_id", "1"}));
  ASSERT_TRUE(store.commitUCI(ctx));
  Pairs login = store.snapshotLoginState(ctx).value();
  ASSERT_EQ(login.size(), 2 * loginStateKeys.size());
  EXPECT_EQ(login[0], "email");
  EXPECT_EQ(login[1], "old@x");

  ASSERT_TRUE(store.writeUCI(ctx, {"token", "new", "email", "new@x", "region", "JP"}));
  ASSERT_TRUE(store.commitUCI(ctx));
  ASSERT_TRUE(store.restoreLoginState(ctx, login));

  auto opened = OpenIndependently({"email", "plan_id"}, "old");
  EXPECT_EQ(opened["email"], "old@x");
  EXPECT_EQ(opened["plan_id"], "1");
  auto show = Run("uci", {"show", "mihomo.main"});
  EXPECT_NE(show.output.find("mihomo.main.region=''"), std::string::npos) << show.output;
  EXPECT_NE(show.output.find("mihomo.main.last_update=''"), std::string::npos) << show.output;

  runner.clear();
  EXPECT_TRUE(store.restorePlanState(ctx, {}));
  EXPECT_TRUE(runner.lines().empty());
}

TEST_F(SettingsStoreTest, APlanSnapshotIsResealedUnderTheTokenStoredAtRestore) {
  ASSERT_TRUE(store.writeUCI(ctx, {"token", "A", "plan_id", "5", "sub_url", "https://s/5"}));
  Pairs plan = store.snapshotPlanState(ctx).value();
  ASSERT_TRUE(store.writeUCI(ctx, {"token", "B"}));
  ASSERT_TRUE(store.restorePlanState(ctx, plan));
  auto opened = OpenIndependently({"plan_id", "sub_url"}, "B");
  EXPECT_EQ(opened["plan_id"], "5");
  EXPECT_EQ(opened["sub_url"], "https://s/5");
}

TEST_F(SettingsStoreTest, ClearPlanFieldsKeepsLastUpdate) {
  Pairs all;
  for (auto k : planStateKeys) all.insert(all.end(), {std::string(k), "v-" + std::string(k)});
  ASSERT_TRUE(store.writeUCI(ctx, all));
  ASSERT_TRUE(store.clearPlanFields(ctx));
  for (auto k : planStateKeys) EXPECT_EQ(Stored(std::string(k)), k == "last_update" ? "v-last_update" : "") << k;
}

TEST_F(SettingsStoreTest, ValuesSealedUnderAReplacedSeedReadAsDefaults) {
  ASSERT_TRUE(store.writeUCI(ctx, {"token", "T", "email", "e@x"}));
  std::string sealed_token = Stored("token");
  ::unlink(kSeed);  // a new seed is made on next need
  EXPECT_EQ(store.read(ctx, "email", "gone").value(), "gone");
  EXPECT_EQ(store.readToken(ctx).value(), sealed_token);  // the stored text itself
  EXPECT_EQ(store.readCredentialState(ctx).state, "unavailable");
}

TEST_F(SettingsStoreTest, CredentialStates) {
  EXPECT_EQ(store.readCredentialState(ctx).state, "absent");
  StorePlain({{"email", "only@x"}});
  EXPECT_EQ(store.readCredentialState(ctx).state, "unavailable");
  StorePlain({{"token", "   "}});
  EXPECT_EQ(store.readCredentialState(ctx).state, "unavailable");
  StorePlain({{"token", "t"}});
  auto plain = store.readCredentialState(ctx);  // plain values are read as they stand
  EXPECT_EQ(plain.state, "present");
  EXPECT_EQ(plain.email, "only@x");
  ::unlink(lab::kRouterConfigPath);
  auto none = store.readCredentialState(ctx);
  EXPECT_EQ(none.state, "unavailable");
  EXPECT_EQ(none.email, "");
}

TEST_F(SettingsStoreTest, SeedPathFromTheEnvironment) {
  ::setenv("VEXA_UCI_SEED_PATH", " /etc/mihomo/other.key ", 1);
  ASSERT_TRUE(store.writeUCI(ctx, {"token", "T"}));
  EXPECT_EQ(OpenIndependently({"token"}, "", "/etc/mihomo/other.key")["token"], "T");
  EXPECT_NE(::access(kSeed, F_OK), 0);
}

}  // namespace
}  // namespace vexa::router::service

VEXA_ROUTER_NS_TEST_MAIN()
