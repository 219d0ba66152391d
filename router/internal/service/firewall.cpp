// Firewall (firewall.h): which firewall the router runs, the LAN's devices
// and the fw3 rule sets (iptables and ip6tables); the fw4 rules are
// firewall_nft.cpp's, the include registration firewall_include.cpp's.
#include "router/internal/service/firewall.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "router/internal/platform/exec_runner.h"
#include "router/internal/platform/json_reader.h"
#include "router/internal/platform/text.h"
#include "router/internal/service/uci_show.h"

namespace vexa::router::service {

const std::vector<std::string> kReservedIPv4CIDRs = {"0.0.0.0/8",      "10.0.0.0/8",     "127.0.0.0/8",
                                                    "100.64.0.0/10",  "169.254.0.0/16", "172.16.0.0/12",
                                                    "192.168.0.0/16", "224.0.0.0/4",    "240.0.0.0/4"};
const std::vector<std::string> kReservedIPv6CIDRs = {
    "::/128",       "::1/128",       "::ffff:0:0/96", "100::/64", "64:ff9b::/96", "2001::/32", "2001:10::/28",
    "2001:20::/28", "2001:db8::/32", "2002::/16",     "fc00::/7", "fe80::/10",    "ff00::/8"};

namespace {

// Marks LAN DNS packets so the kernel can tell them apart; fw3 sets the bits
// under 0xf000.
constexpr const char* kIptDNSXMark = "0x8000/0xf000";
// A listing that asks whether anything of the program's is left, at rest
// every minute, must not hold the health check with it.
constexpr auto kListingDeadline = std::chrono::seconds(20);
// A delete loop removes one copy per run; a program that keeps "succeeding"
// (or a rule re-added as fast as it goes) must not hold the caller forever.
constexpr int kMaxDeleteRuns = 64;

// A runner that writes each command down, one a line, and keeps the
// program's chains as the commands leave them (made, emptied, appended to,
// deleted). On its own it runs nothing: the commands of an apply on a
// firewall that holds none of its rules (every check fails, so every insert
// is written; every delete loop ends at once) and the chains they make. In
// front of the real runner: the chains an apply left, from what took.
class IPTablesTally : public platform::Runner {
 public:
  explicit IPTablesTally(platform::Runner* real = nullptr) : real_(real) {}
  std::string text;
  IPTablesChains chains;

  platform::CommandResult Exec(const Context& ctx, const std::string& program,
                               const std::vector<std::string>& args, platform::Capture capture,
                               std::string_view input) override {
    text += program;
    bool asks = false;
    for (const auto& a : args) {
      text += " " + a;
      asks = asks || a == "-C" || a == "-D";
    }
    text += "\n";
    platform::CommandResult result;
    if (real_)
      result = real_->Exec(ctx, program, args, capture, input);
    else if (asks)
      result = {"", platform::Fail("exit status 1")};
    Tally(args, result.ok());
    return result;
  }

 private:
  void Tally(const std::vector<std::string>& args, bool ok) {
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      const std::string& op = args[i];
      const std::string& chain = args[i + 1];
      if (chain != kIptChain && chain != kIptDNSChain && chain != kIptInputChain && chain != kIptForwardChain)
        continue;
      if (op == "-N") chains.emplace(chain, 0);  // made, or there already
      if (op == "-F") ok ? void(chains[chain] = 0) : void(chains.erase(chain));
      if (op == "-A" && ok && chains.count(chain)) ++chains[chain];
      if (op == "-X" && ok) chains.erase(chain);
    }
  }

  platform::Runner* real_;
};

// A name iptables matches as itself: one that ends in '+' is a wildcard to
// it ("br+" every bridge, "+" every interface, the WAN's too).
bool IPTablesNameable(std::string_view name) { return !name.ends_with('+'); }

// The table of a chain of the program's.
std::string IPTablesTableOf(const std::string& chain) {
  return chain == kIptDNSChain ? "nat" : chain == kIptChain ? "mangle" : "filter";
}

std::vector<std::string> Prefixed(std::initializer_list<std::string> head, const std::vector<std::string>& tail) {
  std::vector<std::string> args = head;
  args.insert(args.end(), tail.begin(), tail.end());
  return args;
}

}  // namespace

