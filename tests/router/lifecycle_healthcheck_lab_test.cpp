// The per-minute health check against the fake kernel: which commands and
// network switches it runs for each state of the settings, the kernel and the
// DNS probe. It only ever takes DNS takeover and firewall down.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "router/internal/platform/event_log.h"
#include "router/internal/secureconfig/secure_config.h"
#include "router/internal/service/applied_record.h"
#include "tests/lab/router-ns/network_ns.h"
#include "tests/router/child_process.h"
#include "tests/router/healthy_router.h"
#include "tests/router/settings_read_failures.h"
#include "tests/router/kernel_fixture.h"
#include "tests/router/recording_service.h"

namespace vexa::router::service {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

const std::string kUbusRuntime = R"(ubus call service delete {"name":"mihomo","instance":"runtime"})";
const std::string kUbusInstance2 = R"(ubus call service delete {"name":"mihomo","instance":"instance2"})";
// Then the last resort, the kernel's processes signalled by their pids, which
// runs no program: whether the kernel ended says that it ran.
const std::vector<std::string> kStop = {kUbusRuntime, kUbusInstance2};

std::vector<std::string> Then(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class Healthcheck : public testing::KernelTest {
 protected:
  void SetUp() override {
    testing::KernelTest::SetUp();
    if (IsSkipped()) return;
    svc = std::make_unique<testing::RecordingService>(runner, client.get(), clock);
  }
  void Set(const Pairs& pairs) {
    ASSERT_TRUE(svc->settings().WriteUCI(ctx, pairs));
    ASSERT_TRUE(svc->settings().CommitUCI(ctx));
  }
  // The DNS probe's answer, whatever it asks.
  void DNSProbe(bool resolves) {
    WriteFile("/usr/bin/nslookup",
              resolves ? "#!/bin/sh\necho 'Server: 127.0.0.1'\necho 'Name: probe'\necho 'Address: 192.0.2.1'\n"
                       : "#!/bin/sh\necho \"** server can't find probe: NXDOMAIN\"\nexit 1\n",
              0755);
  }
  bool Running() { return KernelRunning(); }
  // Whether the kernel runs, once it has had up to 20 s to get there (a
  // stopped kernel takes a moment to exit, a started one to come up).
  bool RunningSettles(bool expected) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Running() != expected && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return Running();
  }
  // What the check did: the DNS probe (once however many servers it asked),
  // the network switches ("@DNSOff"), the kernel's stop and start, the policy
  // routing and the switch written.
  std::vector<std::string> Steps() {
    std::vector<std::string> out;
    for (const auto& l : runner.lines()) {
      if (l.starts_with("nslookup")) {
        if (out.empty() || out.back() != "nslookup") out.push_back("nslookup");
      } else if (l.starts_with("ip -4 rule add")) out.push_back("ip -4 rule add");
      else if (l.starts_with("@") || l.starts_with("ubus call service delete") || l.starts_with("killall") ||
               l.starts_with("/etc/init.d/mihomo") || l.starts_with("uci set mihomo.main.enabled"))
        out.push_back(l);
    }
    return out;
  }
};

TEST_F(Healthcheck, TakesDownWhatTheStateCallsForAndNeverBringsItUp) {
  struct Row {
    const char* name;
    Pairs settings;  // over a complete, switched-on account
    bool kernel_running;
    bool dns_resolves;
    std::vector<std::string> steps;
    std::string message;
    bool running_after;
  } rows[] = {
      {"switched off, kernel running", {"enabled", "0"}, true, true,
       Then(kStop, {"@DNSOff", "@FWOff"}), "", false},
      {"no user id, switched on, kernel running", {"userid", ""}, true, true,
       Then(Then({"uci set mihomo.main.enabled=0"}, kStop), {"@DNSOff", "@FWOff"}), "", false},
      {"no user id, switched off, kernel stopped", {"userid", "", "enabled", "0"}, false, false,
       {"@DNSOff", "@FWOff"}, "", false},
      // The probe only where its answer decides: with the kernel running and
      // nothing else taking the router down.
      {"everything in place", {}, true, true, {"nslookup", "ip -4 rule add"}, "", true},
      {"DNS probe failing", {}, true, false, {"nslookup", "@DNSOff", "@FWOff", "ip -4 rule add"}, "", true},
      {"account migration pending", {"account_migration_pending", "1"}, true, true,
       Then(kStop, {"@DNSOff", "@FWOff"}), "", false},
      {"no plan, kernel stopped", {"plan_id", ""}, false, true, {"@DNSOff", "@FWOff"}, "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Set({"enabled", "1", "email", "user@example.com", "userid", "42", "plan_id", "9", "account_migration_pending",
         "0", "api_secret", testing::kKernelSecret});
    if (!row.settings.empty()) Set(row.settings);
    StopKernel();
    if (row.kernel_running) StartKernel();
    DNSProbe(row.dns_resolves);
    runner.clear();

    auto r = svc->Healthcheck(ctx);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, row.message);
    EXPECT_THAT(Steps(), ElementsAreArray(row.steps));
    EXPECT_EQ(RunningSettles(row.running_after), row.running_after);
  }
  EXPECT_EQ(svc->settings().Read(ctx, "enabled", "").value(), "1") << "only missing credentials switch it off";
}

