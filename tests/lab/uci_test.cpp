// The lab's uci shim, run on the host against a temporary config and save folder
// (-c, -t): the same program the lab routers carry in /sbin/uci.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/lab/lab_process.h"

namespace vexa::lab {
namespace {

namespace fs = std::filesystem;

class UciTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vexa-uci-test-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "config");
    write("mihomo", "\nconfig mihomo 'main'\n\toption enabled '0'\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& pkg, const std::string& text) { std::ofstream(dir_ / "config" / pkg) << text; }
  std::string config(const std::string& pkg, const std::string& folder = "config") {
    std::ifstream in(dir_ / folder / pkg);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  ProcessResult uci(std::vector<std::string> args) {
    std::vector<std::string> argv = {std::string(VEXA_BINARY_DIR) + "/lab/shims/uci/sbin/uci", "-c",
                                     (dir_ / "config").string(), "-t", (dir_ / "save").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv);
  }

  fs::path dir_;
};

TEST_F(UciTest, GetSetAndErrorsFollowTheRealTool) {
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int status;
  };
  const std::vector<Case> cases = {
      {{"get", "mihomo.main.enabled"}, "0\n", "", 0},
      {{"get", "mihomo.main"}, "mihomo\n", "", 0},
      {{"get", "mihomo.main.missing"}, "", "uci: Entry not found\n", 1},
      {{"-q", "get", "mihomo.main.missing"}, "", "", 1},
      {{"get", "mihomo.nosection.x"}, "", "uci: Entry not found\n", 1},
      {{"get", "nopackage.main.x"}, "", "uci: Entry not found\n", 1},
      {{"set", "mihomo.nosection.x=1"}, "", "uci: Invalid argument\n", 1},
      {{"set", "nopackage.main.x=1"}, "", "uci: Entry not found\n", 1},
      {{"set", "mihomo.main.bad-name=1"}, "", "uci: Invalid argument\n", 1},
      {{"delete", "mihomo.main.missing"}, "", "uci: Entry not found\n", 1},
      {{"-q", "delete", "mihomo.main.missing"}, "", "", 1},
      {{"set", "mihomo.main.email=user@example.com"}, "", "", 0},
      {{"get", "mihomo.main.email"}, "user@example.com\n", "", 0},
      {{"set", "mihomo.extra=mihomo"}, "", "", 0},
      {{"get", "mihomo.extra"}, "mihomo\n", "", 0},
  };
  for (const auto& c : cases) {
    auto r = uci(c.args);
    std::string what = c.args.back();
    EXPECT_EQ(r.out, c.out) << what;
    EXPECT_EQ(r.err, c.err) << what;
    EXPECT_EQ(r.status, c.status) << what;
  }
  EXPECT_EQ(uci({}).status, 255);
  EXPECT_EQ(uci({"frobnicate"}).status, 255);
}

// A set that changes nothing stages nothing, and makes no file of staged
// changes: the value the option holds, or an empty value for an option that
// is not there.
TEST_F(UciTest, ASetThatChangesNothingStagesNothing) {
  for (const char* set : {"mihomo.main.enabled=0", "mihomo.main.missing="}) {
    auto r = uci({"set", set});
    EXPECT_EQ(r.status, 0) << set << ": " << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "save" / "mihomo")) << set;
  }
  ASSERT_EQ(uci({"set", "mihomo.main.enabled=1"}).status, 0);
  EXPECT_EQ(uci({"changes", "mihomo"}).out, "mihomo.main.enabled='1'\n");
}

TEST_F(UciTest, ChangesAreStagedUntilCommitAndRevertDropsThem) {
  const std::string before = config("mihomo");
  ASSERT_EQ(uci({"set", "mihomo.main.enabled=1"}).status, 0);
  ASSERT_EQ(uci({"set", "mihomo.main.token=s3cret"}).status, 0);
  EXPECT_EQ(config("mihomo"), before);
  EXPECT_EQ(uci({"get", "mihomo.main.enabled"}).out, "1\n");
  EXPECT_EQ(uci({"changes"}).out, "mihomo.main.enabled='1'\nmihomo.main.token='s3cret'\n");
  EXPECT_EQ(uci({"changes", "mihomo"}).out, "mihomo.main.enabled='1'\nmihomo.main.token='s3cret'\n");

  ASSERT_EQ(uci({"revert", "mihomo.main.token"}).status, 0);
  EXPECT_EQ(uci({"changes"}).out, "mihomo.main.enabled='1'\n");
  EXPECT_EQ(uci({"-q", "get", "mihomo.main.token"}).status, 1);

  ASSERT_EQ(uci({"commit", "mihomo"}).status, 0);
  EXPECT_EQ(config("mihomo"), "\nconfig mihomo 'main'\n\toption enabled '1'\n\n");
  EXPECT_EQ(uci({"changes"}).out, "");
  EXPECT_EQ(config("mihomo", "save"), "");  // emptied in place, as uci does

  ASSERT_EQ(uci({"set", "mihomo.main.enabled=0"}).status, 0);
  ASSERT_EQ(uci({"revert", "mihomo"}).status, 0);
  EXPECT_EQ(uci({"get", "mihomo.main.enabled"}).out, "1\n");
}