bool IsDeviceName(std::string_view name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c == '/' || c == ':' || c == ' ' || (c >= '\t' && c <= '\r')) return false;
  return true;
}

void Firewall::IPTablesRun(const Context& ctx, const std::string& program, std::vector<std::string> args) {
  (void)runner_.CombinedOutput(ctx, program, args);
}

bool Firewall::IPTablesCheck(const Context& ctx, const std::string& program, std::vector<std::string> rule) {
  return runner_.Output(ctx, program, rule).ok();
}

void Firewall::IPTablesDeleteLoop(const Context& ctx, const std::string& program,
                                  std::vector<std::string> rule) {
  for (int i = 0; i < kMaxDeleteRuns; ++i)
    if (!runner_.CombinedOutput(ctx, program, rule).ok()) return;
}

platform::Result<std::string> Firewall::FirewallBackend(const Context& ctx) {
  std::string kind = probe_.Firewall(ctx);
  if (kind.empty()) return platform::Fail("firewall_backend_missing");
  return kind;
}

bool Firewall::CommandExists(const Context&, const std::string& name) {
  return platform::LookPath(name).ok();
}

std::vector<std::string> Firewall::GetLanDevices(const Context& ctx) {
  std::vector<std::string> words;
  // ubus's view of the LAN: its l3_device, then its device.
  std::string l3_device, device;
  const platform::JsonTextField fields[] = {{"l3_device", &l3_device}, {"device", &device}};
  const auto status = runner_.Output(ctx, "ubus", {"call", "network.interface.lan", "status"});
  if (status.ok()) (void)platform::ReadJsonObject(status.output, "lan status", fields);
  words.push_back(l3_device);
  words.push_back(device);
  // The configuration's: network.lan.device, then network.lan.ifname.
  const auto shown = ParseUciShow(runner_.Output(ctx, "uci", {"-q", "show", "network.lan"}).output);
  for (const char* option : {"network.lan.device", "network.lan.ifname"})
    for (const auto& entry : shown)
      if (!entry.section && entry.name == option)
        words.insert(words.end(), entry.values.begin(), entry.values.end());

  std::vector<std::string> devices;
  for (const auto& word : words) {
    for (auto& w : platform::Fields(word)) {
      if (!IsDeviceName(w)) continue;
      if (std::find(devices.begin(), devices.end(), w) == devices.end()) devices.push_back(std::move(w));
    }
  }
  return devices;
}

platform::Status Firewall::ApplyFirewallRules(const Context& ctx, const LifecycleConfig& cfg) {
  auto backend = FirewallBackend(ctx);
  if (!backend) return {};
  auto devices = GetLanDevices(ctx);
  if (*backend == "fw3") {
    platform::Status v4, v6;
    if (CommandExists(ctx, "iptables")) v4 = ApplyIPTablesV4(ctx, devices, cfg);
    if (CommandExists(ctx, "ip6tables")) v6 = ApplyIPTablesV6(ctx, devices, cfg);
    return !v4 ? v4 : v6;
  }
  if (CommandExists(ctx, "nft")) return ApplyFW4Rules(ctx, devices, cfg);
  return {};
}

bool Firewall::RulesInPlace(const Context& ctx) {
  auto backend = FirewallBackend(ctx);
  if (!backend) return false;
  const Context bounded = platform::WithTimeout(ctx, kListingDeadline);
  if (*backend == "fw4") {
    if (!CommandExists(ctx, "nft")) return false;
    auto listed = ListFW4(bounded);
    if (!listed) return !FW4TableGone(bounded);
    return listed->shape != Fw4Shape{} || !listed->commented.empty();
  }
  for (const char* ipt : {"iptables", "ip6tables"}) {
    if (!CommandExists(ctx, ipt)) continue;
    auto saved = runner_.Output(bounded, std::string(ipt) + "-save", {});
    if (!saved.ok() || IPTablesSaveShowsOurs(saved.output)) return true;
  }
  return false;
}