TEST_F(Healthcheck, StartsAStoppedKernelWhenEverythingIsInPlace) {
  Set({"enabled", "1", "email", "user@example.com", "userid", "42", "plan_id", "9"});
  DNSProbe(true);
  runner.clear();
  auto r = svc->Healthcheck(ctx);
  EXPECT_TRUE(r.ok);
  auto steps = Steps();
  ASSERT_GE(steps.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(steps.begin(), steps.begin() + 3),
              ElementsAreArray({"@DNSOff", "@FWOff", "/etc/init.d/mihomo start"}));
  EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::milliseconds>{std::chrono::seconds(1)});
  EXPECT_TRUE(RunningSettles(true)) << "the kernel was started";
}

TEST_F(Healthcheck, WithoutAControllerSecretItForcesAnUpdateEvenSwitchedOff) {
  // Neither UCI nor the profile names a secret.
  SealProfile("external-controller: 127.0.0.1:9090\n" + testing::KernelProfile().substr(
                                                            testing::KernelProfile().find("proxies:")));
  Set({"enabled", "0", "api_secret", "", "email", "user@example.com", "userid", "42", "plan_id", "9"});
  StartKernel();
  DNSProbe(true);
  runner.clear();
  auto r = svc->Healthcheck(ctx);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "sub_url_not_set");
  EXPECT_FALSE(RunningSettles(false));
  // Stopped, taken down, then the forced update's Ensure.
  EXPECT_THAT(Steps(), ElementsAreArray(Then(kStop, {"@DNSOff", "@FWOff", "@NetTuneOff", "@DNSOff", "@FWOff"})));
}

// The flash is written only when something changes: a minute's check of a
// healthy router reads the settings and changes nothing, for an hour.
TEST_F(HealthyRouter, SixtyChecksWriteNothingAndCommitNothing) {
  const auto mihomo = Stamp(lab::kRouterConfigPath);
  const auto dhcp = Stamp("/etc/config/dhcp");
  InterceptUci();
  for (int minute = 0; minute < 60; ++minute) {
    auto r = Lifecycle("healthcheck");
    ASSERT_TRUE(r.ok()) << "minute " << minute << ": " << r.output;
  }
  EXPECT_EQ(Stamp(lab::kRouterConfigPath), mihomo);
  EXPECT_EQ(Stamp("/etc/config/dhcp"), dhcp);
  const auto uci = Lines(lab::kUciLog);
  EXPECT_EQ(uci.size(), 60u) << "one read of the settings a minute";
  for (const auto& run : uci)  // the settings as committed, read in a workspace of the program's
    EXPECT_TRUE(run.starts_with("-c /var/run/mihomo-uci/w-") && run.find("/live show mihomo_") != std::string::npos)
        << run;
  EXPECT_TRUE(Run("pidof", {"mihomo"}).ok());
  EXPECT_FALSE(NftRules("mihomo_prerouting").empty());
}

// A takeover killed part-way has staged nothing where anyone's commit of
// dhcp would find it: `uci changes` shows the user's own change alone, and
// the user's apply publishes it alone. The next minute's check sweeps what
// the killed one left in its workspace.
TEST_F(HealthyRouter, AKilledTakeoverLeavesNothingStagedForOthers) {
  const std::string takeover = Output("uci", {"show", "dhcp"});
  ASSERT_TRUE(Run("uci", {"set", "dhcp.lan.leasetime=12h"}).ok());
  const std::string users_change = Output("uci", {"changes", "dhcp"});

  // The WAN's DNS server changed: the takeover has something to change.
  SetUbus("network.interface.wan", "status", {{"dns-server", {"192.0.2.54"}}});
  InterceptUci("* add_list dhcp_*.@dnsmasq*.server=*");
  ArmUciPause();
  {
    testing::Child on({"/usr/bin/vexa-core", "lifecycle", "dns-on"}, "/tmp/dns-on.out");
    ASSERT_GT(WaitUciPaused(), 0) << ReadFile("/tmp/dns-on.out");
    on.Kill();  // between its delete of the server list and the new one
  }
  EXPECT_EQ(Output("uci", {"changes", "dhcp"}), users_change) << "a half-made takeover is staged for anyone";

  auto r = Lifecycle("healthcheck");
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_EQ(Output("uci", {"changes", "dhcp"}), users_change);
  for (const auto& e : std::filesystem::directory_iterator("/tmp/.uci"))
    EXPECT_FALSE(e.path().filename().string().starts_with("dhcp_")) << e.path();
  ASSERT_TRUE(Run("uci", {"commit", "dhcp"}).ok());  // the web interface's apply
  ASSERT_TRUE(Run("uci", {"-q", "delete", "dhcp.lan.leasetime"}).ok());
  ASSERT_TRUE(Run("uci", {"commit", "dhcp"}).ok());
  EXPECT_EQ(Output("uci", {"show", "dhcp"}), takeover);
}