// Save folders as uci of OpenWrt 23.05 stacks them. Changes staged with
// -P DIR are read over those of the folders before it (here the harness's
// save folder, as /tmp/.uci on a router) and never committed by it; -p DIR
// is read but not written; a commit with -t DIR writes what every folder on
// the list holds (so it gives no isolation) and empties DIR's file alone.
TEST_F(UciTest, SaveFoldersStackAndACommitEmptiesOnlyItsOwn) {
  const std::string own = (dir_ / "own").string();
  ASSERT_EQ(uci({"set", "mihomo.main.region=X"}).status, 0);  // a user's, in the save folder
  ASSERT_EQ(uci({"-P", own, "set", "mihomo.main.enabled=1"}).status, 0);
  EXPECT_EQ(config("mihomo", "own"), "mihomo.main.enabled='1'\n");
  EXPECT_EQ(uci({"-P", own, "get", "mihomo.main.region"}).out, "X\n");
  EXPECT_EQ(uci({"-P", own, "get", "mihomo.main.enabled"}).out, "1\n");
  EXPECT_EQ(uci({"get", "mihomo.main.enabled"}).out, "0\n");
  EXPECT_EQ(uci({"-p", own, "get", "mihomo.main.enabled"}).out, "1\n");
  EXPECT_EQ(uci({"-P", own, "changes", "mihomo"}).out, "mihomo.main.region='X'\nmihomo.main.enabled='1'\n");

  const std::string before = config("mihomo");
  EXPECT_EQ(uci({"-P", own, "commit", "mihomo"}).status, 0);
  EXPECT_EQ(config("mihomo"), before);
  EXPECT_EQ(config("mihomo", "own"), "mihomo.main.enabled='1'\n");

  ASSERT_EQ(uci({"-t", own, "commit", "mihomo"}).status, 0);
  EXPECT_EQ(config("mihomo"), "\nconfig mihomo 'main'\n\toption enabled '1'\n\toption region 'X'\n\n");
  EXPECT_EQ(config("mihomo", "own"), "");
  EXPECT_EQ(uci({"changes", "mihomo"}).out, "mihomo.main.region='X'\n");  // still staged
}

