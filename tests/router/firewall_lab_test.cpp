// FWOn and FWOff against real nft, iptables (legacy and nft variants) and ip
// in a router namespace, with stand-in firewalls whose reload really drops
// the rules and runs the registered include (`vexa-core firewall include`).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "router/internal/platform/event_log.h"
#include "router/internal/platform/exec_runner.h"
#include "router/internal/service/step_lock.h"
#include "tests/router/child_process.h"
#include "tests/router/network_fixture.h"

namespace vexa::router::service {
namespace {

using lab::FirewallKind;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const char* const kLan = "iifname=br-lan";

class FirewallTest : public testing::NetworkServiceTest {
 protected:
  void SetUp() override {
    testing::NetworkServiceTest::SetUp();
    if (IsSkipped()) return;
    AddBridge("br-lan");
    SetLanDevice("br-lan");
    StorePlain({{"enabled", "1"}});
  }

  // What the firewall and the routing hold: compared before and after.
  std::string NetworkState() {
    return Output("nft", {"list", "ruleset"}) + "\n" + IpJson({"-4", "rule"}).dump() +
           IpJson({"-6", "rule"}).dump() + IpJson({"-4", "route", "show", "table", "all"}).dump() +
           IpJson({"-6", "route", "show", "table", "all"}).dump();
  }
  std::string IptablesState() {
    std::string out;
    for (const char* save : {"iptables-save", "ip6tables-save"})
      for (const auto& line : Split(Output(save, {})))
        if (!line.starts_with("#"))
          out += std::regex_replace(line, std::regex(R"(\[\d+:\d+\])"), "[]") + "\n";
    return out;  // (without the comments' dates and the built-in chains' packet counters)
  }
  static std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // Rules of the routing policy that point at `table`, both families.
  std::vector<nlohmann::json> RulesOfTable(const std::string& table) {
    std::vector<nlohmann::json> found;
    for (const char* f : {"-4", "-6"})
      for (const auto& r : IpJson({f, "rule"}))
        if (r.value("table", "") == table) found.push_back(r);
    return found;
  }
  size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // The rules of input and forward that carry `comment`: handle, chain.
  std::map<long, std::string> Commented(const std::string& comment) {
    std::map<long, std::string> handles;
    for (const char* chain : {"input", "forward"}) {
      const auto listed = NftJson({"-a", "list", "chain", "inet", "fw4", chain});
      for (const auto& item : listed["nftables"])
        if (item.contains("rule") && item["rule"].value("comment", "") == comment)
          handles[item["rule"]["handle"].get<long>()] = chain;
    }
    return handles;
  }
  // The audit log's lines of LAN device names refused.
  size_t Refusals() {
    size_t n = 0;
    for (const auto& line : Lines(platform::kAuditLogPath)) n += line.find(" code=lan_device_refused ") != std::string::npos;
    return n;
  }
  // Puts an nft in front of the real one that refuses (exit 1, nothing done)
  // every run whose arguments and standard input, joined, `refuses` (an sh
  // condition over "$all" and "$1") holds for; "" lets every run through.
  void RefusingNft(const std::string& refuses) {
    const std::string real = "/usr/sbin/nft.refusing-real";
    if (!std::filesystem::exists(real)) std::filesystem::rename("/usr/sbin/nft", real);
    WriteFile("/usr/sbin/nft",
              "#!/bin/sh\nif [ \"$1\" = -f ]; then input=$(cat); else input=; fi\nall=\"$* $input\"\n" +
                  (refuses.empty() ? std::string() : "if " + refuses + "; then echo 'Error: refused' >&2; exit 1; fi\n") +
                  "if [ \"$1\" = -f ]; then printf '%s\\n' \"$input\" | exec " + real + " \"$@\"; fi\nexec " + real +
                  " \"$@\"\n",
              0755);
  }
  // The rules of the program's chains and its commented rules, all told.
  size_t RuleCount() {
    size_t n = 0;
    for (const char* chain : {"mihomo_prerouting", "mihomo_dns_prerouting"}) n += NftRules(chain).size();
    return n + Commented("mihomo").size();
  }
  // Lines of the audit log.
  size_t AuditLines() { return Lines(platform::kAuditLogPath).size(); }
  // The include of the program's script with its switch `flag` set to each
  // value: one the firewall takes (true) is left as it is, any other is put
  // right by FWOn; either way a reload then runs the include.
  void ExpectIncludeSwitchesReadAsTheFirewallDoes(const std::string& flag,
                                                   const std::vector<std::pair<std::string, bool>>& values) {
    const std::string script = kFirewallIncludeScript;
    for (const auto& [value, taken] : values) {
      SCOPED_TRACE(flag + "='" + value + "'");
      const std::string config = "\nconfig defaults\n\nconfig include\n\toption path '" + script +
                                 "'\n\toption " + flag + " '" + value + "'\n";
      WriteFile("/etc/config/firewall", config);
      ASSERT_TRUE(svc.FWOn(ctx).ok);
      if (taken) EXPECT_EQ(ReadFile("/etc/config/firewall"), config);
      else EXPECT_NE(ReadFile("/etc/config/firewall").find("\toption " + flag + " '1'\n"), std::string::npos);
      EXPECT_EQ(Count(Output("uci", {"show", "firewall"}), "=include\n"), 1u);
      const size_t runs = Count(ReadFile("/tmp/lab-firewall.log"), "include " + script);
      ReloadFirewall();
      EXPECT_EQ(Count(ReadFile("/tmp/lab-firewall.log"), "include " + script), runs + 1) << "the reload ran it";
    }
  }
  // The first handle `inet fw4` has not given yet.
  long NextHandle() {
    long next = 0;
    const auto table = NftJson({"-a", "list", "table", "inet", "fw4"});
    for (const auto& item : table["nftables"])
      for (const char* kind : {"table", "chain", "rule"})
        if (item.contains(kind)) next = std::max(next, item[kind].value("handle", 0L) + 1);
    return next;
  }

};

TEST_F(FirewallTest, Fw4TproxyOnBuildsTheChainsInOrderTwiceChangesNothingOffLeavesNothing) {
  if (!UseFirewall(FirewallKind::kFw4)) return;
  EXPECT_EQ(svc.firewall().GetLanDevices(ctx), std::vector<std::string>{"br-lan"});  // ubus twice, one name

  auto on = svc.FWOn(ctx);
  ASSERT_TRUE(on.ok) << on.message;
  EXPECT_EQ(Stored("fw_applied"), "1");
  auto rules = NftRules("mihomo_prerouting");
  ASSERT_EQ(rules.size(), 6u) << ::testing::PrintToString(rules);
  EXPECT_EQ(rules[0], std::string(kLan) + " l4proto={tcp,udp} th.dport=53 mark:=(mark|0x8000)");
  EXPECT_EQ(rules[1], std::string(kLan) + " l4proto={tcp,udp} th.dport=53 return");
  EXPECT_THAT(rules[2], StartsWith(std::string(kLan) + " ip.daddr={0.0.0.0/8,10.0.0.0/8,"));
  EXPECT_THAT(rules[2], HasSubstr("192.168.0.0/16"));
  EXPECT_THAT(rules[3], StartsWith(std::string(kLan) + " ip6.daddr={"));
  EXPECT_THAT(rules[3], HasSubstr("fe80::/10"));
  EXPECT_THAT(rules[4], StartsWith(std::string(kLan) + " ip.daddr=0.0.0.0/0 l4proto={tcp,udp} mark:="));
  EXPECT_THAT(rules[4], HasSubstr("0x80) tproxy ip 127.0.0.1:7892 counter accept"));
  EXPECT_THAT(rules[5], StartsWith(std::string(kLan) + " l4proto={tcp,udp} mark:="));
  EXPECT_THAT(rules[5], HasSubstr("0x80) tproxy :7892 counter accept"));
  EXPECT_EQ(NftRules("mihomo_dns_prerouting"),
            std::vector<std::string>{std::string(kLan) + " l4proto={tcp,udp} th.dport=53 redirect :1053"});
  auto chain = NftJson({"list", "chain", "inet", "fw4", "mihomo_prerouting"})["nftables"][1]["chain"];
  EXPECT_EQ(chain["hook"], "prerouting");
  EXPECT_EQ(chain["prio"], -150);  // mangle

  auto marked = RulesOfTable("80");
  ASSERT_EQ(marked.size(), 2u);  // IPv4 and IPv6
  for (const auto& r : marked) {
    EXPECT_EQ(r["priority"], 1024);
    EXPECT_EQ(r["fwmark"], "0x80");
    EXPECT_EQ(r["fwmask"], "0xff");
  }
  for (const char* f : {"-4", "-6"}) {
    auto routes = IpJson({f, "route", "show", "table", "80"});
    ASSERT_EQ(routes.size(), 1u) << f;
    EXPECT_EQ(routes[0]["type"], "local");
    EXPECT_EQ(routes[0]["dst"], "default");
    EXPECT_EQ(routes[0]["dev"], "lo");
  }

  const std::string once = NetworkState();
  ASSERT_TRUE(svc.FWOn(ctx).ok);
  EXPECT_EQ(NetworkState(), once);

  auto off = svc.FWOff(ctx);
  ASSERT_TRUE(off.ok) << off.message;
  EXPECT_EQ(Stored("fw_applied"), "0");
  const std::string ruleset = Output("nft", {"list", "ruleset"});
  EXPECT_THAT(ruleset, ::testing::Not(HasSubstr("mihomo")));
  EXPECT_TRUE(RulesOfTable("80").empty());
  EXPECT_TRUE(RulesOfTable("100").empty());
  for (const char* f : {"-4", "-6"})
    for (const char* t : {"80", "100"})
      EXPECT_TRUE(IpJson({f, "route", "show", "table", t}).empty()) << f << t;
}

// At rest the rules are only listed: no rule is deleted or added again (their
// handles stay). What differs from what an apply leaves is put right in one
// transaction; a chain of ours that nft will not fill as it stands (made
// with another hook) is made again, rule by rule, and then left alone.
TEST_F(FirewallTest, Fw4AtRestOnlyListsAndPutsRightWhatDiffers) {
  if (!UseFirewall(FirewallKind::kFw4)) return;
  AddTun("tun0");
  StorePlain({{"proxy_backend", "tun"}});
  ASSERT_TRUE(svc.FWOn(ctx).ok);
  const std::string table = Output("nft", {"-a", "list", "table", "inet", "fw4"});
  const auto rules = NftRules("mihomo_prerouting");
  ASSERT_EQ(rules.size(), 4u);
  ASSERT_EQ(NftRules("forward").size(), 2u);
  auto changes = [&] {
    std::vector<std::string> out;
    for (const auto& line : runner.lines("nft "))
      if (line != "nft -s -t -a list table inet fw4") out.push_back(line);
    runner.clear();
    return out;
  };

  runner.clear();
  ASSERT_TRUE(svc.FWOn(ctx).ok);
  ASSERT_TRUE(svc.FWOn(ctx).ok);
  svc.FirewallInclude(ctx);
  EXPECT_EQ(changes(), std::vector<std::string>{});
  EXPECT_EQ(runner.lines("nft").size(), 0u);
  EXPECT_EQ(Output("nft", {"-a", "list", "table", "inet", "fw4"}), table);

  // Someone removed a rule of ours, and one of the tun device's.
  auto handle = [&](const std::string& chain, size_t i) {
    return std::to_string(
        NftJson({"-a", "list", "chain", "inet", "fw4", chain})["nftables"][2 + i]["rule"]["handle"]
            .get<int>());
  };
  ASSERT_TRUE(Run("nft", {"delete", "rule", "inet", "fw4", "mihomo_prerouting", "handle",
                          handle("mihomo_prerouting", 2)})
                  .ok());
  ASSERT_TRUE(Run("nft", {"delete", "rule", "inet", "fw4", "forward", "handle", handle("forward", 0)}).ok());
  ASSERT_TRUE(svc.FWOn(ctx).ok);
  EXPECT_EQ(changes(), std::vector<std::string>{"nft -f -"});
  EXPECT_EQ(NftRules("mihomo_prerouting"), rules);
  EXPECT_EQ(NftRules("forward").size(), 2u);
  EXPECT_EQ(NftRules("input").size(), 1u);

  // Someone made our chain with another hook: nft refuses the transaction.
  ASSERT_TRUE(Run("nft", {"delete", "chain", "inet", "fw4", "mihomo_prerouting"}).ok());
  ASSERT_TRUE(
      Run("nft", {"add chain inet fw4 mihomo_prerouting { type filter hook prerouting priority filter; }"})
          .ok());
  runner.clear();
  ASSERT_TRUE(svc.FWOn(ctx).ok);
  EXPECT_EQ(NftRules("mihomo_prerouting"), rules);
  EXPECT_EQ(NftJson({"list", "chain", "inet", "fw4", "mihomo_prerouting"})["nftables"][1]["chain"]["prio"],
            -150);
  EXPECT_EQ(NftRules("forward").size(), 2u);
  EXPECT_EQ(NftRules("input").size(), 1u);
  // Rules put in one by one are recorded as what the apply leaves: the next
  // apply finds them in place.
  changes();
  ASSERT_TRUE(svc.FWOn(ctx).ok);
  EXPECT_EQ(changes(), std::vector<std::string>{});
}

// nft refusing part of what the program asks of it: the nat chain (a
// kernel without nft's nat), every delete, or every script read with -f (an
// nft that cannot read its standard input), each after the rules changed.
// Two applies: the second changes nothing and says nothing, and the rule
// count never grows. A switch-off then leaves nothing that steers the LAN's
// traffic or DNS, or says so (fw_rules_left) and tries again at the next.
TEST_F(FirewallTest, Fw4RefusalsAreSteadyAndTrue) {
  if (!UseFirewall(FirewallKind::kFw4)) return;
  AddTun("tun0");
  AddTun("tun1");
  const struct {
    const char* name;
    std::string refuses;
    std::vector<std::pair<std::string, std::string>> before, change;
    bool off_whole;
  } rows[] = {
      {"the nat chain", "case \"$all\" in *'type nat'*) true;; *) false;; esac",
       {{"proxy_backend", "tproxy"}, {"tproxy_port", "7892"}}, {{"tproxy_port", "7893"}}, true},
      {"deletes", "case \"$all\" in *delete*|*flush*) true;; *) false;; esac",
       {{"proxy_backend", "tproxy"}, {"tproxy_port", "7892"}}, {{"tproxy_port", "7893"}}, false},
      {"every -f", "[ \"$1\" = -f ]", {{"proxy_backend", "tun"}, {"tun_device", "tun0"}},
       {{"tun_device", "tun1"}}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RefusingNft("");
    ASSERT_TRUE(svc.FWOff(ctx).ok);
    StorePlain(row.before);
    ASSERT_TRUE(svc.FWOn(ctx).ok);
    const size_t whole = RuleCount();
    ASSERT_GT(whole, 0u);

    RefusingNft(row.refuses);
    StorePlain(row.change);
    ASSERT_TRUE(svc.FWOn(ctx).ok);
    const size_t once = RuleCount();
    EXPECT_LE(once, whole);
    EXPECT_GT(NftRules("mihomo_prerouting").size(), 0u) << "the LAN is steered";
    const std::string table = Output("nft", {"-a", "list", "table", "inet", "fw4"});
    const size_t said = AuditLines();
    runner.clear();
    ASSERT_TRUE(svc.FWOn(ctx).ok);
    EXPECT_EQ(runner.lines("nft "), std::vector<std::string>{"nft -s -t -a list table inet fw4"}) << "changes nothing";
    EXPECT_EQ(Output("nft", {"-a", "list", "table", "inet", "fw4"}), table);
    EXPECT_EQ(AuditLines(), said) << ReadFile(platform::kAuditLogPath);

    auto off = svc.FWOff(ctx);
    if (row.off_whole) {
      EXPECT_TRUE(off.ok) << off.message;
      EXPECT_EQ(RuleCount(), 0u);
    } else {
      EXPECT_EQ(off.message, "fw_rules_left");
      EXPECT_EQ(RuleCount(), once);
      EXPECT_NE(ReadFile(platform::kAuditLogPath).find("code=fw_rules_left"), std::string::npos);
      runner.clear();
      EXPECT_EQ(svc.FWOff(ctx).message, "fw_rules_left") << "tried again";
      EXPECT_FALSE(runner.lines("nft -f").empty());
    }
    EXPECT_TRUE(RulesOfTable("80").empty() && RulesOfTable("100").empty()) << "marked packets routed";
  }
  RefusingNft("");
  ASSERT_TRUE(svc.FWOff(ctx).ok);
  EXPECT_EQ(RuleCount(), 0u);
}

// A kernel without nft's nat, the TUN backend and no LAN device: the
// commented accept rules are all the program put in, and a switch-off takes
// them down (the chain that lets a transaction tell them is one such a
// kernel takes); the next take-down finds nothing and only lists.
TEST_F(FirewallTest, Fw4WithoutNatTheTunAcceptRulesGoAtTheSwitchOff) {
  if (!UseFirewall(FirewallKind::kFw4)) return;
  AddTun("tun0");
  SetLanDevice("");
  StorePlain({{"proxy_backend", "tun"}, {"tun_device", "tun0"}});
  RefusingNft("case \"$all\" in *'type nat'*) true;; *) false;; esac");
  ASSERT_TRUE(svc.FWOn(ctx).ok);
  ASSERT_EQ(Commented("mihomo").size(), 3u);
  auto off = svc.FWOff(ctx);
  EXPECT_TRUE(off.ok) << off.message;
  EXPECT_EQ(RuleCount(), 0u);
  EXPECT_TRUE(NftJson({"list", "chain", "inet", "fw4", "mihomo_prerouting"}).is_null()) << "no chain left";
  runner.clear();
  EXPECT_TRUE(svc.FWOff(ctx).ok);
  EXPECT_EQ(runner.lines("nft "), std::vector<std::string>{"nft -s -t -a list table inet fw4"});
}

// fw4 stopped (a router used as an access point): its table is gone, and
// the program's rules with it. A switch-off takes the rest down and answers
// ok, and the take-downs after it find nothing: two listings, no audit line.
TEST_F(FirewallTest, Fw4StoppedLeavesNothingOfTheProgramsToTakeDown) {
  if (!UseFirewall(FirewallKind::kFw4)) return;
  ASSERT_TRUE(svc.FWOn(ctx).ok);
  StorePlain({{"enabled", "0"}});
  ASSERT_TRUE(Run("nft", {"delete", "table", "inet", "fw4"}).ok());
  auto off = svc.FWOff(ctx);
  EXPECT_TRUE(off.ok) << off.message;
  EXPECT_TRUE(RulesOfTable("80").empty());
  const size_t said = AuditLines();
  runner.clear();
  EXPECT_TRUE(svc.FWOff(ctx).ok);
  EXPECT_EQ(runner.lines("nft "), (std::vector<std::string>{"nft -s -t -a list table inet fw4", "nft list tables"}));
  EXPECT_EQ(AuditLines(), said);
  // Once the firewall runs again, so does the program's listing alone.
  ReloadFirewall();
  runner.clear();
  EXPECT_TRUE(svc.FWOff(ctx).ok);
  EXPECT_EQ(runner.lines("nft "), std::vector<std::string>{"nft -s -t -a list table inet fw4"});
}

// A kernel without nft's tproxy: the rest goes in one by one, and the
// applies after it leave that so. Once nft takes tproxy (the module
// installed), an ensure still leaves it so; the next update tries the rules
// whole again and puts them in.
TEST_F(FirewallTest, Fw4TproxyRefusedThenTakenGoesInAtTheNextUpdate) {
  if (!UseFirewall(FirewallKind::kFw4)) return;
  UseFileSysctl(lab::UntunedSysctls());
  WriteFile("/etc/config/dhcp", "\nconfig dnsmasq\n");
  RefusingNft("case \"$all\" in *tproxy*) true;; *) false;; esac");
  ASSERT_TRUE(svc.FWOn(ctx).ok);
  EXPECT_EQ(NftRules("mihomo_prerouting").size(), 4u) << "all but the two tproxy rules";
  EXPECT_NE(ReadFile(platform::kAuditLogPath).find("code=tproxy_unsupported"), std::string::npos);
  runner.clear();
  ASSERT_TRUE(svc.FWOn(ctx).ok);
  EXPECT_EQ(runner.lines("nft "), std::vector<std::string>{"nft -s -t -a list table inet fw4"});

  RefusingNft("");
  ASSERT_TRUE(svc.Ensure(ctx).ok);
  EXPECT_EQ(NftRules("mihomo_prerouting").size(), 4u) << "an ensure does not try again";
  EXPECT_EQ(svc.Update(ctx, true).message, "sub_url_not_set");
  EXPECT_EQ(NftRules("mihomo_prerouting").size(), 6u);
  runner.clear();
  ASSERT_TRUE(svc.FWOn(ctx).ok);
  EXPECT_EQ(runner.lines("nft "), std::vector<std::string>{"nft -s -t -a list table inet fw4"});
}

// A change of the tproxy port or of the backend replaces the chains' rules
// and the tun device's in one transaction: a probe listing the firewall the
// whole time never finds a chain of ours missing or empty.
TEST_F(FirewallTest, Fw4AChangeOfModeOrPortNeverLeavesTheLanUnsteered) {
  if (!UseFirewall(FirewallKind::kFw4)) return;
  AddTun("tun0");
  ASSERT_TRUE(svc.FWOn(ctx).ok);
  struct Change {
    const char* option;
    const char* value;
    size_t rules;     // of mihomo_prerouting afterwards
    size_t accepts;   // tun device accept rules in input and forward
    const char* has;  // in the last rule of mihomo_prerouting
  };
  const Change changes[] = {
      {"tproxy_port", "7893", 6, 0, "tproxy :7893"},
      {"proxy_backend", "tun", 4, 3, "mark:=(mark|0x1)"},
      {"proxy_backend", "tproxy", 6, 0, "tproxy :7893"},
      {"tproxy_port", "7892", 6, 0, "tproxy :7892"},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(std::string(change.option) + "=" + change.value);
    StorePlain({{change.option, change.value}});
    std::atomic<bool> done = false;
    std::atomic<int> samples = 0;
    std::vector<std::string> unsteered;
    std::thread probe([&] {
      platform::ExecRunner own;
      while (!done) {
        auto listed =
            own.Output(platform::Context::Background(), "nft", {"-j", "list", "table", "inet", "fw4"});
        std::map<std::string, int> rules = {{"mihomo_prerouting", -1}, {"mihomo_dns_prerouting", -1}};
        const auto table = nlohmann::json::parse(listed.output, nullptr, false);
        for (const auto& item : table.value("nftables", nlohmann::json::array())) {
          if (item.contains("chain") && rules.count(item["chain"]["name"])) rules[item["chain"]["name"]] = 0;
          if (item.contains("rule") && rules.count(item["rule"]["chain"])) ++rules[item["rule"]["chain"]];
        }
        for (const auto& [chain, n] : rules)
          if (n <= 0) unsteered.push_back(chain + (n < 0 ? " missing" : " empty"));
        ++samples;
      }
    });
    // Bounded: a probe that cannot list is a failure, not a wait.
    auto sampled = [&](int n) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (samples < n && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      return samples >= n;
    };
    const bool probing = sampled(1);
    runner.clear();
    auto on = svc.FWOn(ctx);
    const bool probed_after = sampled(samples + 2);
    done = true;
    probe.join();
    ASSERT_TRUE(probing && probed_after) << "the probe listed nothing within 60 s";
    ASSERT_TRUE(on.ok) << on.message;
    EXPECT_EQ(unsteered, std::vector<std::string>{});
    std::vector<std::string> nft = runner.lines("nft");
    EXPECT_EQ(nft, (std::vector<std::string>{"nft -s -t -a list table inet fw4", "nft -f -",
                                             "nft -s -t -a list table inet fw4"}));
    const auto rules = NftRules("mihomo_prerouting");
    ASSERT_EQ(rules.size(), change.rules) << ::testing::PrintToString(rules);
    EXPECT_THAT(rules.back(), HasSubstr(change.has));
    EXPECT_EQ(NftRules("input").size() + NftRules("forward").size(), change.accepts);
  }
}

// A firewall reload between the listing and the transaction makes the table
// anew, and the handles the listing gave the commented rules of ours name
// rules of the user's in input and forward (here put there so that each
// does). The transaction that would delete by those handles needs a chain
// of ours of the table it listed, so nft refuses it whole; the next one,
// from a listing of its own, deletes none of the user's rules. With the
// LAN's chains, and without (the tun device's rules alone: a chain of ours
// is made first, for the transaction to need).
TEST_F(FirewallTest, Fw4AReloadThatMovesHandlesCostsNoRuleOfTheUsers) {
  if (!UseFirewall(FirewallKind::kFw4)) return;
  AddTun("tun0");
  WriteFile(kFirewallIncludeScript, "#!/bin/sh\nexit 0\n", 0755);  // the reload alone
  for (bool lan : {true, false}) {
    SCOPED_TRACE(lan ? "with the LAN's chains" : "the tun device's rules alone");
    if (!lan) {
      SetUbus("network.interface.lan", "status", {{"up", true}});
      WriteFile("/etc/config/network", "\nconfig interface 'lan'\n");
    }
    StorePlain({{"proxy_backend", "tun"}});
    ASSERT_TRUE(svc.FWOn(ctx).ok);
    const auto ours = Commented("mihomo");
    ASSERT_EQ(ours.size(), 3u);
    EXPECT_EQ(NftRules("mihomo_prerouting").empty(), !lan);

    StorePlain({{"proxy_backend", "tproxy"}});  // the next apply deletes them
    bool reloaded = false;
    runner.beforeRun([&](const std::string& line) {
      if (line != "nft -f -" || reloaded) return;
      reloaded = true;
      ReloadFirewall();
      // The user's rules from the new table's first free handle up to the
      // last listed one, each in the chain of the rule of ours listed there.
      for (long h = NextHandle(); h <= ours.rbegin()->first; ++h) {
        const std::string chain = ours.count(h) ? ours.at(h) : "input";
        ASSERT_TRUE(Run("nft", {"add", "rule", "inet", "fw4", chain, "iifname", "user" + std::to_string(h), "accept",
                                "comment", "user"})
                        .ok());
      }
    });
    ASSERT_TRUE(svc.FWOn(ctx).ok);
    runner.beforeRun(nullptr);
    ASSERT_TRUE(reloaded);
    const auto users = Commented("user");
    for (const auto& [handle, chain] : ours)
      ASSERT_EQ(users.count(handle) ? users.at(handle) : "", chain) << "no rule of the user's at handle " << handle;
    EXPECT_EQ(users.size(), static_cast<size_t>(ours.rbegin()->first - users.begin()->first + 1))
        << "a rule of the user's was deleted";
    EXPECT_TRUE(Commented("mihomo").empty());
    EXPECT_EQ(NftRules("mihomo_prerouting").size(), lan ? 6u : 0u);
    EXPECT_TRUE(NftJson({"list", "chain", "inet", "fw4", "mihomo_dns_prerouting"}).is_null() != lan);
  }
}

// A firewall reload before any one nft command of an apply or a take-down,
// as fw4's reload makes it (one transaction flushes the table: the chains of
// ours stay, empty, and handles go on) and as its restart does (the table
// made anew: handles begin again, and here each that was ours names a rule
// of the user's): no rule of the user's is deleted, the next apply or
// take-down leaves the rules whole or gone, and the one after changes nothing.
TEST_F(FirewallTest, Fw4AReloadBeforeAnyCommandCostsNoRuleOfTheUsers) {
  if (!UseFirewall(FirewallKind::kFw4)) return;
  AddTun("tun0");
  WriteFile(kFirewallIncludeScript, "#!/bin/sh\nexit 0\n", 0755);  // the reload alone: the lock is ours
  WriteFile("/tmp/fw4-flush.nft",
            "table inet fw4\nflush table inet fw4\ntable inet fw4 {\n"
            "\tchain input { type filter hook input priority filter; policy accept; }\n"
            "\tchain forward { type filter hook forward priority filter; policy accept; }\n}\n");
  auto config = [&](const char* backend) {
    StorePlain({{"proxy_backend", backend ? backend : "tun"}});
    LifecycleConfig cfg = svc.LoadLifecycleConfig(ctx).value();
    cfg.enabled = backend != nullptr;
    return cfg;
  };
  const struct {
    const char* from;
    const char* to;  // the backend of the step; none: a take-down
  } steps[] = {{"tun", "tproxy"}, {"tproxy", "tun"}, {"tun", nullptr}};
  for (bool restart : {false, true}) {
    for (const auto& step : steps) {
      const LifecycleConfig from = config(step.from), to = config(step.to);
      for (int at = 0;; ++at) {
        SCOPED_TRACE(std::string(restart ? "restart" : "reload") + " before nft command " + std::to_string(at) +
                     " of " + step.from + " to " + (step.to ? step.to : "off"));
        if (restart) ReloadFirewall();  // handles from the table's first
        (void)svc.firewall().ApplyFirewallRules(ctx, from);
        const auto ours = Commented("mihomo");
        int seen = 0;
        size_t users = 0;
        runner.beforeRun([&](const std::string& line) {
          if (!line.starts_with("nft ") || seen++ != at) return;
          if (!restart) {
            ASSERT_TRUE(Run("nft", {"-f", "/tmp/fw4-flush.nft"}).ok());
            return;
          }
          ReloadFirewall();
          for (long h = NextHandle(); !ours.empty() && h <= ours.rbegin()->first; ++h, ++users)
            ASSERT_TRUE(Run("nft", {"add", "rule", "inet", "fw4", ours.count(h) ? ours.at(h) : "input", "iifname",
                                    "user" + std::to_string(h), "accept", "comment", "user"})
                            .ok());
        });
        (void)svc.firewall().ApplyFirewallRules(ctx, to);
        runner.beforeRun(nullptr);
        if (seen <= at) break;  // every command has had its reload
        EXPECT_EQ(Commented("user").size(), users) << "a rule of the user's was deleted";

        (void)svc.firewall().ApplyFirewallRules(ctx, to);
        const bool tun = step.to && std::string(step.to) == "tun";
        EXPECT_EQ(NftRules("mihomo_prerouting").size(), !step.to ? 0u : tun ? 4u : 6u);
        EXPECT_EQ(NftRules("mihomo_dns_prerouting").size(), step.to ? 1u : 0u);
        if (!step.to) {
          EXPECT_TRUE(NftJson({"list", "chain", "inet", "fw4", "mihomo_prerouting"}).is_null());
          EXPECT_TRUE(NftJson({"list", "chain", "inet", "fw4", "mihomo_dns_prerouting"}).is_null());
        }
        EXPECT_EQ(Commented("mihomo").size(), tun ? 3u : 0u);
        EXPECT_EQ(Commented("user").size(), users) << "a rule of the user's was deleted";
        runner.clear();
        (void)svc.firewall().ApplyFirewallRules(ctx, to);
        EXPECT_EQ(runner.lines("nft "), std::vector<std::string>{"nft -s -t -a list table inet fw4"});
      }
    }
  }
}

// The LAN's devices: ubus's l3_device and device (from its whole status
// reply), then the configuration's device and ifname (an option of words or
// a list), in order of first appearance, each once.
TEST_F(FirewallTest, LanDevicesFromUbusThenTheConfiguration) {
  SetUbus("network.interface.lan", "status",
          {{"up", true},
           {"ipv4-address", {{{"address", "192.168.1.1"}, {"mask", 24}}}},
           {"l3_device", "br-lan"},
           {"data", {{"device", "nested-not-this"}}},
           {"device", "br-lan"}});
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"", {"br-lan"}},
      {"\tlist ifname 'eth1'\n\tlist ifname 'eth2'\n\toption device 'eth0'\n",
       {"br-lan", "eth0", "eth1", "eth2"}},
      {"\toption ifname 'eth1 eth2 br-lan'\n", {"br-lan", "eth1", "eth2"}},
      {"\toption ifname 'a/b eth1:0 .. eth1'\n", {"br-lan", "eth1"}},
  };
  for (const auto& [options, want] : cases) {
    WriteFile("/etc/config/network", std::string("\nconfig interface 'lan'\n") + options);
    EXPECT_EQ(svc.firewall().GetLanDevices(ctx), want) << options;
  }
  SetUbus("network.interface.lan", "status", "not json");
  WriteFile("/etc/config/network", "\nconfig interface 'lan'\n\toption device 'br0'\n");
  EXPECT_EQ(svc.firewall().GetLanDevices(ctx), std::vector<std::string>{"br0"});
}

// A LAN device name nft would read as a wildcard ("*" it refuses outright,
// failing every rule; "br*" matches every bridge) goes into no rule, and the
// audit log says so once, not at every apply.
TEST_F(FirewallTest, Fw4ALanNameNftReadsAsAWildcardIsRefusedAndSaidOnce) {
  if (!UseFirewall(FirewallKind::kFw4)) return;
  // Said at the first apply that meets it, though the rules stay as they were.
  ASSERT_TRUE(svc.FWOn(ctx).ok);
  ASSERT_EQ(Refusals(), 0u);
  SetUbus("network.interface.lan", "status", {{"up", true}, {"l3_device", "br*"}, {"device", "*"}});
  WriteFile("/etc/config/network", "\nconfig interface 'lan'\n\toption device 'br-lan'\n");
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(svc.FWOn(ctx).ok);
    const auto rules = NftRules("mihomo_prerouting");
    ASSERT_EQ(rules.size(), 6u);
    for (const auto& rule : rules) EXPECT_THAT(rule, StartsWith(std::string(kLan) + " "));
    EXPECT_EQ(Refusals(), 2u) << ReadFile(platform::kAuditLogPath);
  }
}