// An hour of a steady router on fw4 as cron drives it through the daemon: a
// health check every minute, a retry and a plan refresh retry every ten
// (neither due, so each runs its Ensure). Nothing differs, so nothing is
// changed: no commit, no dnsmasq restart, no sysctl written, no file on flash
// rewritten, no rule deleted or added (nft only lists; every handle stays).
TEST_F(HealthyRouter, AnHourThroughTheDaemonRestartsNothingAndWritesNothing) {
  const std::string now = std::to_string(std::time(nullptr)) + "\n";
  WriteFile("/etc/mihomo/state/last_update", now);
  WriteFile("/etc/mihomo/state/profile_last_update", now);
  testing::Child daemon({"/usr/bin/vexa-core", "daemon"}, "/tmp/daemon.out");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists("/var/run/vexad.sock")) {
    ASSERT_TRUE(daemon.running()) << ReadFile("/tmp/daemon.out");
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the daemon never listened";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto files = FlashFiles();
  const auto sysctls = Sysctls();
  const auto rules = NftRules("mihomo_prerouting");
  const std::string table = Output("nft", {"-a", "list", "table", "inet", "fw4"});
  std::filesystem::remove(lab::kDnsmasqCalls);
  std::filesystem::remove(lab::kSysctlLog);
  std::filesystem::remove(platform::kAuditLogPath);
  InterceptUci();
  InterceptNft();

  for (int minute = 0; minute < 60; ++minute) {
    std::vector<const char*> actions = {"healthcheck"};
    if (minute % 10 == 0) actions.insert(actions.end(), {"retry", "profile-retry"});
    for (const char* action : actions) {
      auto r = Lifecycle(action);
      ASSERT_TRUE(r.ok()) << "minute " << minute << ", " << action << ": " << r.output;
    }
  }

  std::map<std::string, int> served;
  for (const auto& line : Lines(platform::kAuditLogPath)) ++served[line.substr(line.rfind("operation=") + 10)];
  EXPECT_EQ(served, (std::map<std::string, int>{
                        {"lifecycle_healthcheck", 60}, {"lifecycle_retry", 6}, {"lifecycle_profile-retry", 6}}));
  EXPECT_EQ(Lines(lab::kDnsmasqCalls).size(), 0u) << "dnsmasq restarts";
  int commits = 0;
  for (const auto& run : Lines(lab::kUciLog)) commits += run.find("commit") != std::string::npos;
  EXPECT_EQ(commits, 0) << "uci commits";
  EXPECT_EQ(Lines(lab::kSysctlLog).size(), 0u) << "sysctl writes";
  EXPECT_EQ(FlashFiles(), files);
  EXPECT_EQ(Sysctls(), sysctls);
  EXPECT_EQ(NftRules("mihomo_prerouting"), rules);
  EXPECT_EQ(Output("nft", {"-a", "list", "table", "inet", "fw4"}), table);
  std::vector<std::string> nft_changes;
  int compared = 0;
  for (const auto& run : Lines(lab::kNftLog)) {
    if (run.find("list") == std::string::npos) nft_changes.push_back(run);
    compared += run == "-s -t -a list table inet fw4";
  }
  EXPECT_EQ(nft_changes, std::vector<std::string>{}) << "nft runs that change the firewall";
  EXPECT_EQ(compared, 12) << "the rules compared once by each retry's and plan refresh retry's Ensure";
  EXPECT_TRUE(KernelRunning());
}

// A settings read that fails (the caller gone, uci failing, a reply cut
// short) is no "switched off" and no "absent": each periodic action stops at
// once with its code and leaves the router as it was: the settings, the
// crontab, the tuning and its files, dhcp, the rules and the kernel.
TEST_F(HealthyRouter, AFailedSettingsReadStopsEveryActionAndChangesNothing) {
  StorePlain({{"auto_update", "0"}});
  WriteFile("/etc/crontabs/root", "0 1 * * * /bin/true\n", 0600);
  const auto files = FlashFiles();
  const auto sysctls = Sysctls();
  const auto rules = NftRules("mihomo_prerouting");

  platform::CancelSource gone;
  gone.Cancel();
  const std::pair<const char*, std::function<LifecycleResult(const platform::Context&)>> actions[] = {
      {"ensure", [&](const platform::Context& c) { return svc.Ensure(c); }},
      {"cron", [&](const platform::Context& c) { return svc.Cron(c, false); }},
      {"healthcheck", [&](const platform::Context& c) { return svc.Healthcheck(c); }},
      {"update", [&](const platform::Context& c) { return svc.Update(c, true); }},
  };
  for (const auto& failure : testing::SettingsReadFailures()) {
    std::filesystem::remove("/usr/sbin/uci");
    WriteFile("/usr/sbin/uci", failure.script, 0755);
    for (const auto& [action, run] : actions) {
      SCOPED_TRACE(std::string(failure.name) + ", " + action);
      const auto r = run(failure.cancelled ? gone.context() : ctx);
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.message, "settings_read_failed");
      EXPECT_EQ(FlashFiles(), files);
      EXPECT_EQ(Sysctls(), sysctls);
      EXPECT_EQ(NftRules("mihomo_prerouting"), rules);
      EXPECT_TRUE(KernelRunning());
    }
  }
}

