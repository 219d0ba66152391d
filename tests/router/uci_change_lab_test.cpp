// Changes of the router's own packages (dhcp, firewall) by the program,
// beside changes a user staged there and did not apply: the DNS takeover,
// its restore, the firewall include's registration and a health check's
// take-down commit the program's lines alone, read the packages as
// committed, and leave the user's lines staged, uncommitted, untouched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "router/internal/service/firewall.h"
#include "tests/router/network_fixture.h"

namespace vexa::router::service {
namespace {

// As uci writes them.
constexpr const char* kDhcp =
    "\nconfig dnsmasq\n\toption domainneeded '1'\n\tlist server '10.9.9.9'\n"
    "\nconfig dhcp 'lan'\n\toption interface 'lan'\n\n";
constexpr const char* kFirewall =
    "\nconfig defaults\n\toption input 'ACCEPT'\n\nconfig zone 'lan'\n\toption name 'lan'\n\toption input 'ACCEPT'\n";
// What the user staged: values that appear nowhere else.
const std::vector<std::string> kUsersValues = {"10.7.7.7", "leasetime", "/etc/users.sh", "REJECT"};

class UciChangeTest : public testing::NetworkServiceTest {
 protected:
  void SetUp() override {
    testing::NetworkServiceTest::SetUp();
    if (IsSkipped()) return;
    AddBridge("br-lan");
    SetLanDevice("br-lan");
    StorePlain({{"enabled", "1"}});
    SetUbus("network.interface.wan", "status", {{"dns-server", {"192.0.2.53"}}});
    WriteFile("/etc/config/dhcp", kDhcp);
    WriteFile("/etc/config/firewall", kFirewall);
  }
  // The user's edits, staged as the web interface stages them: a server
  // line and another option of dhcp, an include and a zone's option of the
  // firewall.
  void StageUsersChanges() {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"add_list", "dhcp.@dnsmasq[0].server=10.7.7.7"},
          {"set", "dhcp.lan.leasetime=12h"},
          {"add", "firewall", "include"},
          {"set", "firewall.@include[-1].path=/etc/users.sh"},
          {"set", "firewall.lan.input=REJECT"}})
      ASSERT_TRUE(Run("uci", args).ok()) << args[0];
    dhcp_changes = Output("uci", {"changes", "dhcp"});
    firewall_changes = Output("uci", {"changes", "firewall"});
    ASSERT_NE(dhcp_changes, "");
    ASSERT_NE(firewall_changes, "");
  }
  // The user's lines are still staged as they were, and no committed file holds them.
  void ExpectUsersChangesStagedAlone() {
    EXPECT_EQ(Output("uci", {"changes", "dhcp"}), dhcp_changes);
    EXPECT_EQ(Output("uci", {"changes", "firewall"}), firewall_changes);
    for (const char* file : {"/etc/config/dhcp", "/etc/config/firewall"})
      for (const auto& value : kUsersValues)
        EXPECT_EQ(ReadFile(file).find(value), std::string::npos) << value << " committed in " << file;
  }
  // The committed package's option, the user's staged lines aside (a copy
  // under another name: no staged change is of that package).
  std::string Committed(const std::string& package, const std::string& option) {
    std::filesystem::create_directories("/tmp/committed");
    WriteFile("/tmp/committed/copy", ReadFile("/etc/config/" + package));
    auto r = Run("uci", {"-q", "-c", "/tmp/committed", "get", "copy." + option});
    return r.ok() ? r.output : "";
  }
  std::string dhcp_changes, firewall_changes;
};