platform::Status Firewall::ApplyIPTablesV4(const Context& ctx, const std::vector<std::string>& devices,
                                           const LifecycleConfig& cfg) {
  return ApplyIPTables(ctx, "iptables", devices, cfg);
}

platform::Status Firewall::ApplyIPTablesV6(const Context& ctx, const std::vector<std::string>& devices,
                                           const LifecycleConfig& cfg) {
  return ApplyIPTables(ctx, "ip6tables", devices, cfg);
}

platform::Status Firewall::ApplyIPTables(const Context& ctx, const std::string& ipt,
                                         const std::vector<std::string>& devices, const LifecycleConfig& cfg) {
  if (!cfg.enabled) {
    // Where none of the program's chains is listed (and so no jump into
    // one), there is nothing to take.
    auto listed = ListIPTables(ctx, ipt);
    if (listed && listed->chains.empty() && listed->unlisted.empty()) return {};
    RunIPTables(ctx, ipt, devices, cfg, listed ? &*listed : nullptr);
    auto after = ListIPTables(ctx, ipt);
    if (!after) return platform::Fail(kRulesLeft, ipt + ": what is left cannot be listed");
    if (!after->chains.empty()) return platform::Fail(kRulesLeft, ipt + ": " + IPTablesChainsWord(after->chains));
    return {};
  }
  // What an apply runs on a firewall without the program's rules; the LAN
  // names left out belong to it, so that a LAN that gains one is told at
  // its first apply.
  IPTablesTally fresh;
  config::TProxyProbe unused(fresh);
  Firewall(fresh, unused, clock_).RunIPTables(ctx, ipt, devices, cfg, nullptr);
  for (const auto& device : devices)
    if (!IPTablesNameable(device)) fresh.text += "# left out: " + device + "\n";
  auto listed = ListIPTables(ctx, ipt);
  if (listed && listed->Shows(fresh.chains) && StaleJumps(*listed, devices, cfg).empty() &&
      record_.Holds(ipt, fresh.text, listed->ours, IPTablesChainsWord(listed->chains)))
    return {};
  ReportUnnameable(devices, IPTablesNameable, ipt);
  IPTablesTally ran(&runner_);
  Firewall(ran, probe_, clock_).RunIPTables(ctx, ipt, devices, cfg, listed ? &*listed : nullptr);
  // Recorded only as what the commands that took left: a firewall reload
  // in between leaves less, and the next apply puts it right. A table that
  // cannot be listed is recorded so only where no chain could be made in it.
  auto after = ListIPTables(ctx, ipt);
  if (after && after->chains == ran.chains && after->Shows(fresh.chains))
    record_.Remember(ipt, fresh.text, after->ours, IPTablesChainsWord(after->chains));
  return {};
}

std::vector<IPTablesJump> Firewall::StaleJumps(const IPTablesListing& listed, const std::vector<std::string>& devices,
                                               const LifecycleConfig& cfg) {
  // The jumps this apply makes, each once.
  std::vector<IPTablesJump> wanted;
  if (cfg.enabled) {
    for (const auto& dev : devices) {
      if (!IPTablesNameable(dev)) continue;
      wanted.push_back({"nat", "PREROUTING", {"-i", dev, "-j", kIptDNSChain}});
      wanted.push_back({"mangle", "PREROUTING", {"-i", dev, "-j", kIptChain}});
    }
    if (cfg.effective_backend == "tun" && !cfg.tun_device.empty()) {
      wanted.push_back({"filter", "INPUT", {"-j", kIptInputChain}});
      wanted.push_back({"filter", "FORWARD", {"-j", kIptForwardChain}});
    }
  }
  std::vector<IPTablesJump> stale;
  for (const auto& jump : listed.jumps) {
    auto it = std::find(wanted.begin(), wanted.end(), jump);
    if (it == wanted.end())
      stale.push_back(jump);
    else
      wanted.erase(it);  // a second copy is stale
  }
  return stale;
}

bool Firewall::IPTablesListing::Shows(const IPTablesChains& made) const {
  return std::all_of(made.begin(), made.end(), [&](const auto& c) {
    return chains.count(c.first) != 0 ||
           std::find(unlisted.begin(), unlisted.end(), IPTablesTableOf(c.first)) != unlisted.end();
  });
}