// Settings that cannot be read (a hand edit uci cannot parse, a file it
// cannot read, uci failing) do not keep the LAN steered into a kernel that
// has stopped: taking down needs no setting. The health check still probes
// the kernel and DNS, takes DNS takeover and firewall down when the kernel is
// not running, and starts and writes nothing; fw-off, dns-off and
// net-tune-off take down what the program put in place, the routing rules of
// its own tables and marks included. On fw4 and on fw3.
class UnreadableSettings : public HealthyRouter, public ::testing::WithParamInterface<lab::FirewallKind> {
 protected:
  lab::FirewallKind Kind() const override { return GetParam(); }
};

TEST_P(UnreadableSettings, TakingDownNeedsNoSetting) {
  // Routing tables and marks of the user's choice: the defaults would miss them.
  ASSERT_TRUE(Lifecycle("fw-off").ok());
  StorePlain({{"tproxy_table", "90"}, {"tproxy_pref", "1100"}, {"tproxy_mark", "0x90"}});
  const std::string settings = ReadFile(lab::kRouterConfigPath);
  const std::string uci = testing::LabUci();
  const struct {
    const char* name;
    std::string file;  // /etc/config/mihomo
    int mode;
    std::string script;  // /usr/sbin/uci
  } failures[] = {
      {"a line uci cannot parse", settings + "this is not uci\n", 0644, testing::PassingUci()},
      // The lab's uci runs as root: it is told to read the file as a reader without the right would.
      {"a file uci cannot read", settings, 0,
       "#!/bin/sh\ncase \"$*\" in *mihomo_*) [ \"$(stat -c %a /etc/config/mihomo)\" = 0 ] && "
       "{ echo 'uci: I/O error' >&2; exit 1; } ;; esac\nexec " + uci + " \"$@\"\n"},
      {"uci exiting 1", settings, 0644, testing::SettingsReadFailures()[1].script},
  };
  auto set_uci = [&](const std::string& script) {
    std::filesystem::remove("/usr/sbin/uci");
    WriteFile("/usr/sbin/uci", script, 0755);
  };
  for (const auto& failure : failures) {
    for (const bool running : {false, true}) {
      SCOPED_TRACE(std::string(failure.name) + (running ? ", kernel running" : ", kernel stopped"));
      set_uci(testing::PassingUci());
      WriteFile(lab::kRouterConfigPath, settings, 0644);
      if (!KernelRunning()) StartKernel();
      auto ensure = Lifecycle("ensure");
      ASSERT_TRUE(ensure.ok()) << ensure.output;
      ASSERT_FALSE(ProxyRules().empty());
      ASSERT_FALSE(MarkRules().empty());
      ASSERT_EQ(DnsmasqServers(), "192.0.2.53");
      if (!running) StopKernel();

      WriteFile(lab::kRouterConfigPath, failure.file, failure.mode);
      set_uci(failure.script);
      auto check = Lifecycle("healthcheck");
      EXPECT_NE(check.output.find("settings_read_failed"), std::string::npos) << check.output;
      // Why, with uci's own words, for the user and support.
      const std::string audit = ReadFile(platform::kAuditLogPath);
      EXPECT_NE(audit.find("failure code=settings_read_failed reason=uci show: exit status 1: uci: "), std::string::npos)
          << audit;
      std::filesystem::remove(platform::kAuditLogPath);
      EXPECT_EQ(ProxyRules().empty(), !running);
      EXPECT_EQ(MarkRules().empty(), !running);
      EXPECT_EQ(DnsmasqServers(), running ? "192.0.2.53" : "10.9.9.9");
      EXPECT_EQ(KernelRunning(), running) << "started or stopped";
      EXPECT_NE(Sysctls(), lab::UntunedSysctls()) << "the check takes no tuning down";

      for (const char* action : {"fw-off", "dns-off", "net-tune-off"}) {
        auto r = Lifecycle(action);
        EXPECT_TRUE(r.ok()) << action << ": " << r.output;
      }
      EXPECT_THAT(ProxyRules(), IsEmpty());
      EXPECT_THAT(MarkRules(), IsEmpty());
      EXPECT_EQ(DnsmasqServers(), "10.9.9.9");
      EXPECT_EQ(Output("uci", {"-q", "get", "dhcp.@dnsmasq[0].noresolv"}), "1");
      EXPECT_EQ(Sysctls(), lab::UntunedSysctls());
      EXPECT_EQ(ReadFile(lab::kRouterConfigPath), failure.file) << "a setting was written";
    }
  }
}