TEST_F(UciChangeTest, TheProgramsChangesAreCommittedAloneBesideTheUsersStagedOnes) {
  if (!UseFirewall(lab::FirewallKind::kFw4)) return;
  StageUsersChanges();
  const std::string include = std::string("'") + kFirewallIncludeScript + "'";
  const struct {
    const char* step;
    std::function<LifecycleResult()> run;
    std::function<void()> before;  // what makes the step change something
    std::function<void()> committed;
  } rows[] = {
      {"dns-on", [&] { return svc.DNSOn(ctx); }, [] {},
       [&] {
         EXPECT_EQ(Committed("dhcp", "@dnsmasq[0].server"), "192.0.2.53");
         EXPECT_NE(ReadFile("/etc/mihomo/state/dnsmasq.backup").find("server=10.9.9.9\n"), std::string::npos);
       }},
      {"dns-off", [&] { return svc.DNSOff(ctx); }, [] {},
       [&] { EXPECT_EQ(ReadFile("/etc/config/dhcp"), kDhcp) << "the restore brings the committed file back"; }},
      {"fw-on", [&] { return svc.FWOn(ctx); }, [] {},
       [&] {
         EXPECT_NE(ReadFile("/etc/config/firewall").find(include), std::string::npos);
         EXPECT_FALSE(NftRules("mihomo_prerouting").empty());
       }},
      {"fw-off", [&] { return svc.FWOff(ctx); }, [&] { WriteFile("/etc/config/firewall", kFirewall); },
       [&] {
         EXPECT_NE(ReadFile("/etc/config/firewall").find(include), std::string::npos);
         EXPECT_TRUE(NftRules("mihomo_prerouting").empty());
       }},
      // (A take-down that finds nothing of the program's in place runs no
      // further: the rules are put in place for it to take down.)
      {"a health check's take-down", [&] { return svc.Healthcheck(ctx); },
       [&] {
         ASSERT_TRUE(svc.DNSOn(ctx).ok);
         ASSERT_TRUE(svc.FWOn(ctx).ok);
         WriteFile("/etc/config/firewall", kFirewall);
       },
       [&] {
         EXPECT_EQ(ReadFile("/etc/config/dhcp"), kDhcp);
         EXPECT_NE(ReadFile("/etc/config/firewall").find(include), std::string::npos);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.step);
    row.before();
    auto r = row.run();
    EXPECT_TRUE(r.ok || std::string(row.step) == "a health check's take-down") << r.message;
    row.committed();
    ExpectUsersChangesStagedAlone();
  }
  // The user's apply publishes their lines over the program's.
  ASSERT_TRUE(Run("uci", {"commit", "dhcp"}).ok());
  EXPECT_EQ(Committed("dhcp", "@dnsmasq[0].server"), "10.9.9.9 10.7.7.7");
  EXPECT_EQ(Committed("dhcp", "lan.leasetime"), "12h");
}

// The takeover with a server line the user staged, then its restore: the
// backup is of the committed section, so the restore never commits the
// user's line.
TEST_F(UciChangeTest, ARestoreNeverCommitsAServerTheUserStagedDuringTheTakeover) {
  ASSERT_TRUE(svc.DNSOn(ctx).ok);
  ASSERT_TRUE(Run("uci", {"add_list", "dhcp.@dnsmasq[0].server=10.7.7.7"}).ok());
  ASSERT_TRUE(svc.DNSOff(ctx).ok);
  EXPECT_EQ(ReadFile("/etc/config/dhcp"), kDhcp);
  EXPECT_NE(Output("uci", {"changes", "dhcp"}).find(".server+='10.7.7.7'"), std::string::npos);

  ASSERT_TRUE(Run("uci", {"revert", "dhcp"}).ok());
  ASSERT_TRUE(Run("uci", {"add_list", "dhcp.@dnsmasq[0].server=10.7.7.7"}).ok());
  ASSERT_TRUE(svc.DNSOn(ctx).ok);
  EXPECT_EQ(ReadFile("/etc/mihomo/state/dnsmasq.backup").find("10.7.7.7"), std::string::npos)
      << "the backup holds a server the user never applied";
  ASSERT_TRUE(svc.DNSOff(ctx).ok);
  EXPECT_EQ(ReadFile("/etc/config/dhcp"), kDhcp);
}

// A user's commit of the section the program's change names, landing
// between the program's staging and its commit: uci names an anonymous
// section after its content, so the program's staged lines no longer find
// it and uci skips them. The change is staged again over what dhcp or the
// firewall holds now and lands beside the user's; where the user's commits
// keep landing, the operation fails and has changed nothing, and the
// restore keeps its backup until dhcp holds what it put back.
TEST_F(UciChangeTest, AUsersCommitBetweenTheProgramsStagingAndItsCommitNeverLosesTheChange) {
  if (!UseFirewall(lab::FirewallKind::kFw4)) return;
  const std::string backup = "/etc/mihomo/state/dnsmasq.backup";
  // An include of the program's script without fw4_compatible: fw-on puts it right.
  WriteFile("/etc/config/firewall", std::string(kFirewall) + "\nconfig include\n\toption path '" +
                                        kFirewallIncludeScript + "'\n\toption type 'script'\n");
  int edits = 0;
  bool editing = false, every_try = false;
  std::string package, section;
  // After each line the program stages, the user commits a change of the section.
  runner.afterRun([&](const std::string& line) {
    if (!editing) return;
    for (const std::string command : {"uci set ", "uci delete ", "uci add_list "})
      if (line.starts_with(command + package + ".")) {
        ASSERT_TRUE(Run("uci", {"set", package + "." + section + ".note=" + std::to_string(++edits)}).ok());
        ASSERT_TRUE(Run("uci", {"commit", package}).ok());
      }
  });
  // The program's commit: the user stops there, or at every try.
  runner.beforeRun([&](const std::string& line) {
    if (line == "uci commit " + package && !every_try) editing = false;
  });
  const struct {
    const char* step;
    std::string package, section;
    std::function<LifecycleResult()> run;
    const char* code;
    std::string option, before, after;  // the program's option, before and after the step
  } rows[] = {
      {"dns-on", "dhcp", "@dnsmasq[0]", [&] { return svc.DNSOn(ctx); }, "dns_commit_failed", "@dnsmasq[0].server",
       "10.9.9.9", "192.0.2.53"},
      {"dns-off", "dhcp", "@dnsmasq[0]", [&] { return svc.DNSOff(ctx); }, "dns_backup_failed", "@dnsmasq[0].server",
       "192.0.2.53", "10.9.9.9"},
      {"fw-on", "firewall", "@include[0]", [&] { return svc.FWOn(ctx); }, "fw_include_failed",
       "@include[0].fw4_compatible", "", "1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.step);
    package = row.package;
    section = row.section;
    const bool had_backup = std::filesystem::exists(backup);
    for (const bool every : {true, false}) {
      SCOPED_TRACE(every ? "the user commits at every try" : "the user commits once");
      every_try = every;
      editing = true;
      const int edits_before = edits;
      auto r = row.run();
      EXPECT_GT(edits, edits_before) << "the user's commit never came between";
      EXPECT_EQ(Committed(package, section + ".note"), std::to_string(edits)) << "the user's change is lost";
      EXPECT_EQ(Output("uci", {"changes", package}), "");
      if (every) {
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, row.code);
        EXPECT_EQ(Committed(package, row.option), row.before) << "a part of the change was committed";
        if (had_backup) EXPECT_TRUE(std::filesystem::exists(backup)) << "the backup went without the restore";
      } else {
        EXPECT_TRUE(r.ok) << r.message;
        EXPECT_EQ(Committed(package, row.option), row.after);
        if (had_backup) EXPECT_FALSE(std::filesystem::exists(backup));
      }
    }
  }
  runner.afterRun(nullptr);
  runner.beforeRun(nullptr);
}

// uci keeps an anonymous section's name when someone commits a change of a
// list's values alone, so lines staged before apply over that change: a
// restore that puts the section's order back deletes and adds again the
// options after its first difference, and must not add them with the values
// it read before the user's commit.
TEST_F(UciChangeTest, ARestoreNeverUndoesAListTheUserCommittedMeanwhile) {
  WriteFile("/etc/config/dhcp",
            "\nconfig dnsmasq\n\toption domainneeded '1'\n\tlist server '10.9.9.9'\n\tlist address '/a/10.0.0.1'\n");
  ASSERT_TRUE(svc.DNSOn(ctx).ok);
  bool editing = true;
  runner.afterRun([&](const std::string& line) {
    if (!editing || !line.starts_with("uci delete dhcp.")) return;
    editing = false;
    ASSERT_TRUE(Run("uci", {"add_list", "dhcp.@dnsmasq[0].address=/b/10.0.0.2"}).ok());
    ASSERT_TRUE(Run("uci", {"commit", "dhcp"}).ok());
  });
  auto r = svc.DNSOff(ctx);
  runner.afterRun(nullptr);
  EXPECT_FALSE(editing) << "the user's commit never came between";
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(Committed("dhcp", "@dnsmasq[0].address"), "/a/10.0.0.1 /b/10.0.0.2") << ReadFile("/etc/config/dhcp");
  EXPECT_EQ(Committed("dhcp", "@dnsmasq[0].server"), "10.9.9.9");
}

// A FIFO planted where dhcp belongs: the restore's reads neither hang on it
// nor write through it; the restore fails and keeps its backup.
TEST_F(UciChangeTest, ARestoreMeetingAFifoForDhcpFailsAndKeepsItsBackup) {
  ASSERT_TRUE(svc.DNSOn(ctx).ok);
  const std::string backup = "/etc/mihomo/state/dnsmasq.backup";
  ASSERT_TRUE(std::filesystem::exists(backup));
  std::filesystem::remove("/etc/config/dhcp");
  ASSERT_EQ(::mkfifo("/etc/config/dhcp", 0600), 0);
  auto r = svc.DNSOff(ctx);
  EXPECT_FALSE(r.ok) << r.message;
  EXPECT_EQ(std::filesystem::status("/etc/config/dhcp").type(), std::filesystem::file_type::fifo);
  EXPECT_TRUE(std::filesystem::exists(backup)) << "the backup went without a restore";
}

}  // namespace
}  // namespace vexa::router::service

VEXA_ROUTER_NS_TEST_MAIN()