// A commit locks the package's file as uci's does (an exclusive flock of
// the file itself, which readers take shared) from before it reads the file
// until its new file is in place, and reads the file it opened: one that
// waited while another writer replaced the file writes over the replacement.
TEST_F(UciTest, ACommitLocksThePackagesFileAndReadsTheFileItOpened) {
  ASSERT_EQ(uci({"set", "mihomo.main.region=X"}).status, 0);
  const fs::path file = dir_ / "config" / "mihomo";
  int held = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  auto commit = std::async(std::launch::async, [&] { return uci({"commit", "mihomo"}); });
  EXPECT_EQ(commit.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout) << "did not wait";
  // Another writer's file renamed into place meanwhile.
  std::ofstream(dir_ / "config" / ".other") << "\nconfig mihomo 'main'\n\toption enabled '1'\n";
  fs::rename(dir_ / "config" / ".other", file);
  ::close(held);
  ASSERT_EQ(commit.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(commit.get().status, 0);
  EXPECT_EQ(config("mihomo"), "\nconfig mihomo 'main'\n\toption enabled '0'\n\toption region 'X'\n\n");
}

// A package whose file is a link to another package's file, under a name of
// its own: its lines are staged under that name alone, and its commit writes
// the file the link names (the link stays), with none of the other's lines.
TEST_F(UciTest, ACommitThroughALinkReplacesTheFileItNames) {
  ASSERT_EQ(uci({"set", "mihomo.main.region=X"}).status, 0);  // a user's, of mihomo
  fs::create_symlink(dir_ / "config" / "mihomo", dir_ / "config" / "own_1");
  ASSERT_EQ(uci({"set", "own_1.main.enabled=1"}).status, 0);
  EXPECT_EQ(config("own_1", "save"), "own_1.main.enabled='1'\n");
  ASSERT_EQ(uci({"commit", "own_1"}).status, 0);
  EXPECT_TRUE(fs::is_symlink(dir_ / "config" / "own_1"));
  EXPECT_EQ(config("mihomo"), "\nconfig mihomo 'main'\n\toption enabled '1'\n\n");
  EXPECT_EQ(uci({"changes", "mihomo"}).out, "mihomo.main.region='X'\n");
}

TEST_F(UciTest, ValuesRoundTripUnchangedAndShowQuotesThem) {
  const std::vector<std::string> values = {
      "it's",
      "a \"double\" and 'single' quote",
      "$(touch /tmp/pwned) `id` ; echo hi",
      "line one\nline two",
      "back\\slash and tab\there",
      "",
      "'",
  };
  for (const auto& v : values) {
    ASSERT_EQ(uci({"set", "mihomo.main.value=" + v}).status, 0) << v;
    EXPECT_EQ(uci({"get", "mihomo.main.value"}).out, v + "\n") << v;
    ASSERT_EQ(uci({"commit"}).status, 0);
    EXPECT_EQ(uci({"get", "mihomo.main.value"}).out, v + "\n") << "after commit: " << v;
  }
  ASSERT_EQ(uci({"set", "mihomo.main.value=it's"}).status, 0);
  EXPECT_EQ(uci({"show", "mihomo.main.value"}).out, "mihomo.main.value='it'\\''s'\n");
  EXPECT_EQ(uci({"changes"}).out, "mihomo.main.value='it'\\''s'\n");
  ASSERT_EQ(uci({"commit"}).status, 0);
  EXPECT_NE(config("mihomo").find("\toption value 'it'\\''s'\n"), std::string::npos);
}

// An anonymous section's name is its number in the package and a hash of
// its content: the same at every read, another once someone commits a
// change of the section, and a line staged against the old name is skipped
// at the commit, as uci skips it.
TEST_F(UciTest, AnAnonymousSectionIsNamedAfterItsContent) {
  write("dhcp", "\nconfig dnsmasq\n\toption domainneeded '1'\n\nconfig dnsmasq\n\toption domainneeded '1'\n");
  auto names = [&] {
    std::vector<std::string> out;
    std::istringstream lines(uci({"-X", "show", "dhcp"}).out);
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("dhcp.cfg") && line.ends_with("=dnsmasq")) out.push_back(line.substr(5, line.size() - 13));
    return out;
  };
  const auto first = names();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_NE(first[0], first[1]) << "two sections of one content are told apart by their number";
  EXPECT_EQ(first[0].substr(5), first[1].substr(5)) << "the same content hashes the same";
  EXPECT_EQ(names(), first);

  ASSERT_EQ(uci({"set", "dhcp.@dnsmasq[0].server=10.0.0.1"}).status, 0);
  EXPECT_EQ(uci({"changes", "dhcp"}).out, "dhcp." + first[0] + ".server='10.0.0.1'\n");
  // Someone else's change of the section, from a save folder of their own.
  auto other = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {std::string(VEXA_BINARY_DIR) + "/lab/shims/uci/sbin/uci", "-c",
                                     (dir_ / "config").string(), "-t", (dir_ / "other").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv);
  };
  ASSERT_EQ(other({"set", "dhcp.@dnsmasq[0].cachesize=100"}).status, 0);
  ASSERT_EQ(other({"commit", "dhcp"}).status, 0);
  const auto now = names();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_NE(now[0], first[0]);
  EXPECT_EQ(now[1], first[1]);
  EXPECT_EQ(uci({"commit", "dhcp"}).status, 0);
  EXPECT_EQ(config("dhcp"), "\nconfig dnsmasq\n\toption domainneeded '1'\n\toption cachesize '100'\n"
                            "\nconfig dnsmasq\n\toption domainneeded '1'\n\n");
}

// uci hashes a list's name but not its values: someone's commit that changes
// only a list's values leaves the section its name, and a line staged before
// is applied over their change.
TEST_F(UciTest, AChangeOfAListsValuesAloneLeavesTheSectionItsName) {
  write("dhcp", "\nconfig dnsmasq\n\toption domainneeded '1'\n\tlist address '/a/10.0.0.1'\n");
  auto name = [&] { return uci({"-X", "show", "dhcp"}).out.substr(0, 14); };
  const auto first = name();
  ASSERT_TRUE(first.starts_with("dhcp.cfg")) << first;
  ASSERT_EQ(uci({"set", "dhcp.@dnsmasq[0].cachesize=100"}).status, 0);
  const std::vector<std::string> other = {std::string(VEXA_BINARY_DIR) + "/lab/shims/uci/sbin/uci", "-c",
                                          (dir_ / "config").string(), "-t", (dir_ / "other").string()};
  auto others = [&](std::vector<std::string> args) {
    args.insert(args.begin(), other.begin(), other.end());
    return run_process(args);
  };
  ASSERT_EQ(others({"add_list", "dhcp.@dnsmasq[0].address=/b/10.0.0.2"}).status, 0);
  ASSERT_EQ(others({"commit", "dhcp"}).status, 0);
  EXPECT_EQ(name(), first);
  EXPECT_EQ(uci({"commit", "dhcp"}).status, 0);
  EXPECT_EQ(config("dhcp"), "\nconfig dnsmasq\n\toption domainneeded '1'\n\tlist address '/a/10.0.0.1'\n"
                            "\tlist address '/b/10.0.0.2'\n\toption cachesize '100'\n\n");
}