// A uci that hangs on the settings is a read that failed once its bound has
// passed, and the operation waits on it no more: with the kernel stopped and
// DNS failing, the health check takes the firewall and DNS takeover down
// within a minute (uci's bound is seconds), as do fw-off and dns-off.
TEST_F(HealthyRouter, AHangingUciStillTakesTheProxyDownWithinAMinute) {
  StopKernel();
  WriteFile("/usr/bin/nslookup", "#!/bin/sh\necho \"** server can't find probe: NXDOMAIN\"\nexit 1\n", 0755);
  std::filesystem::remove("/usr/sbin/uci");
  WriteFile("/usr/sbin/uci",
            "#!/bin/sh\ncase \"$*\" in *mihomo_*) exec sleep 600 ;; esac\nexec " + testing::LabUci() + " \"$@\"\n",
            0755);
  const std::string settings = ReadFile(lab::kRouterConfigPath);
  for (const char* action : {"healthcheck", "fw-off", "dns-off"}) {
    SCOPED_TRACE(action);
    const auto started = std::chrono::steady_clock::now();
    auto r = Lifecycle(action);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::seconds(60));
    std::printf("%s with a hanging uci: %.1f s\n", action, std::chrono::duration<double>(took).count());
    EXPECT_EQ(r.output.find("settings_read_failed") != std::string::npos, std::string(action) == "healthcheck")
        << r.output;
    EXPECT_THAT(ProxyRules(), IsEmpty());
    EXPECT_EQ(Output("uci", {"-q", "get", "dhcp.@dnsmasq[0].server"}), "10.9.9.9");
  }
  EXPECT_EQ(ReadFile(lab::kRouterConfigPath), settings);
  EXPECT_NE(ReadFile(platform::kAuditLogPath).find("reason=uci show: uci show passed its bound"), std::string::npos);
}

// Settings that hold no mihomo.main section have no state to record: a
// take-down that worked answers ok, and writes no settings.
TEST_F(HealthyRouter, ATakeDownWithoutASectionToRecordItInAnswersOk) {
  WriteFile(lab::kRouterConfigPath, "\nconfig other 'elsewhere'\n");
  const auto settings = Stamp(lab::kRouterConfigPath);
  for (const char* action : {"fw-off", "dns-off"}) {
    auto r = Lifecycle(action);
    EXPECT_TRUE(r.ok()) << action << ": " << r.output;
  }
  EXPECT_THAT(ProxyRules(), IsEmpty());
  EXPECT_EQ(Output("uci", {"-q", "get", "dhcp.@dnsmasq[0].server"}), "10.9.9.9");
  EXPECT_EQ(Stamp(lab::kRouterConfigPath), settings);
}

// A record of what the program put in place that is cut short, or that names
// a folder that is none of the program's ("/", "/etc", "../..") or that is
// not there (or is a file), is not taken: with the settings unreadable,
// dns-off and net-tune-off put the real backups back from the default state
// folder, and files of the backups' names elsewhere stay. A whole record that
// says the backups are in a folder where there are none has nothing of the
// user's to put back: dnsmasq goes on the router's own upstream, the tuned
// values stay.
TEST_F(HealthyRouter, ARecordCutShortOrNamingAnotherFolderIsNotTaken) {
  const std::string settings = ReadFile(lab::kRouterConfigPath);
  const std::string record = ReadFile(kAppliedRecordPath);
  ASSERT_NE(record.find("state_dir=/etc/mihomo/state\n"), std::string::npos) << record;
  ASSERT_NE(record.find("dns=1\nnet_tune=1\nend\n"), std::string::npos) << record;
  auto naming = [&](const std::string& dir) {
    std::string text = record;
    text.replace(text.find("/etc/mihomo/state"), std::strlen("/etc/mihomo/state"), dir);
    return text;
  };
  const std::vector<std::string> planted = {"/etc/dnsmasq.backup", "/etc/net_tune.applied",
                                            "/etc/net_tune.sysctl.backup"};
  for (const auto& file : planted) WriteFile(file, "not the program's\n");
  const struct {
    const char* name;
    std::string record;
    bool restored;
  } records[] = {
      {"cut short", record.substr(0, record.find("/etc/mihomo/state") + std::strlen("/etc/mihomo/sta")), true},
      {"naming /", naming("/"), true},
      {"naming /etc", naming("/etc"), true},
      {"naming ../..", naming("../.."), true},
      {"naming a folder that is not there", naming("/tmp/elsewhere/state"), true},
      {"naming a file", naming("/tmp/file/state"), true},
      {"naming a folder without the backups", naming("/tmp/empty/state"), false},
  };
  std::filesystem::create_directories("/tmp/empty/state");
  WriteFile("/tmp/file/state", "not a folder\n");
  for (const auto& r : records) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove("/usr/sbin/uci");
    WriteFile("/usr/sbin/uci", testing::PassingUci(), 0755);
    WriteFile(lab::kRouterConfigPath, settings);
    auto ensure = Lifecycle("ensure");
    ASSERT_TRUE(ensure.ok()) << ensure.output;
    ASSERT_NE(Sysctls(), lab::UntunedSysctls());
    WriteFile(kAppliedRecordPath, r.record);
    std::filesystem::remove("/usr/sbin/uci");
    WriteFile("/usr/sbin/uci", testing::SettingsReadFailures()[1].script, 0755);

    auto dns = Lifecycle("dns-off");
    auto tune = Lifecycle("net-tune-off");
    EXPECT_TRUE(dns.ok()) << dns.output;
    EXPECT_TRUE(tune.ok()) << tune.output;
    EXPECT_FALSE(std::filesystem::exists("/tmp/elsewhere")) << "a folder the record names was made";
    EXPECT_EQ(Output("uci", {"-q", "get", "dhcp.@dnsmasq[0].server"}), r.restored ? "10.9.9.9" : "192.0.2.53");
    EXPECT_EQ(Sysctls() == lab::UntunedSysctls(), r.restored);
    EXPECT_EQ(std::filesystem::exists("/etc/mihomo/state/dnsmasq.backup"), !r.restored);
    for (const auto& file : planted) EXPECT_EQ(ReadFile(file), "not the program's\n") << file;
  }
}