TEST_F(FirewallTest, Fw4TunMarksAndAcceptsTheTunDeviceEvenNamedLikeAKeyword) {
  if (!UseFirewall(FirewallKind::kFw4)) return;
  AddTun("accept");
  StorePlain({{"proxy_backend", "tun"}, {"tun_device", "accept"}});

  ASSERT_TRUE(svc.FWOn(ctx).ok);
  auto rules = NftRules("mihomo_prerouting");
  ASSERT_EQ(rules.size(), 4u) << ::testing::PrintToString(rules);  // no DNS return, no tproxy
  EXPECT_EQ(rules[0], std::string(kLan) + " l4proto={tcp,udp} th.dport=53 mark:=(mark|0x8000)");
  EXPECT_EQ(rules[3],
            std::string(kLan) + " l4proto={tcp,udp} mark:=(mark|0x1)");  // nft folds the mask 0x1 in
  EXPECT_EQ(NftRules("input"), std::vector<std::string>{"iifname=accept counter accept comment=mihomo"});
  EXPECT_EQ(NftRules("forward"), (std::vector<std::string>{"iifname=accept counter accept comment=mihomo",
                                                           "oifname=accept counter accept comment=mihomo"}));
  auto marked = RulesOfTable("100");
  ASSERT_EQ(marked.size(), 2u);
  EXPECT_EQ(marked[0]["priority"], 100);
  EXPECT_EQ(marked[0]["fwmark"], "0x1");

  ASSERT_TRUE(svc.FWOff(ctx).ok);
  EXPECT_TRUE(NftRules("input").empty());
  EXPECT_TRUE(NftRules("forward").empty());
  EXPECT_TRUE(RulesOfTable("100").empty());
}