bool Firewall::IPTablesListing::Listed(const std::string& table) const {
  return std::find(unlisted.begin(), unlisted.end(), table) == unlisted.end();
}

std::optional<Firewall::IPTablesListing> Firewall::ListIPTables(const Context& ctx, const std::string& ipt) {
  IPTablesListing out;
  for (const char* table : {"nat", "mangle", "filter"}) {
    auto listed = runner_.Output(ctx, ipt, {"-t", table, "-S"});
    if (ctx.Done()) return std::nullopt;
    if (!listed.ok()) {
      out.ours += std::string(table) + ": unlisted\n";
      out.unlisted.push_back(table);
      continue;
    }
    out.ours += std::string(table) + ":\n" + IPTablesOurs(listed.output);
    CountIPTablesChains(listed.output, out.chains);
    for (auto& jump : IPTablesJumps(listed.output, table)) out.jumps.push_back(std::move(jump));
  }
  return out;
}

void Firewall::RunIPTables(const Context& ctx, const std::string& ipt, const std::vector<std::string>& devices,
                           const LifecycleConfig& cfg, const IPTablesListing* listed) {
  std::vector<std::string> lan, wildcards;
  for (const auto& dev : devices) (IPTablesNameable(dev) ? lan : wildcards).push_back(dev);
  // The program's jumps are those into its chains, whatever device or match
  // they name: those of devices no longer in the LAN, a wildcard's an
  // earlier version made, copies, go first, each by its listed words.
  if (listed)
    for (const auto& jump : StaleJumps(*listed, devices, cfg))
      IPTablesRun(ctx, ipt, Prefixed({"-t", jump.table, "-D", jump.chain}, jump.rule));
  if (cfg.enabled && !lan.empty()) {
    // A wildcard's jump an earlier version made would go on steering
    // every interface it matches into the chains filled again here (where
    // the table could not be listed).
    RemoveIPTablesJumps(ctx, ipt, wildcards, listed);
    AddIPTablesDNSChain(ctx, ipt, lan);
    AddIPTablesMarkChain(ctx, ipt, lan, cfg);
  } else {
    RemoveIPTablesChains(ctx, ipt, devices, listed);
  }
  ApplyIPTablesTunAccept(ctx, ipt, cfg, listed);
}

void Firewall::IPTablesFreshChain(const Context& ctx, const std::string& ipt, const char* table, const char* chain,
                                  const char* from, const std::vector<std::vector<std::string>>& matches) {
  IPTablesRun(ctx, ipt, {"-t", table, "-N", chain});
  IPTablesRun(ctx, ipt, {"-t", table, "-F", chain});
  for (const auto& match : matches) {
    std::vector<std::string> jump = Prefixed({from}, match);
    jump.insert(jump.end(), {"-j", chain});
    if (!IPTablesCheck(ctx, ipt, Prefixed({"-t", table, "-C"}, jump)))
      IPTablesRun(ctx, ipt, Prefixed({"-t", table, "-I"}, jump));
  }
}

void Firewall::AddIPTablesDNSChain(const Context& ctx, const std::string& ipt,
                                   const std::vector<std::string>& devices) {
  std::vector<std::vector<std::string>> from_lan;
  for (const auto& dev : devices) from_lan.push_back({"-i", dev});
  IPTablesFreshChain(ctx, ipt, "nat", kIptDNSChain, "PREROUTING", from_lan);
  for (const char* proto : {"udp", "tcp"})
    IPTablesRun(ctx, ipt,
                {"-t", "nat", "-A", kIptDNSChain, "-p", proto, "--dport", "53", "-j", "REDIRECT", "--to-ports",
                 kDNSListenPort});
}