// The record the previous version kept (no backups, no "end" line) on a
// router whose data folder is the user's own, the settings unreadable at the
// first take-down after the upgrade: dns-off and net-tune-off put the backups
// in that folder back, as that version would have.
TEST_F(HealthyRouter, ARecordOfThePreviousVersionStillNamesTheStateFolder) {
  for (const char* action : {"dns-off", "net-tune-off"}) ASSERT_TRUE(Lifecycle(action).ok()) << action;
  ASSERT_TRUE(Run("uci", {"set", "mihomo.main.data_dir=/srv/vexa"}).ok());
  ASSERT_TRUE(Run("uci", {"commit", "mihomo"}).ok());
  auto ensure = Lifecycle("ensure");
  ASSERT_TRUE(ensure.ok()) << ensure.output;
  ASSERT_TRUE(std::filesystem::exists("/srv/vexa/state/dnsmasq.backup"));
  ASSERT_EQ(Output("uci", {"-q", "get", "dhcp.@dnsmasq[0].server"}), "192.0.2.53");
  ASSERT_NE(Sysctls(), lab::UntunedSysctls());
  const std::string record = ReadFile(kAppliedRecordPath);
  ASSERT_NE(record.find("state_dir=/srv/vexa/state\n"), std::string::npos) << record;
  WriteFile(kAppliedRecordPath, record.substr(0, record.find("dns=1\n")));
  std::filesystem::remove("/usr/sbin/uci");
  WriteFile("/usr/sbin/uci", testing::SettingsReadFailures()[1].script, 0755);

  for (const char* action : {"dns-off", "net-tune-off"}) {
    auto r = Lifecycle(action);
    EXPECT_TRUE(r.ok()) << action << ": " << r.output;
  }
  EXPECT_EQ(Output("uci", {"-q", "get", "dhcp.@dnsmasq[0].server"}), "10.9.9.9");
  EXPECT_EQ(Sysctls(), lab::UntunedSysctls());
  EXPECT_FALSE(std::filesystem::exists("/srv/vexa/state/dnsmasq.backup"));
}

// The only exception: a caller that has gone (whom no answer reaches) gets nothing done.
TEST_P(UnreadableSettings, ACallerGoneGetsNothingDone) {
  StopKernel();
  platform::CancelSource gone;
  gone.Cancel();
  const auto rules = ProxyRules();
  EXPECT_EQ(svc.Healthcheck(gone.context()).message, "settings_read_failed");
  for (auto off : {&APIService::FWOff, &APIService::DNSOff, &APIService::NetTuneOff}) (void)(svc.*off)(gone.context());
  EXPECT_EQ(ProxyRules(), rules);
  EXPECT_EQ(DnsmasqServers(), "192.0.2.53");
  EXPECT_NE(Sysctls(), lab::UntunedSysctls());
}

INSTANTIATE_TEST_SUITE_P(Firewalls, UnreadableSettings,
                         ::testing::Values(lab::FirewallKind::kFw4, lab::FirewallKind::kFw3Legacy),
                         [](const auto& info) { return info.param == lab::FirewallKind::kFw4 ? "Fw4" : "Fw3"; });

// A switched-off router is at rest: the first health check takes down all
// the program put in place (its rules, routing rules, DNS takeover and
// tuning; the kernel stopped), and each check after finds none of it and
// runs no more than its reads: the settings, which firewall runs, and one
// listing of that firewall (the routing policy is read from the kernel,
// the takeover's and the tuning's state from their files). On fw4 and fw3.
class AtRest : public HealthyRouter, public ::testing::WithParamInterface<lab::FirewallKind> {
 protected:
  lab::FirewallKind Kind() const override { return GetParam(); }
  void SetUp() override {
    HealthyRouter::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    StorePlain({{"enabled", "0"}});
    auto first = Lifecycle("healthcheck");
    ASSERT_TRUE(first.ok()) << first.output;
  }
  // The commands of one check, run in a service of its own as cron's process would.
  std::vector<std::string> Check() {
    testing::RecordingRunner commands;
    APIService fresh(commands, nullptr, clock);
    auto r = fresh.Healthcheck(ctx);
    EXPECT_TRUE(r.ok) << r.message;
    return commands.lines();
  }
  std::vector<std::string> Reads() {
    if (Kind() == lab::FirewallKind::kFw4)
      return {"uci show mihomo", "fw4 -q print", "nft -s -t -a list table inet fw4"};
    return {"uci show mihomo", "fw4 -q print", "iptables -j TPROXY -h", "fw3 -q print", "iptables-save",
            "ip6tables-save"};
  }
  // Puts a stand-in of `program` in front of it, which runs `instead` (sh)
  // and then the program itself.
  void InFront(const std::string& program, const std::string& instead) {
    const std::string path = "/usr/sbin/" + program;
    std::string& real = real_[program];
    if (real.empty()) {
      // A link to a program that goes by the name it is run by (xtables'
      // multi-call binary) is run by the name it links to.
      if (std::filesystem::is_symlink(path)) {
        real = std::filesystem::read_symlink(path).string();
        if (!real.starts_with("/")) real = "/usr/sbin/" + real;
        std::filesystem::remove(path);
      } else {
        real = path + ".at-rest-real";
        std::filesystem::rename(path, real);
      }
    }
    WriteFile(path, "#!/bin/sh\n" + instead + "\nexec " + real + " \"$@\"\n", 0755);
  }
  std::map<std::string, std::string> real_;
  // The listing of the program's own (the firewalls' print runs nft and iptables-save too).
  std::string Listing() { return Kind() == lab::FirewallKind::kFw4 ? "nft" : "ip6tables-save"; }
};