TEST_F(FirewallTest, AReloadDropsTheRulesAndTheIncludeDecidesWhatComesBack) {
  if (!UseFirewall(FirewallKind::kFw4)) return;
  ASSERT_TRUE(svc.FWOn(ctx).ok);
  const auto installed = NftRules("mihomo_prerouting");
  ASSERT_FALSE(installed.empty());

  ReloadFirewall();  // drops inet fw4, runs `vexa-core firewall include`
  EXPECT_EQ(FirewallLog().back(), "include /etc/mihomo/scripts/firewall_include.sh status=0");
  EXPECT_EQ(NftRules("mihomo_prerouting"), installed) << ReadFile("/tmp/lab-firewall-include.out");

  StorePlain({{"enabled", "0"}});
  ReloadFirewall();
  EXPECT_EQ(FirewallLog().back(), "include /etc/mihomo/scripts/firewall_include.sh status=0");
  EXPECT_TRUE(NftJson({"list", "chain", "inet", "fw4", "mihomo_prerouting"}).is_null());

  ASSERT_TRUE(svc.FWOn(ctx).ok);
  ASSERT_TRUE(svc.FWOff(ctx).ok);
  EXPECT_EQ(Count(Output("uci", {"show", "firewall"}), "=include\n"), 1u);
}