void Firewall::AddIPTablesMarkChain(const Context& ctx, const std::string& ipt,
                                    const std::vector<std::string>& devices, const LifecycleConfig& cfg) {
  const bool v6 = ipt == "ip6tables";
  const bool tproxy = cfg.effective_backend == "tproxy";
  auto append = [&](std::vector<std::string> rule) {
    IPTablesRun(ctx, ipt, Prefixed({"-t", "mangle", "-A", kIptChain}, rule));
  };
  std::vector<std::vector<std::string>> from_lan;
  for (const auto& dev : devices) from_lan.push_back({"-i", dev});
  IPTablesFreshChain(ctx, ipt, "mangle", kIptChain, "PREROUTING", from_lan);
  for (const char* proto : {"udp", "tcp"})
    append({"-p", proto, "--dport", "53", "-j", "MARK", "--set-xmark", kIptDNSXMark});
  if (tproxy)
    for (const char* proto : {"udp", "tcp"}) append({"-p", proto, "--dport", "53", "-j", "RETURN"});
  for (const auto& cidr : v6 ? kReservedIPv6CIDRs : kReservedIPv4CIDRs) append({"-d", cidr, "-j", "RETURN"});
  for (const char* proto : {"tcp", "udp"}) {
    if (tproxy) {
      std::vector<std::string> rule = {"-p", proto, "-j", "TPROXY"};
      if (!v6) rule.insert(rule.end(), {"--on-ip", "127.0.0.1"});
      rule.insert(rule.end(), {"--on-port", cfg.tproxy_port, "--tproxy-mark", cfg.tproxy_mark + "/" + cfg.tproxy_mask});
      append(std::move(rule));
    } else {
      append({"-p", proto, "-j", "MARK", "--set-xmark", cfg.tun_mark + "/" + cfg.tun_mask});
    }
  }
}

void Firewall::RemoveIPTablesJumps(const Context& ctx, const std::string& ipt, const std::vector<std::string>& devices,
                                   const IPTablesListing* listed) {
  for (const auto& dev : devices) {
    if (!listed || !listed->Listed("nat"))
      IPTablesDeleteLoop(ctx, ipt, {"-t", "nat", "-D", "PREROUTING", "-i", dev, "-j", kIptDNSChain});
    if (!listed || !listed->Listed("mangle"))
      IPTablesDeleteLoop(ctx, ipt, {"-t", "mangle", "-D", "PREROUTING", "-i", dev, "-j", kIptChain});
  }
}

void Firewall::RemoveIPTablesChains(const Context& ctx, const std::string& ipt, const std::vector<std::string>& devices,
                                    const IPTablesListing* listed) {
  RemoveIPTablesJumps(ctx, ipt, devices, listed);
  IPTablesRun(ctx, ipt, {"-t", "nat", "-F", kIptDNSChain});
  IPTablesRun(ctx, ipt, {"-t", "nat", "-X", kIptDNSChain});
  IPTablesRun(ctx, ipt, {"-t", "mangle", "-F", kIptChain});
  IPTablesRun(ctx, ipt, {"-t", "mangle", "-X", kIptChain});
}

void Firewall::ApplyIPTablesTunAccept(const Context& ctx, const std::string& ipt, const LifecycleConfig& cfg,
                                      const IPTablesListing* listed) {
  const std::string& dev = cfg.tun_device;
  if (cfg.enabled && cfg.effective_backend == "tun" && !dev.empty()) {
    IPTablesFreshChain(ctx, ipt, "filter", kIptInputChain, "INPUT", {{}});
    IPTablesRun(ctx, ipt, {"-t", "filter", "-A", kIptInputChain, "-i", dev, "-j", "ACCEPT"});
    IPTablesFreshChain(ctx, ipt, "filter", kIptForwardChain, "FORWARD", {{}});
    for (const char* way : {"-i", "-o"})
      IPTablesRun(ctx, ipt, {"-t", "filter", "-A", kIptForwardChain, way, dev, "-j", "ACCEPT"});
    return;
  }
  for (auto [chain, from] : {std::pair{kIptInputChain, "INPUT"}, std::pair{kIptForwardChain, "FORWARD"}}) {
    if (!listed || !listed->Listed("filter")) IPTablesDeleteLoop(ctx, ipt, {"-t", "filter", "-D", from, "-j", chain});
    IPTablesRun(ctx, ipt, {"-t", "filter", "-F", chain});
    IPTablesRun(ctx, ipt, {"-t", "filter", "-X", chain});
  }
}

}  // namespace vexa::router::service