TEST_P(AtRest, TheFirstCheckTakesAllDownAndTheNextOnlyRead) {
  EXPECT_FALSE(KernelRunning());
  EXPECT_THAT(ProxyRules(), IsEmpty());
  EXPECT_THAT(MarkRules(), IsEmpty());
  EXPECT_EQ(DnsmasqServers(), "10.9.9.9");
  EXPECT_EQ(Output("uci", {"-q", "get", "dhcp.@dnsmasq[0].noresolv"}), "1");
  EXPECT_EQ(Stored("dns_applied"), "0");
  EXPECT_EQ(Stored("fw_applied"), "0");
  const auto files = FlashFiles();
  for (int minute = 0; minute < 3; ++minute) EXPECT_EQ(Check(), Reads()) << "minute " << minute;
  EXPECT_EQ(FlashFiles(), files);
}

// What is in place is judged by what the firewall lists: a listing that
// fails, or does not end within its bound, counts as something in place, and
// the take-down runs whole (here the routing's cleanup shows it).
TEST_P(AtRest, AListingThatFailsOrHangsCountsAsSomethingInPlace) {
  auto took_down = [](const std::vector<std::string>& ran) {
    return std::any_of(ran.begin(), ran.end(), [](const std::string& l) { return l.starts_with("sh -c n=0; while"); });
  };
  ASSERT_FALSE(took_down(Check()));
  const std::string listing = Kind() == lab::FirewallKind::kFw4 ? "*' -a list '*" : "*";
  const struct {
    const char* name;
    std::string script;
  } failures[] = {
      {"fails", "case \" $* \" in " + listing + ") echo 'Error: cannot list' >&2; exit 1;; esac"},
      // Once: the take-down's own listings then work.
      {"hangs", "case \" $* \" in " + listing + ") [ -e /tmp/hung ] || { touch /tmp/hung; exec sleep 600; };; esac"},
  };
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.name);
    InFront(Listing(), failure.script);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(took_down(Check()));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  }
  InFront(Listing(), "");
  EXPECT_FALSE(took_down(Check())) << "at rest again";
}