// The include counts as registered only where the firewall runs it: one of
// the program's script that fw4 would not run (no fw4_compatible, or it
// off, or of another type) leaves the LAN unsteered at every reload until
// the next FWOn puts it right; after that a reload steers the LAN again,
// and a further FWOn changes nothing. One the user switched off stays as it
// is, said once, with no second include beside it.
TEST_F(FirewallTest, AnIncludeTheFirewallWouldNotRunIsPutRightOneSwitchedOffIsLeft) {
  if (!UseFirewall(FirewallKind::kFw4)) return;
  const std::string path = std::string("\toption path '") + kFirewallIncludeScript + "'\n";
  const struct {
    const char* name;
    std::string include;
  } rows[] = {
      {"without fw4_compatible", "\nconfig include\n\toption type 'script'\n" + path + "\toption reload '1'\n"},
      {"with fw4_compatible off", "\nconfig include\n" + path + "\toption fw4_compatible 'no'\n"},
      {"of another type", "\nconfig include 'ours'\n\toption type 'nftables'\n" + path +
                              "\toption fw4_compatible '1'\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WriteFile("/etc/config/firewall", "\nconfig defaults\n" + row.include);
    svc.FirewallInclude(ctx);
    ASSERT_FALSE(NftRules("mihomo_prerouting").empty());
    ReloadFirewall();
    EXPECT_TRUE(NftJson({"list", "chain", "inet", "fw4", "mihomo_prerouting"}).is_null()) << "the include ran";

    ASSERT_TRUE(svc.FWOn(ctx).ok);
    EXPECT_EQ(Count(Output("uci", {"show", "firewall"}), "=include\n"), 1u);
    EXPECT_EQ(Output("uci", {"get", "firewall.@include[0].fw4_compatible"}), "1");
    EXPECT_EQ(Output("uci", {"get", "firewall.@include[0].path"}), kFirewallIncludeScript);
    const auto installed = NftRules("mihomo_prerouting");
    ReloadFirewall();
    EXPECT_EQ(FirewallLog().back(), "include /etc/mihomo/scripts/firewall_include.sh status=0");
    EXPECT_EQ(NftRules("mihomo_prerouting"), installed) << ReadFile("/tmp/lab-firewall-include.out");
    const std::string repaired = ReadFile("/etc/config/firewall");
    runner.clear();
    ASSERT_TRUE(svc.FWOn(ctx).ok);
    EXPECT_TRUE(runner.lines("uci commit firewall").empty());
    EXPECT_EQ(ReadFile("/etc/config/firewall"), repaired);
  }

  const std::string off = "\nconfig defaults\n\nconfig include\n\toption type 'script'\n" + path +
                          "\toption fw4_compatible '1'\n\toption enabled '0'\n";
  WriteFile("/etc/config/firewall", off);
  auto said = [&] { return Count(ReadFile(platform::kAuditLogPath), "fw_include_disabled"); };
  const size_t before = said();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(svc.FWOn(ctx).ok);
    EXPECT_EQ(ReadFile("/etc/config/firewall"), off);
    EXPECT_EQ(said(), before + 1);
  }
  // Switched on again by the user: said again should they switch it off once more.
  WriteFile("/etc/config/firewall", "\nconfig defaults\n\nconfig include\n\toption type 'script'\n" + path +
                                        "\toption fw4_compatible '1'\n");
  ASSERT_TRUE(svc.FWOn(ctx).ok);
  WriteFile("/etc/config/firewall", off);
  ASSERT_TRUE(svc.FWOn(ctx).ok);
  EXPECT_EQ(said(), before + 2);
}

