// Pin policies: host matching, the two policy files with their merge rules,
// and change detection by the file's key.
#include "router/internal/transport/pins.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/lab/net/net_world.h"

namespace vexa::router::transport {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

TEST(HostPolicyMatches, DomainsAndTheirSubdomainsOnly) {
  HostPolicy p{"vexa", {" Vexa.Example "}, {"pin"}};
  struct Case {
    const char* host;
    bool match;
  };
  const Case cases[] = {{"vexa.example", true},   {"API.VEXA.EXAMPLE", true},  {"a.b.vexa.example", true},
                        {"vexa.example.", false}, {"evilvexa.example", false}, {"example", false}};
  for (const auto& c : cases) EXPECT_EQ(p.Matches(c.host), c.match) << c.host;
}

TEST(CompactStrings, TrimsDropsEmptiesAndRepeatsKeepingOrder) {
  EXPECT_THAT(CompactStrings({" b ", "", "a", "b", "  ", "c"}), ElementsAre("b", "a", "c"));
}

TEST(MergePolicies, SameNameReplacesInPlaceNewNamesAppend) {
  std::vector<HostPolicy> builtin = {{"vexa", {"a.test"}, {"p1"}}, {"edge", {"b.test"}, {"p2"}}};
  auto merged = MergePolicies(builtin, {{"extra", {"c.test"}, {"p3"}},
                                        {"vexa", {"d.test"}, {"p4"}},
                                        {"extra", {"e.test"}, {"p5"}},
                                        {"", {"f.test"}, {"p6"}}});
  ASSERT_EQ(merged.size(), 4u);
  EXPECT_EQ(merged[0].name, "vexa");
  EXPECT_THAT(merged[0].domains, ElementsAre("d.test"));
  EXPECT_EQ(merged[1].name, "edge");
  EXPECT_EQ(merged[2].name, "extra");
  EXPECT_THAT(merged[2].domains, ElementsAre("e.test"));
  EXPECT_EQ(merged[3].name, "");
}

class PolicySourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("vexa-pins-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
            "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    runtime_ = (dir_ / "etc" / "tls-pins.json").string();
    share_ = (dir_ / "share" / "tls-pins.json").string();
    std::filesystem::create_directories(dir_ / "etc");
    std::filesystem::create_directories(dir_ / "share");
    source_ = std::make_unique<PolicySource>(
        PinsetSnapshot{
            {{"vexa", {"api.vexa.test"}, {"builtin-pin"}}, {"vexaedge", {"vexaedge.test"}, {"edge-pin"}}},
            "2026-04-16.1",
            "builtin",
            "builtin"},
        std::vector<PinsetCandidate>{{"runtime-file", runtime_}, {"share-file", share_}});
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

  std::filesystem::path dir_;
  std::string runtime_, share_;
  std::unique_ptr<PolicySource> source_;
};

TEST_F(PolicySourceTest, BuiltinSetWithoutFiles) {
  auto snap = source_->Snapshot();
  EXPECT_EQ(snap.version, "2026-04-16.1");
  EXPECT_EQ(snap.source, "builtin");
  EXPECT_EQ(snap.key, "builtin");
  EXPECT_EQ(source_->Resolve("m1.vexaedge.test")->name, "vexaedge");
  EXPECT_FALSE(source_->Resolve("elsewhere.test").has_value());
}

TEST_F(PolicySourceTest, RuntimeFileOverridesByNameAndAppendsNewPolicies) {
  write(runtime_, R"({"version":" 2027.1 ","policies":[
      {"name":" vexa ","domains":["api.vexa.test"],"pins":["file-pin"," file-pin "]},
      {"name":"shadow","domains":["vexa.test"],"pins":["shadow-pin"]}]})");
  auto snap = source_->Snapshot();
  EXPECT_EQ(snap.version, "2027.1");
  EXPECT_EQ(snap.source, "runtime-file:" + runtime_);
  EXPECT_THAT(snap.key,
              MatchesRegex(".*/etc/tls-pins\\.json\\|[0-9-]{10}T[0-9:]{8}(\\.[0-9]*[1-9])?Z\\|[0-9]+"));
  auto vexa = source_->Resolve("api.vexa.test");
  EXPECT_EQ(vexa->name, "vexa");
  EXPECT_THAT(vexa->pins, ElementsAre("file-pin"));
  ASSERT_EQ(snap.policies.size(), 3u);
  EXPECT_EQ(snap.policies[2].name, "shadow");
}

TEST_F(PolicySourceTest, UnusableFilesFallBackInOrder) {
  write(runtime_, R"({"policies":[{"name":"vexa","domains":["api.vexa.test"],"pins":[]}]})");
  write(share_, R"({"Version":"share-1","Policies":[{"Name":"x","Domains":["x.test"],"Pins":["p"]}]})");
  auto snap = source_->Snapshot();
  EXPECT_EQ(snap.source, "share-file:" + share_);
  EXPECT_EQ(snap.version, "share-1");

  write(share_, "not json");
  EXPECT_EQ(source_->Snapshot().source, "builtin");
  write(share_, R"({"version":5,"policies":[{"name":"x","domains":["x.test"],"pins":["p"]}]})");
  EXPECT_EQ(source_->Snapshot().source, "builtin");
  std::filesystem::create_directories(runtime_ + ".d");
  EXPECT_FALSE(LoadPinsetCandidate(runtime_ + ".d").has_value());
}

TEST_F(PolicySourceTest, NullEntriesAreDroppedAndTheFileStaysValid) {
  write(runtime_, R"({"version":"7","policies":[null,
      {"name":"vexa","domains":[null,"api.vexa.test"],"pins":["file-pin",null]},
      {"name":"empty","domains":[null],"pins":["p"]}]})");
  auto snap = source_->Snapshot();
  EXPECT_EQ(snap.source, "runtime-file:" + runtime_);
  EXPECT_EQ(snap.version, "7");
  auto vexa = source_->Resolve("api.vexa.test");
  ASSERT_TRUE(vexa.has_value());
  EXPECT_THAT(vexa->domains, ElementsAre("api.vexa.test"));
  EXPECT_THAT(vexa->pins, ElementsAre("file-pin"));
  EXPECT_EQ(snap.policies.size(), 2u);  // the built-in two: "vexa" replaced in place, "empty" dropped
}

TEST_F(PolicySourceTest, EmptyVersionFallsBackToTheBuiltinOne) {
  write(runtime_, R"({"version":"  ","policies":[{"name":"n","domains":["n.test"],"pins":["p"]}]})");
  EXPECT_EQ(source_->Snapshot().version, "2026-04-16.1");
}

TEST_F(PolicySourceTest, TouchingTheFileChangesTheKey) {
  write(runtime_, R"({"version":"1","policies":[{"name":"n","domains":["n.test"],"pins":["p"]}]})");
  std::string before = source_->Revision();
  EXPECT_EQ(source_->Revision(), before);
  std::filesystem::last_write_time(runtime_,
                                   std::filesystem::last_write_time(runtime_) + std::chrono::seconds(5));
  EXPECT_NE(source_->Revision(), before);
  std::filesystem::remove(runtime_);
  EXPECT_EQ(source_->Revision(), "builtin");
}

}  // namespace
}  // namespace vexa::router::transport