// A switched-off router where one piece of the program's is left (a rule of
// one family, a chain alone, a jump of a device no longer in the LAN, a
// backup, a stale marker): the next check finds it and takes it down, and
// the one after only reads. What is the user's (a rule that names the
// program's chain in its comment, a chain of that name in a table of their
// own, a rule of the program's mark and preference into a table of theirs)
// is not the program's: it stays, and every check only reads.
TEST_P(AtRest, WhatIsLeftOfTheProgramsGoesAndWhatIsTheUsersStays) {
  const bool fw4 = Kind() == lab::FirewallKind::kFw4;
  auto sh = [&](const std::string& script) {
    auto r = Run("sh", {"-c", script});
    ASSERT_TRUE(r.ok()) << script << ": " << r.output;
  };
  // What the firewall, the routing policy, dnsmasq and the takeover's files hold.
  auto snapshot = [&] {
    std::string out;
    if (fw4) {
      out = Output("nft", {"-s", "list", "ruleset"});
    } else {
      for (const char* save : {"iptables-save", "ip6tables-save"})
        for (const auto& line : platform::Lines(Output(save, {})))
          if (!line.starts_with("#") && !line.starts_with(":")) out += line + "\n";
    }
    for (const char* family : {"-4", "-6"}) out += IpJson({family, "rule"}).dump() + "\n";
    out += ReadFile("/etc/config/dhcp");
    for (const auto& e : std::filesystem::directory_iterator("/etc/mihomo/state")) out += e.path().string() + "\n";
    out += std::filesystem::exists("/var/lock/mihomo-dns.restart") ? "restart pending\n" : "";
    return out;
  };
  struct Row {
    const char* name;
    bool ours;
    std::string script;
  };
  const Row common[] = {
      {"an IPv4 rule of the tproxy table", true, "ip -4 rule add pref 1024 fwmark 0x80/0xff table 80"},
      {"an IPv6 rule of the tun table", true, "ip -6 rule add pref 100 fwmark 0x1/0x1 table 100"},
      {"the takeover's backup", true,
       "mkdir -p /etc/mihomo/state && printf 'noresolv=1\\nresolvfile=\\nserver=10.9.9.9\\n' "
       "> /etc/mihomo/state/dnsmasq.backup"},
      {"a stale restart marker", true, "touch /var/lock/mihomo-dns.restart"},
      {"the user's rule of the program's mark into a table of theirs", false,
       "ip -4 rule add pref 1024 fwmark 0x80/0xff table 81"},
  };
  const Row fw4_rows[] = {
      {"the chain alone", true, "nft add chain inet fw4 mihomo_prerouting"},
      {"the DNS chain, hooked", true,
       "nft add chain inet fw4 mihomo_dns_prerouting '{ type nat hook prerouting priority dstnat; policy accept; }' "
       "&& nft add rule inet fw4 mihomo_dns_prerouting udp dport 53 redirect to :1053"},
      {"a commented accept rule", true, "nft add rule inet fw4 input iifname tun0 counter accept comment mihomo"},
      {"a chain of that name in the user's table", false,
       "nft add table inet user && nft add chain inet user mihomo_prerouting"},
      {"the user's chain whose name begins as the program's", false,
       "nft add chain inet fw4 mihomo_prerouting_mine '{ type filter hook prerouting priority mangle; }' && "
       "nft add rule inet fw4 mihomo_prerouting_mine counter"},
  };
  const Row fw3_rows[] = {
      {"a -g jump of a device no longer in the LAN", true,
       "iptables -t mangle -N MIHOMO_PREROUTING && iptables -t mangle -A PREROUTING -i eth9 -g MIHOMO_PREROUTING"},
      {"the DNS chain entered by a commented, negated jump", true,
       "iptables -t nat -N MIHOMO_DNS_PREROUTING && iptables -t nat -A PREROUTING ! -i eth8 -m comment "
       "--comment 'it'\\''s \"ours\"' -j MIHOMO_DNS_PREROUTING"},
      {"the TUN accept chain of ip6tables", true,
       "ip6tables -N MIHOMO_INPUT && ip6tables -A MIHOMO_INPUT -i tun0 -j ACCEPT && ip6tables -A INPUT -j "
       "MIHOMO_INPUT"},
      {"the user's rule whose comment names the program's chain", false,
       "iptables -A INPUT -m comment --comment MIHOMO_PREROUTING -j ACCEPT"},
      {"the user's chain whose name begins as the program's, and its jump", false,
       "iptables -t mangle -N MIHOMO_PREROUTING_MINE && iptables -t mangle -A PREROUTING -j MIHOMO_PREROUTING_MINE"},
  };
  std::vector<Row> rows(std::begin(common), std::end(common));
  if (fw4)
    rows.insert(rows.end(), std::begin(fw4_rows), std::end(fw4_rows));
  else
    rows.insert(rows.end(), std::begin(fw3_rows), std::end(fw3_rows));
  for (const auto& [name, ours, script] : rows) {
    SCOPED_TRACE(name);
    const std::string before = snapshot();
    sh(script);
    const std::string planted = snapshot();
    ASSERT_NE(planted, before);
    if (ours) {
      EXPECT_NE(Check(), Reads()) << "the check takes it down";
      EXPECT_EQ(snapshot(), before);
    } else {
      EXPECT_EQ(Check(), Reads());
      EXPECT_EQ(snapshot(), planted);
    }
    EXPECT_EQ(Check(), Reads()) << "at rest again";
  }
}

// The settings name another routing table than the one the program's rules
// went into (the table changed, then the proxy switched off): the record of
// what was put in place knows the old table, and the take-down takes the
// program's rules there down too, so the router comes to rest. The rest of
// that table may be the user's by now: their rule there stays.
TEST_P(AtRest, RulesOfARecordedTableGoWhenTheSettingsNameAnother) {
  StorePlain({{"tproxy_table", "90"}});
  ASSERT_TRUE(Run("ip", {"-4", "rule", "add", "pref", "500", "fwmark", "0x80/0xff", "table", "80"}).ok());
  ASSERT_TRUE(Run("ip", {"-6", "rule", "add", "pref", "1024", "fwmark", "0x80/0xff", "table", "80"}).ok());
  ASSERT_TRUE(Run("ip", {"-6", "route", "replace", "local", "default", "dev", "lo", "table", "80"}).ok());
  EXPECT_NE(Check(), Reads());
  const auto left = IpJson({"-4", "rule", "list", "table", "80"});
  ASSERT_EQ(left.size(), 1u) << "the user's rule";
  EXPECT_EQ(left[0].value("priority", 0), 500);
  EXPECT_TRUE(IpJson({"-6", "rule", "list", "table", "80"}).empty());
  EXPECT_TRUE(IpJson({"-6", "route", "show", "table", "80"}).empty()) << "the program's route";
  EXPECT_EQ(Check(), Reads()) << "at rest";
}

INSTANTIATE_TEST_SUITE_P(Firewalls, AtRest, ::testing::Values(lab::FirewallKind::kFw4, lab::FirewallKind::kFw3Legacy),
                         [](const auto& info) { return info.param == lab::FirewallKind::kFw4 ? "Fw4" : "Fw3"; });

}  // namespace
}  // namespace vexa::router::service

VEXA_ROUTER_NS_TEST_MAIN()