// The firewalls compare the include's switches as they are written: fw4
// runs one whose fw4_compatible is 1, on, true or yes, fw3 one whose reload
// is 1, true or yes, and neither trims a blank. A value the firewall does not
// take is put right; one it takes is left as it is.
TEST_F(FirewallTest, AnIncludesSwitchCountsAsFw4ReadsIt) {
  if (!UseFirewall(FirewallKind::kFw4)) return;
  ExpectIncludeSwitchesReadAsTheFirewallDoes("fw4_compatible", {{"1 ", false}, {"on", true}, {"true", true}});
}

TEST_F(FirewallTest, AnIncludesSwitchCountsAsFw3ReadsIt) {
  if (!UseFirewall(FirewallKind::kFw3Legacy)) return;
  ExpectIncludeSwitchesReadAsTheFirewallDoes("reload", {{" 1", false}, {"on", false}, {"yes", true}});
}

// fw3 runs an include at a reload only when it says reload.
TEST_F(FirewallTest, Fw3AnIncludeWithoutReloadIsPutRight) {
  if (!UseFirewall(FirewallKind::kFw3Legacy)) return;
  WriteFile("/etc/config/firewall", std::string("\nconfig defaults\n\nconfig include\n\toption path '") +
                                        kFirewallIncludeScript + "'\n\toption fw4_compatible '1'\n");
  ASSERT_TRUE(svc.FWOn(ctx).ok);
  EXPECT_EQ(Count(Output("uci", {"show", "firewall"}), "=include\n"), 1u);
  EXPECT_EQ(Output("uci", {"get", "firewall.@include[0].reload"}), "1");
}