TEST_F(UciTest, ListsAndAnonymousSections) {
  ASSERT_EQ(uci({"add_list", "mihomo.main.dns=1.1.1.1"}).status, 0);
  ASSERT_EQ(uci({"add_list", "mihomo.main.dns=9.9.9.9"}).status, 0);
  ASSERT_EQ(uci({"add_list", "mihomo.main.dns=8.8.8.8"}).status, 0);
  ASSERT_EQ(uci({"del_list", "mihomo.main.dns=9.9.9.9"}).status, 0);
  EXPECT_EQ(uci({"get", "mihomo.main.dns"}).out, "1.1.1.1 8.8.8.8\n");
  EXPECT_EQ(uci({"show", "mihomo.main.dns"}).out, "mihomo.main.dns='1.1.1.1' '8.8.8.8'\n");
  EXPECT_EQ(uci({"changes"}).out,
            "mihomo.main.dns+='1.1.1.1'\nmihomo.main.dns+='9.9.9.9'\nmihomo.main.dns+='8.8.8.8'\n"
            "mihomo.main.dns-='9.9.9.9'\n");

  auto added = uci({"add", "mihomo", "rule"});
  ASSERT_EQ(added.status, 0);
  ASSERT_EQ(added.out.rfind("cfg", 0), 0u) << added.out;
  std::string name = added.out.substr(0, added.out.size() - 1);
  ASSERT_EQ(uci({"set", "mihomo.@rule[0].target=lan"}).status, 0);
  ASSERT_EQ(uci({"add", "mihomo", "rule"}).status, 0);
  ASSERT_EQ(uci({"set", "mihomo.@rule[-1].target=wan"}).status, 0);
  EXPECT_EQ(uci({"get", "mihomo." + name + ".target"}).out, "lan\n");
  EXPECT_EQ(uci({"get", "mihomo.@rule[1].target"}).out, "wan\n");
  EXPECT_EQ(uci({"get", "mihomo.@rule[2].target"}).err, "uci: Entry not found\n");
  ASSERT_EQ(uci({"commit", "mihomo"}).status, 0);

  EXPECT_EQ(config("mihomo"),
            "\nconfig mihomo 'main'\n\toption enabled '0'\n\tlist dns '1.1.1.1'\n\tlist dns '8.8.8.8'\n"
            "\nconfig rule\n\toption target 'lan'\n\nconfig rule\n\toption target 'wan'\n\n");
  EXPECT_EQ(uci({"show", "mihomo"}).out,
            "mihomo.main=mihomo\nmihomo.main.enabled='0'\nmihomo.main.dns='1.1.1.1' '8.8.8.8'\n"
            "mihomo.@rule[0]=rule\nmihomo.@rule[0].target='lan'\n"
            "mihomo.@rule[1]=rule\nmihomo.@rule[1].target='wan'\n");

  ASSERT_EQ(uci({"delete", "mihomo.@rule[0]"}).status, 0);
  EXPECT_EQ(uci({"get", "mihomo.@rule[0].target"}).out, "wan\n");
  ASSERT_EQ(uci({"delete", "mihomo.main.dns"}).status, 0);
  EXPECT_EQ(uci({"-q", "get", "mihomo.main.dns"}).status, 1);
}

TEST_F(UciTest, ReadsOpenWrtFileSyntax) {
  write("network",
        "# a comment\n"
        "config interface 'lan'\n"
        "\toption proto static   # trailing comment\n"
        "\toption ipaddr \"192.168.1.1\"\n"
        "\toption name \"say \\\"hi\\\"\"\n"
        "\tlist dns '1.1.1.1'\n"
        "\n"
        "config interface wan\n"
        "\toption proto 'dhcp'\n");
  EXPECT_EQ(uci({"show", "network"}).out,
            "network.lan=interface\nnetwork.lan.proto='static'\nnetwork.lan.ipaddr='192.168.1.1'\n"
            "network.lan.name='say \"hi\"'\nnetwork.lan.dns='1.1.1.1'\n"
            "network.wan=interface\nnetwork.wan.proto='dhcp'\n");
  write("broken", "config foo 'x\n");
  auto r = uci({"show", "broken"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("uci: Parse error", 0), 0u) << r.err;
}

}  // namespace
}  // namespace vexa::lab