// A firewall reload's include that waits for the lock while a switch-off
// holds it acts on the settings it finds once it holds the lock: the rules
// the switch-off removed stay removed.
TEST_F(FirewallTest, AnIncludeThatWaitedForASwitchOffAddsNoRule) {
  if (!UseFirewall(FirewallKind::kFw4)) return;
  ASSERT_TRUE(svc.FWOn(ctx).ok);
  ASSERT_FALSE(NftRules("mihomo_prerouting").empty());
  std::unique_ptr<testing::Child> include;
  {
    auto switch_off = StepLock::Take(ctx, clock, kFirewallLockPath);
    ASSERT_TRUE(switch_off);
    include = std::make_unique<testing::Child>(std::vector<std::string>{"/usr/bin/vexa-core", "firewall", "include"},
                                                "/tmp/include.out");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (include->running() && !include->HasOpen(kFirewallLockPath)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the include never came to the lock";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(include->running()) << "the include did not wait: " << ReadFile("/tmp/include.out");
    StorePlain({{"enabled", "0"}});
    (void)svc.firewall().ApplyFirewallRules(ctx, svc.LoadLifecycleConfig(ctx).value());
    ASSERT_TRUE(NftJson({"list", "chain", "inet", "fw4", "mihomo_prerouting"}).is_null());
  }
  EXPECT_EQ(include->Wait(), 0) << ReadFile("/tmp/include.out");
  EXPECT_TRUE(NftJson({"list", "chain", "inet", "fw4", "mihomo_prerouting"}).is_null());
  EXPECT_TRUE(NftJson({"list", "chain", "inet", "fw4", "mihomo_dns_prerouting"}).is_null());
}

// A registration that fails at any step drops its change whole: the user's
// include keeps its path, nothing is committed, and nothing is left staged
// for anyone's commit to publish (no `uci revert`, of the package or of a
// section: the user's own staged change of the firewall stays).
TEST_F(FirewallTest, AFailedRegistrationLeavesTheUsersIncludeAndCommitsNothing) {
  if (!UseFirewall(FirewallKind::kFw4)) return;
  const std::string config =
      "\nconfig defaults\n\toption input 'ACCEPT'\n\nconfig include 'user'\n\toption path "
      "'/etc/firewall.user'\n";
  const std::string uci = std::string(VEXA_BINARY_DIR) + "/lab/shims/uci/sbin/uci";
  const std::function<void()> failures[] = {
      [&] { FailUciWhen("*add firewall_* include"); },
      [&] { FailUciWhen("*set firewall_*.path=*"); },
      // An add that names the section otherwise than uci does ("cfg" and hex
      // digits): here the user's own include.
      [&] {
        std::filesystem::remove("/usr/sbin/uci");
        WriteFile("/usr/sbin/uci",
                  "#!/bin/sh\ncase \"$*\" in *' add firewall_'*' include') echo '@include[-1]'; exit 0 ;; esac\nexec " +
                      uci + " \"$@\"\n",
                  0755);
      },
  };
  for (size_t i = 0; i < std::size(failures); ++i) {
    SCOPED_TRACE(i);
    WriteFile("/etc/config/firewall", config);
    ASSERT_TRUE(Run("uci", {"set", "firewall.user.reload=1"}).ok());
    const std::string users = Output("uci", {"changes", "firewall"});
    failures[i]();
    auto on = svc.FWOn(ctx);
    EXPECT_FALSE(on.ok);
    EXPECT_EQ(on.message, "fw_include_failed");
    EXPECT_EQ(ReadFile("/etc/config/firewall"), config);
    EXPECT_EQ(Count(Output("uci", {"show", "firewall"}), "=include\n"), 1u);  // staged changes included
    EXPECT_EQ(Output("uci", {"get", "firewall.user.path"}), "/etc/firewall.user");
    EXPECT_EQ(Output("uci", {"changes", "firewall"}), users);
    ASSERT_TRUE(Run("uci", {"revert", "firewall"}).ok());
    EXPECT_EQ(Stored("fw_applied"), "");
  }
}

TEST_F(FirewallTest, TeardownRunsEveryStepAfterAFailedRegistration) {
  if (!UseFirewall(FirewallKind::kFw4)) return;
  ASSERT_TRUE(svc.FWOn(ctx).ok);
  WriteFile("/etc/config/firewall", "\nconfig defaults\n");  // someone removed the include
  FailUciWhen("*add firewall_* include");

  auto off = svc.FWOff(ctx);
  EXPECT_FALSE(off.ok);
  EXPECT_EQ(off.message, "fw_include_failed");
  EXPECT_TRUE(NftJson({"list", "chain", "inet", "fw4", "mihomo_prerouting"}).is_null());
  EXPECT_TRUE(RulesOfTable("80").empty());
  EXPECT_EQ(Stored("fw_applied"), "0");
}

TEST_F(FirewallTest, WithoutAFirewallNothingIsDoneOrRecorded) {
  EXPECT_TRUE(svc.FWOn(ctx).ok);
  EXPECT_TRUE(svc.FWOff(ctx).ok);
  EXPECT_EQ(Stored("fw_applied"), "");
  EXPECT_TRUE(runner.lines("nft").empty());
  EXPECT_TRUE(runner.lines("ip -4").empty());
  EXPECT_TRUE(runner.lines("ip -6").empty());
  EXPECT_TRUE(runner.lines("uci -q add").empty());
}

// The service with DNSOff made to fail.
class FailingDNSOff : public APIService {
 public:
  using APIService::APIService;
  LifecycleResult DNSOff(const platform::Context&) override { return {false, "injected"}; }
};

TEST_F(FirewallTest, EnsuresTeardownRunsEveryStepAfterAFailedOne) {
  if (!UseFirewall(FirewallKind::kFw4)) return;
  ASSERT_TRUE(svc.FWOn(ctx).ok);
  StorePlain({{"enabled", "0"}});
  FailingDNSOff failing(runner, nullptr, clock);
  auto r = failing.Ensure(ctx);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "dns_restore_failed");
  EXPECT_TRUE(NftJson({"list", "chain", "inet", "fw4", "mihomo_prerouting"}).is_null())
      << "the firewall stayed on";
  EXPECT_EQ(Stored("fw_applied"), "0");
}

class Fw3Test : public FirewallTest, public ::testing::WithParamInterface<FirewallKind> {};

TEST_P(Fw3Test, OneJumpPerDeviceTheSameTwiceNothingAfterOff) {
  if (!UseFirewall(GetParam())) return;
  AddBridge("lan2");
  WriteFile("/etc/config/network",
            "\nconfig interface 'lan'\n\toption device 'br-lan'\n\toption ifname 'lan2'\n");
  EXPECT_EQ(svc.firewall().GetLanDevices(ctx), (std::vector<std::string>{"br-lan", "lan2"}));

  ASSERT_TRUE(svc.FWOn(ctx).ok);
  const std::string v4 = Output("iptables-save", {});
  for (const char* dev : {"br-lan", "lan2"}) {
    EXPECT_EQ(Count(v4, std::string("-A PREROUTING -i ") + dev + " -j MIHOMO_PREROUTING\n"), 1u) << dev;
    EXPECT_EQ(Count(v4, std::string("-A PREROUTING -i ") + dev + " -j MIHOMO_DNS_PREROUTING\n"), 1u) << dev;
  }
  EXPECT_THAT(v4,
              HasSubstr("-A MIHOMO_DNS_PREROUTING -p udp -m udp --dport 53 -j REDIRECT --to-ports 1053\n"
                        "-A MIHOMO_DNS_PREROUTING -p tcp -m tcp --dport 53 -j REDIRECT --to-ports 1053\n"));
  EXPECT_THAT(v4,
              HasSubstr("-A MIHOMO_PREROUTING -p udp -m udp --dport 53 -j MARK --set-xmark 0x8000/0xf000\n"
                        "-A MIHOMO_PREROUTING -p tcp -m tcp --dport 53 -j MARK --set-xmark 0x8000/0xf000\n"
                        "-A MIHOMO_PREROUTING -p udp -m udp --dport 53 -j RETURN\n"
                        "-A MIHOMO_PREROUTING -p tcp -m tcp --dport 53 -j RETURN\n"
                        "-A MIHOMO_PREROUTING -d 0.0.0.0/8 -j RETURN\n"));
  EXPECT_THAT(v4, HasSubstr("-A MIHOMO_PREROUTING -d 240.0.0.0/4 -j RETURN\n"
                            "-A MIHOMO_PREROUTING -p tcp -j TPROXY --on-port 7892 --on-ip 127.0.0.1 "
                            "--tproxy-mark 0x80/0xff\n"));
  const std::string v6 = Output("ip6tables-save", {});
  EXPECT_THAT(
      v6,
      HasSubstr("-A MIHOMO_PREROUTING -d ff00::/8 -j RETURN\n"
                "-A MIHOMO_PREROUTING -p tcp -j TPROXY --on-port 7892 --on-ip :: --tproxy-mark 0x80/0xff\n"));
  EXPECT_EQ(RulesOfTable("80").size(), 2u);

  // At rest each program only lists its three tables.
  const std::string once = IptablesState();
  runner.clear();
  ASSERT_TRUE(svc.FWOn(ctx).ok);
  svc.FirewallInclude(ctx);
  EXPECT_EQ(IptablesState(), once);
  std::vector<std::string> listings;
  for (int i = 0; i < 2; ++i)
    for (const char* ipt : {"iptables", "ip6tables"})
      for (const char* table : {"nat", "mangle", "filter"})
        listings.push_back(std::string(ipt) + " -t " + table + " -S");
  std::vector<std::string> ran = runner.lines("iptables ");
  for (const auto& line : runner.lines("ip6tables ")) ran.push_back(line);
  std::sort(listings.begin(), listings.end());
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, listings);

  // A jump someone removed is put back.
  ASSERT_TRUE(
      Run("iptables", {"-t", "mangle", "-D", "PREROUTING", "-i", "lan2", "-j", "MIHOMO_PREROUTING"}).ok());
  ASSERT_TRUE(svc.FWOn(ctx).ok);
  EXPECT_EQ(IptablesState(), once);

  ReloadFirewall();  // flushes everything, then the include (reload=1) puts it back
  EXPECT_EQ(FirewallLog().back(), "include /etc/mihomo/scripts/firewall_include.sh status=0");
  EXPECT_EQ(IptablesState(), once);

  ASSERT_TRUE(svc.FWOff(ctx).ok);
  EXPECT_THAT(IptablesState(), ::testing::Not(HasSubstr("MIHOMO")));
  EXPECT_TRUE(RulesOfTable("80").empty());

  // Off at rest (a switched-off router's health check, every minute): one
  // listing of each family, nothing of the routing's (read from the kernel).
  runner.clear();
  ASSERT_TRUE(svc.FWOff(ctx).ok);
  EXPECT_EQ(runner.lines("ip"), (std::vector<std::string>{"iptables-save", "ip6tables-save"}));
}

// The program's jumps are those into its chains, whatever device they
// name: a device taken out of the LAN (br-lan and eth9, then br-lan alone)
// loses its jumps at the next apply, and a switch-off takes every jump and
// chain down, whether an apply came between or not; the take-downs after it
// find nothing and only list.
TEST_P(Fw3Test, ADeviceTakenOutOfTheLanIsSteeredNoMore) {
  if (!UseFirewall(GetParam())) return;
  auto lan = [&](const std::string& ifname) {
    WriteFile("/etc/config/network", "\nconfig interface 'lan'\n\toption device 'br-lan'\n\toption ifname '" +
                                         ifname + "'\n");
  };
  auto jumps = [&](const std::string& dev) {
    size_t n = 0;
    for (const char* save : {"iptables-save", "ip6tables-save"})
      for (const char* chain : {"MIHOMO_PREROUTING", "MIHOMO_DNS_PREROUTING"})
        n += Count(Output(save, {}), "-A PREROUTING -i " + dev + " -j " + chain + "\n");
    return n;
  };
  for (const bool applied_between : {true, false}) {
    SCOPED_TRACE(applied_between ? "an apply between" : "switched off at once");
    lan("eth9");
    ASSERT_TRUE(svc.FWOn(ctx).ok);
    ASSERT_EQ(jumps("eth9"), 4u);
    lan("");
    if (applied_between) {
      ASSERT_TRUE(svc.FWOn(ctx).ok);
      EXPECT_EQ(jumps("eth9"), 0u);
      EXPECT_EQ(jumps("br-lan"), 4u);
      const std::string steady = IptablesState();
      runner.clear();
      ASSERT_TRUE(svc.FWOn(ctx).ok);
      for (const char* program : {"iptables ", "ip6tables "})
        for (const auto& line : runner.lines(program)) EXPECT_THAT(line, ::testing::EndsWith(" -S")) << "at rest";
      EXPECT_EQ(IptablesState(), steady);
    }
    auto off = svc.FWOff(ctx);
    EXPECT_TRUE(off.ok) << off.message;
    EXPECT_THAT(IptablesState(), ::testing::Not(HasSubstr("MIHOMO")));
    for (int minute = 0; minute < 2; ++minute) {
      runner.clear();
      ASSERT_TRUE(svc.FWOff(ctx).ok);
      EXPECT_EQ(runner.lines("ip"), (std::vector<std::string>{"iptables-save", "ip6tables-save"}));
    }
  }
}

// The user's own accept rules of a device in INPUT and FORWARD, both
// families, survive every switch of the program on and off, whichever
// device the settings name for the tun mode (the LAN's bridge, an Ethernet
// port, a VPN's tun0): the program's own are in chains of its own.
TEST_P(Fw3Test, TheUsersOwnAcceptRulesSurviveEveryOnAndOff) {
  if (!UseFirewall(GetParam())) return;
  AddTun("tun0");
  const char* const devices[] = {"br-lan", "eth0", "tun0"};
  const std::pair<const char*, const char*> accepts[] = {{"INPUT", "-i"}, {"FORWARD", "-i"}, {"FORWARD", "-o"}};
  for (const char* ipt : {"iptables", "ip6tables"})
    for (const char* device : devices)
      for (auto [chain, way] : accepts) ASSERT_TRUE(Run(ipt, {"-A", chain, way, device, "-j", "ACCEPT"}).ok());
  const struct {
    const char* device;
    const char* backend;
    bool on;
  } steps[] = {{"br-lan", "tun", true}, {"br-lan", "tun", false}, {"eth0", "tun", true}, {"eth0", "tproxy", true},
               {"eth0", "tun", false},  {"tun0", "tun", true},    {"tun0", "tun", false}};
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.device) + " " + step.backend + (step.on ? " on" : " off"));
    StorePlain({{"proxy_backend", step.backend}, {"tun_device", step.device}});
    ASSERT_TRUE((step.on ? svc.FWOn(ctx) : svc.FWOff(ctx)).ok);
    const bool tun = step.on && std::string(step.backend) == "tun";
    for (const char* save : {"iptables-save", "ip6tables-save"}) {
      const std::string listed = Output(save, {});
      for (const char* device : devices)
        for (auto [chain, way] : accepts)
          EXPECT_EQ(Count(listed, std::string("-A ") + chain + " " + way + " " + device + " -j ACCEPT\n"), 1u)
              << save << ": the user's " << chain << " " << way << " " << device;
      EXPECT_EQ(Count(listed, std::string("-A MIHOMO_INPUT -i ") + step.device + " -j ACCEPT\n"), tun ? 1u : 0u);
      EXPECT_EQ(Count(listed, "-A INPUT -j MIHOMO_INPUT\n") + Count(listed, "-A FORWARD -j MIHOMO_FORWARD\n"),
                tun ? 2u : 0u);
      if (!step.on) {
        EXPECT_THAT(listed, ::testing::Not(HasSubstr("MIHOMO"))) << save;
      }
    }
  }
}

// A VPN whose up script puts its accept rules of tun0 in at every
// connection, without looking for them first, has them more than once, with
// a rule of the user's between the copies that only counts once the first
// copy is gone. The program, switched off or in tproxy mode, takes down its
// rules at every health check: none of the VPN's or the user's go. (An
// earlier version's accept rule in INPUT or FORWARD cannot be told from
// these and stays, as it was while that version ran, until the firewall's
// rules are made anew.)
TEST_P(Fw3Test, AVPNsRepeatedAcceptRulesSurviveEveryTakeDown) {
  if (!UseFirewall(GetParam())) return;
  AddTun("tun0");
  StorePlain({{"proxy_backend", "tproxy"}, {"tun_device", "tun0"}});
  for (const char* ipt : {"iptables", "ip6tables"}) {
    for (const char* chain : {"INPUT", "FORWARD"}) {
      ASSERT_TRUE(Run(ipt, {"-A", chain, "-i", "tun0", "-j", "ACCEPT"}).ok());
      ASSERT_TRUE(Run(ipt, {"-A", chain, "-i", "tun0", "-p", "tcp", "--dport", "22", "-j", "DROP"}).ok());
      ASSERT_TRUE(Run(ipt, {"-A", chain, "-i", "tun0", "-j", "ACCEPT"}).ok());
    }
    ASSERT_TRUE(Run(ipt, {"-A", "FORWARD", "-o", "tun0", "-j", "ACCEPT"}).ok());
    ASSERT_TRUE(Run(ipt, {"-A", "FORWARD", "-o", "tun0", "-j", "ACCEPT"}).ok());
  }
  const std::string users = IptablesState();
  for (int minute = 0; minute < 3; ++minute) {
    SCOPED_TRACE(minute);
    ASSERT_TRUE(svc.FWOff(ctx).ok);
    EXPECT_EQ(IptablesState(), users);
  }
  ASSERT_TRUE(svc.FWOn(ctx).ok);  // tproxy: the tun device's rules taken down too
  ASSERT_TRUE(svc.FWOff(ctx).ok);
  EXPECT_EQ(IptablesState(), users);
}

// A router without IPv6 NAT (fw3's OpenWrt leaves kmod-ipt-nat6 out): the
// nat table of ip6tables cannot be listed or given rules. The rest is put in
// place once, and at rest every program only lists its tables.
TEST_P(Fw3Test, WithoutIPv6NatTheRestIsSteady) {
  if (!UseFirewall(GetParam())) return;
  const std::string real = GetParam() == FirewallKind::kFw3Legacy ? "ip6tables-legacy" : "ip6tables-nft";
  std::filesystem::remove("/usr/sbin/ip6tables");
  WriteFile("/usr/sbin/ip6tables",
            "#!/bin/sh\ncase \" $* \" in *' -t nat '*) echo \"ip6tables: can't initialize ip6tables table "
            "\\`nat': Table does not exist (do you need to insmod?)\" >&2; exit 3;; esac\nexec /usr/sbin/" +
                real + " \"$@\"\n",
            0755);
  ASSERT_TRUE(svc.FWOn(ctx).ok);
  const std::string once = IptablesState();
  EXPECT_THAT(Output("ip6tables-save", {}), HasSubstr("-A PREROUTING -i br-lan -j MIHOMO_PREROUTING\n"));
  for (int i = 0; i < 2; ++i) {
    runner.clear();
    ASSERT_TRUE(svc.FWOn(ctx).ok);
    EXPECT_EQ(IptablesState(), once);
    for (const auto& line : runner.lines("ip6tables "))
      EXPECT_THAT(line, ::testing::EndsWith(" -S")) << "at rest";
  }
}

// A jump into the program's chains that iptables would not delete: the
// take-down empties the chains all the same (the jump then leads into
// nothing that marks or redirects), says what is left, and the next one
// takes the jump and the chains down.
TEST_P(Fw3Test, AJumpThatWouldNotGoLeavesNothingSteeredAndGoesAtTheNext) {
  if (!UseFirewall(GetParam())) return;
  ASSERT_TRUE(svc.FWOn(ctx).ok);
  const std::string real = GetParam() == FirewallKind::kFw3Legacy ? "iptables-legacy" : "iptables-nft";
  std::filesystem::remove("/usr/sbin/iptables");
  WriteFile("/usr/sbin/iptables",
            "#!/bin/sh\ncase \" $* \" in *' -D PREROUTING '*) [ -e /tmp/refuse ] && { echo refused >&2; exit 1; };; "
            "esac\nexec /usr/sbin/" + real + " \"$@\"\n",
            0755);
  WriteFile("/tmp/refuse", "");
  auto off = svc.FWOff(ctx);
  EXPECT_EQ(off.message, "fw_rules_left");
  const std::string v4 = Output("iptables-save", {});
  EXPECT_THAT(v4, HasSubstr("-A PREROUTING -i br-lan -j MIHOMO_PREROUTING\n")) << "the jump that would not go";
  EXPECT_THAT(v4, ::testing::Not(HasSubstr("-A MIHOMO_"))) << "nothing marks or redirects";
  EXPECT_THAT(Output("ip6tables-save", {}), ::testing::Not(HasSubstr("MIHOMO")));
  EXPECT_TRUE(RulesOfTable("80").empty());

  std::filesystem::remove("/tmp/refuse");
  off = svc.FWOff(ctx);
  EXPECT_TRUE(off.ok) << off.message;
  EXPECT_THAT(IptablesState(), ::testing::Not(HasSubstr("MIHOMO")));
  runner.clear();
  ASSERT_TRUE(svc.FWOff(ctx).ok);
  EXPECT_EQ(runner.lines("ip"), (std::vector<std::string>{"iptables-save", "ip6tables-save"}));
}

TEST_P(Fw3Test, DeleteLoopsEndWhenTheProgramNeverFails) {
  if (!UseFirewall(GetParam())) return;
  ASSERT_TRUE(svc.FWOn(ctx).ok);
  // An iptables that cannot list its tables and "succeeds" at everything
  // else: the take-down deletes the jumps by the forms it makes, and each
  // delete loop must stop by itself.
  for (const char* p : {"iptables", "ip6tables"}) {
    std::filesystem::remove(std::string("/usr/sbin/") + p);
    WriteFile(std::string("/usr/sbin/") + p,
              "#!/bin/sh\ncase \" $* \" in *' -S '*) exit 1;; esac\nexit 0\n", 0755);
  }
  runner.clear();
  auto bounded = platform::WithTimeout(ctx, std::chrono::seconds(400));
  auto off = svc.FWOff(bounded);
  EXPECT_FALSE(bounded.Done()) << "FWOff ran until the deadline";
  EXPECT_TRUE(off.ok);
  EXPECT_EQ(runner.lines("iptables -t mangle -D PREROUTING -i br-lan -j MIHOMO_PREROUTING").size(), 64u);
}

// The exact commands of the tun mode on fw3 and of their removal, in order:
// what is checked before it is inserted, and each delete repeated until it
// fails. The tun device's accept rules are in chains of the program's own,
// entered from INPUT and FORWARD.
TEST_F(FirewallTest, Fw3TunCommandsInOrder) {
  if (!UseFirewall(FirewallKind::kFw3Legacy)) return;
  StorePlain({{"proxy_backend", "tun"}, {"tun_device", "tun0"}});
  std::string returns;
  for (const auto& cidr : kReservedIPv4CIDRs) returns += "-t mangle -A MIHOMO_PREROUTING -d " + cidr + " -j RETURN\n";
  const std::string on =
      "-j TPROXY -h\n"
      "-t nat -N MIHOMO_DNS_PREROUTING\n"
      "-t nat -F MIHOMO_DNS_PREROUTING\n"
      "-t nat -C PREROUTING -i br-lan -j MIHOMO_DNS_PREROUTING\n"
      "-t nat -I PREROUTING -i br-lan -j MIHOMO_DNS_PREROUTING\n"
      "-t nat -A MIHOMO_DNS_PREROUTING -p udp --dport 53 -j REDIRECT --to-ports 1053\n"
      "-t nat -A MIHOMO_DNS_PREROUTING -p tcp --dport 53 -j REDIRECT --to-ports 1053\n"
      "-t mangle -N MIHOMO_PREROUTING\n"
      "-t mangle -F MIHOMO_PREROUTING\n"
      "-t mangle -C PREROUTING -i br-lan -j MIHOMO_PREROUTING\n"
      "-t mangle -I PREROUTING -i br-lan -j MIHOMO_PREROUTING\n"
      "-t mangle -A MIHOMO_PREROUTING -p udp --dport 53 -j MARK --set-xmark 0x8000/0xf000\n"
      "-t mangle -A MIHOMO_PREROUTING -p tcp --dport 53 -j MARK --set-xmark 0x8000/0xf000\n" +
      returns +
      "-t mangle -A MIHOMO_PREROUTING -p tcp -j MARK --set-xmark 0x1/0x1\n"
      "-t mangle -A MIHOMO_PREROUTING -p udp -j MARK --set-xmark 0x1/0x1\n"
      "-t filter -N MIHOMO_INPUT\n-t filter -F MIHOMO_INPUT\n"
      "-t filter -C INPUT -j MIHOMO_INPUT\n-t filter -I INPUT -j MIHOMO_INPUT\n"
      "-t filter -A MIHOMO_INPUT -i tun0 -j ACCEPT\n"
      "-t filter -N MIHOMO_FORWARD\n-t filter -F MIHOMO_FORWARD\n"
      "-t filter -C FORWARD -j MIHOMO_FORWARD\n-t filter -I FORWARD -j MIHOMO_FORWARD\n"
      "-t filter -A MIHOMO_FORWARD -i tun0 -j ACCEPT\n-t filter -A MIHOMO_FORWARD -o tun0 -j ACCEPT\n";
  // Off: every jump into the program's chains as listed, then the chains.
  const std::string off =
      "-t nat -D PREROUTING -i br-lan -j MIHOMO_DNS_PREROUTING\n"
      "-t mangle -D PREROUTING -i br-lan -j MIHOMO_PREROUTING\n"
      "-t filter -D INPUT -j MIHOMO_INPUT\n"
      "-t filter -D FORWARD -j MIHOMO_FORWARD\n"
      "-t nat -F MIHOMO_DNS_PREROUTING\n-t nat -X MIHOMO_DNS_PREROUTING\n"
      "-t mangle -F MIHOMO_PREROUTING\n-t mangle -X MIHOMO_PREROUTING\n"
      "-t filter -F MIHOMO_INPUT\n-t filter -X MIHOMO_INPUT\n"
      "-t filter -F MIHOMO_FORWARD\n-t filter -X MIHOMO_FORWARD\n";
  auto iptables_ran = [&] {  // the listings left out
    std::string out;
    for (const auto& line : runner.lines("iptables "))
      if (!line.ends_with(" -S")) out += line.substr(std::string("iptables ").size()) + "\n";
    runner.clear();
    return out;
  };
  runner.clear();
  ASSERT_TRUE(svc.FWOn(ctx).ok);
  EXPECT_EQ(iptables_ran(), on);
  ASSERT_TRUE(svc.FWOff(ctx).ok);
  EXPECT_EQ(iptables_ran(), off);
}

INSTANTIATE_TEST_SUITE_P(Variants, Fw3Test,
                         ::testing::Values(FirewallKind::kFw3Legacy, FirewallKind::kFw3Nft),
                         [](const auto& info) {
                           return info.param == FirewallKind::kFw3Legacy ? "Legacy" : "Nft";
                         });

}  // namespace
}  // namespace vexa::router::service

VEXA_ROUTER_NS_TEST_MAIN()
