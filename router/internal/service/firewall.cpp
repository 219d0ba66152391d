#include "router/internal/service/firewall.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "router/internal/platform/text.h"
#include "router/internal/service/shell_quote.h"

namespace vexa::router::service {

const std::vector<std::string> reservedIPv4CIDRs = {"0.0.0.0/8",      "10.0.0.0/8",     "127.0.0.0/8",
                                                    "100.64.0.0/10",  "169.254.0.0/16", "172.16.0.0/12",
                                                    "192.168.0.0/16", "224.0.0.0/4",    "240.0.0.0/4"};
const std::vector<std::string> reservedIPv6CIDRs = {
    "::/128",       "::1/128",       "::ffff:0:0/96", "100::/64", "64:ff9b::/96", "2001::/32", "2001:10::/28",
    "2001:20::/28", "2001:db8::/32", "2002::/16",     "fc00::/7", "fe80::/10",    "ff00::/8"};

namespace {

// Marks LAN DNS packets so the kernel can tell them apart; fw3 sets the bits
// under 0xf000, fw4 ORs the bit in.
constexpr const char* kDNSMark = "0x8000";
constexpr const char* kDNSXMark = "0x8000/0xf000";
constexpr const char* kDNSPort = "1053";
constexpr const char* kRuleComment = "mihomo";
// A delete loop removes one copy per run; a program that keeps "succeeding"
// (or a rule re-added as fast as it goes) must not hold the caller forever.
constexpr int kMaxDeleteRuns = 64;

// A handle as nft prints it: decimal digits.
bool IsDecimal(std::string_view word) {
  return !word.empty() && word.size() <= 20 && word.find_first_not_of("0123456789") == std::string_view::npos;
}

// A name the kernel could give a network device (at most 15 bytes, no white
// space, '/' or ':', not "." or ".."): anything else that a command prints
// where a LAN device is expected names none, and goes into no rule.
bool IsDeviceName(std::string_view name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c == '/' || c == ':' || c == ' ' || (c >= '\t' && c <= '\r')) return false;
  return true;
}

// One device name as an nft string.
std::string NftQuoted(std::string_view name) {
  std::string out = "\"";
  for (unsigned char c : name) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string JoinSet(const std::vector<std::string>& items) {
  if (items.empty()) return "";
  std::string out = "{ ";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out + " }";
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// An unsigned number of at most 32 bits, its base from its prefix ("0x",
// "0b", "0o" or a leading "0" for octal, else decimal), with underscores
// allowed between digits and after a prefix.
std::optional<uint32_t> ParseMask(std::string_view s) {
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x' || p == 'b' || p == 'o') {
      base = p == 'x' ? 16 : p == 'b' ? 2 : 8;
      prefixed = true;
      s.remove_prefix(2);
    } else {
      base = 8;  // the leading zero stays: it is a digit of the octal number
    }
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  bool digits = false;
  char saw = prefixed ? '0' : '^';  // an underscore may follow a digit or the prefix
  for (char c : s) {
    if (c == '_') {
      if (saw != '0') return std::nullopt;
      saw = '_';
      continue;
    }
    int d = DigitValue(c);
    if (d >= base) return std::nullopt;
    v = v * base + static_cast<uint64_t>(d);
    if (v > 0xFFFFFFFFull) return std::nullopt;
    digits = true;
    saw = '0';
  }
  if (!digits || saw == '_') return std::nullopt;
  return static_cast<uint32_t>(v);
}

}  // namespace

std::string nftQuotedSet(const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  for (const auto& n : names) quoted.push_back(NftQuoted(n));
  return JoinSet(quoted);
}

std::string nftCIDRSet(const std::vector<std::string>& ranges) { return JoinSet(ranges); }

std::string maskToUMask(std::string_view mask) {
  auto v = ParseMask(platform::TrimSpace(mask));
  if (!v) return "0xFFFFFFFF";
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", static_cast<unsigned>(~*v));
  return buf;
}

void Firewall::nftRun(const Context& ctx, std::vector<std::string> args) {
  (void)runner_.CombinedOutput(ctx, "nft", args);
}

void Firewall::iptablesRun(const Context& ctx, const std::string& program, std::vector<std::string> args) {
  (void)runner_.CombinedOutput(ctx, program, args);
}

bool Firewall::iptablesCheck(const Context& ctx, const std::string& program, std::vector<std::string> rule) {
  return runner_.Output(ctx, program, rule).ok();
}

void Firewall::iptablesDeleteLoop(const Context& ctx, const std::string& program,
                                  std::vector<std::string> rule) {
  for (int i = 0; i < kMaxDeleteRuns; ++i)
    if (!runner_.CombinedOutput(ctx, program, rule).ok()) return;
}

platform::Result<std::string> Firewall::firewallBackend(const Context& ctx) {
  if (runner_.Output(ctx, "fw4", {"-q", "print"}).ok()) return std::string("fw4");
  if (runner_.Output(ctx, "fw3", {"-q", "print"}).ok()) return std::string("fw3");
  return platform::fail("firewall_backend_missing");
}

bool Firewall::commandExists(const Context& ctx, const std::string& name) {
  return runner_.Output(ctx, "sh", {"-c", "command -v " + shellQuote(name) + " >/dev/null 2>&1 && echo ok"})
      .ok();
}

std::vector<std::string> Firewall::getLanDevices(const Context& ctx) {
  const char* scripts[] = {
      ("ubus call network.interface.lan status 2>/dev/null | jsonfilter -q -e '@.l3_device' -e '@.device' "
       "2>/dev/null"),
      "uci -q get network.lan.device",
      "uci -q get network.lan.ifname",
  };
  std::vector<std::string> devices;
  for (const char* script : scripts) {
    for (auto& w : platform::Fields(readPlainCommand(ctx, runner_, "sh", {"-c", script}))) {
      if (!IsDeviceName(w)) continue;
      if (std::find(devices.begin(), devices.end(), w) == devices.end()) devices.push_back(std::move(w));
    }
  }
  return devices;
}

void Firewall::applyFirewallRules(const Context& ctx, const lifecycleConfig& cfg) {
  auto backend = firewallBackend(ctx);
  if (!backend) return;
  auto devices = getLanDevices(ctx);
  if (*backend == "fw3") {
    if (commandExists(ctx, "iptables")) applyIPTablesV4(ctx, devices, cfg);
    if (commandExists(ctx, "ip6tables")) applyIPTablesV6(ctx, devices, cfg);
    return;
  }
  if (commandExists(ctx, "nft")) applyFW4Rules(ctx, devices, cfg);
}

void Firewall::applyFW4Rules(const Context& ctx, const std::vector<std::string>& devices,
                             const lifecycleConfig& cfg) {
  nftRun(ctx, {"delete", "chain", "inet", "fw4", kNftChain});
  nftRun(ctx, {"delete", "chain", "inet", "fw4", kNftDNSChain});
  deleteFW4CommentRules(ctx, "input");
  deleteFW4CommentRules(ctx, "forward");
  if (cfg.Enabled && !devices.empty()) addFW4Chains(ctx, devices, cfg);
  if (cfg.Enabled && cfg.EffectiveBackend == "tun" && !cfg.TunDevice.empty()) addFW4TunAccept(ctx, cfg.TunDevice);
}

void Firewall::addFW4Chains(const Context& ctx, const std::vector<std::string>& devices, const lifecycleConfig& cfg) {
  const bool tproxy = cfg.EffectiveBackend == "tproxy";
  const std::string lan = nftQuotedSet(devices);
  const std::string ipv4 = nftCIDRSet(reservedIPv4CIDRs);
  const std::string ipv6 = nftCIDRSet(reservedIPv6CIDRs);
  const std::string mark = tproxy ? cfg.TProxyMark : cfg.TunMark;
  const std::string umask = maskToUMask(tproxy ? cfg.TProxyMask : cfg.TunMask);
  const std::string tcp_udp = "{ tcp, udp }";
  auto rule = [&](const char* chain, std::vector<std::string> tail) {
    std::vector<std::string> args = {"add", "rule", "inet", "fw4", chain, "iifname", lan};
    args.insert(args.end(), tail.begin(), tail.end());
    nftRun(ctx, std::move(args));
  };
  nftRun(ctx, {"add", "chain", "inet", "fw4", kNftChain,
               "{ type filter hook prerouting priority mangle; policy accept; }"});
  nftRun(ctx, {"add", "chain", "inet", "fw4", kNftDNSChain,
               "{ type nat hook prerouting priority dstnat; policy accept; }"});
  rule(kNftChain,
       {"meta", "l4proto", tcp_udp, "th", "dport", "53", "meta", "mark", "set", "mark", "or", kDNSMark});
  if (tproxy) rule(kNftChain, {"meta", "l4proto", tcp_udp, "th", "dport", "53", "return"});
  if (!ipv4.empty()) rule(kNftChain, {"ip", "daddr", ipv4, "return"});
  if (!ipv6.empty()) rule(kNftChain, {"ip6", "daddr", ipv6, "return"});
  const std::vector<std::string> set_mark = {"meta", "mark", "set", "mark", "and", umask, "or", mark};
  auto with_mark = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), set_mark.begin(), set_mark.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  if (tproxy) {
    rule(kNftChain, with_mark({"ip", "daddr", "0.0.0.0/0", "meta", "l4proto", tcp_udp},
                              {"tproxy", "ip", "to", "127.0.0.1:" + cfg.TProxyPort, "counter", "accept"}));
    rule(kNftChain, with_mark({"meta", "l4proto", tcp_udp},
                              {"tproxy", "to", ":" + cfg.TProxyPort, "counter", "accept"}));
  } else {
    rule(kNftChain, with_mark({"meta", "l4proto", tcp_udp}, {}));
  }
  rule(kNftDNSChain,
       {"meta", "l4proto", tcp_udp, "th", "dport", "53", "redirect", "to", std::string(":") + kDNSPort});
}

void Firewall::addFW4TunAccept(const Context& ctx, const std::string& device) {
  // Quoted as the LAN names are: a device called "accept" or "counter" would
  // otherwise read as a keyword and the rule would fail.
  const std::string tun = NftQuoted(device);
  nftRun(ctx, {"add", "rule", "inet", "fw4", "input", "iifname", tun, "counter", "accept", "comment",
               kRuleComment});
  nftRun(ctx, {"add", "rule", "inet", "fw4", "forward", "iifname", tun, "counter", "accept", "comment",
               kRuleComment});
  nftRun(ctx, {"add", "rule", "inet", "fw4", "forward", "oifname", tun, "counter", "accept", "comment",
               kRuleComment});
}

void Firewall::deleteFW4CommentRules(const Context& ctx, const std::string& chain) {
  std::string listing =
      runner_.CombinedOutput(ctx, "nft", {"-a", "list", "chain", "inet", "fw4", chain}).output;
  const std::string marker = std::string("comment \"") + kRuleComment + "\"";
  for (const std::string& line : platform::Lines(listing)) {
    if (line.find(marker) == std::string::npos) continue;
    auto words = platform::Fields(line);
    // nft reads its arguments joined as one command: only a number may follow
    // "handle" into it.
    for (size_t i = 0; i + 1 < words.size(); ++i)
      if (words[i] == "handle" && IsDecimal(words[i + 1]))
        nftRun(ctx, {"delete", "rule", "inet", "fw4", chain, "handle", words[i + 1]});
  }
}

void Firewall::applyIPTablesV4(const Context& ctx, const std::vector<std::string>& devices,
                               const lifecycleConfig& cfg) {
  applyIPTables(ctx, "iptables", devices, cfg);
}

void Firewall::applyIPTablesV6(const Context& ctx, const std::vector<std::string>& devices,
                               const lifecycleConfig& cfg) {
  applyIPTables(ctx, "ip6tables", devices, cfg);
}

void Firewall::applyIPTables(const Context& ctx, const std::string& ipt,
                             const std::vector<std::string>& devices, const lifecycleConfig& cfg) {
  if (cfg.Enabled && !devices.empty()) {
    addIPTablesDNSChain(ctx, ipt, devices);
    addIPTablesMarkChain(ctx, ipt, devices, cfg);
  } else {
    removeIPTablesChains(ctx, ipt, devices);
  }
  if (!cfg.TunDevice.empty()) applyIPTablesTunAccept(ctx, ipt, cfg);
}

void Firewall::iptablesFreshChain(const Context& ctx, const std::string& ipt, const char* table, const char* chain,
                                  const std::vector<std::string>& devices) {
  iptablesRun(ctx, ipt, {"-t", table, "-N", chain});
  iptablesRun(ctx, ipt, {"-t", table, "-F", chain});
  for (const auto& dev : devices)
    if (!iptablesCheck(ctx, ipt, {"-t", table, "-C", "PREROUTING", "-i", dev, "-j", chain}))
      iptablesRun(ctx, ipt, {"-t", table, "-I", "PREROUTING", "-i", dev, "-j", chain});
}

void Firewall::addIPTablesDNSChain(const Context& ctx, const std::string& ipt,
                                   const std::vector<std::string>& devices) {
  iptablesFreshChain(ctx, ipt, "nat", kIptDNSChain, devices);
  for (const char* proto : {"udp", "tcp"})
    iptablesRun(ctx, ipt,
                {"-t", "nat", "-A", kIptDNSChain, "-p", proto, "--dport", "53", "-j", "REDIRECT", "--to-ports",
                 kDNSPort});
}

void Firewall::addIPTablesMarkChain(const Context& ctx, const std::string& ipt,
                                    const std::vector<std::string>& devices, const lifecycleConfig& cfg) {
  const bool v6 = ipt == "ip6tables";
  const bool tproxy = cfg.EffectiveBackend == "tproxy";
  auto append = [&](std::vector<std::string> rule) {
    std::vector<std::string> args = {"-t", "mangle", "-A", kIptChain};
    args.insert(args.end(), rule.begin(), rule.end());
    iptablesRun(ctx, ipt, std::move(args));
  };
  iptablesFreshChain(ctx, ipt, "mangle", kIptChain, devices);
  for (const char* proto : {"udp", "tcp"})
    append({"-p", proto, "--dport", "53", "-j", "MARK", "--set-xmark", kDNSXMark});
  if (tproxy)
    for (const char* proto : {"udp", "tcp"}) append({"-p", proto, "--dport", "53", "-j", "RETURN"});
  for (const auto& cidr : v6 ? reservedIPv6CIDRs : reservedIPv4CIDRs) append({"-d", cidr, "-j", "RETURN"});
  for (const char* proto : {"tcp", "udp"}) {
    if (tproxy) {
      std::vector<std::string> rule = {"-p", proto, "-j", "TPROXY"};
      if (!v6) rule.insert(rule.end(), {"--on-ip", "127.0.0.1"});
      rule.insert(rule.end(), {"--on-port", cfg.TProxyPort, "--tproxy-mark", cfg.TProxyMark + "/" + cfg.TProxyMask});
      append(std::move(rule));
    } else {
      append({"-p", proto, "-j", "MARK", "--set-xmark", cfg.TunMark + "/" + cfg.TunMask});
    }
  }
}

void Firewall::removeIPTablesChains(const Context& ctx, const std::string& ipt,
                                    const std::vector<std::string>& devices) {
  for (const auto& dev : devices) {
    iptablesDeleteLoop(ctx, ipt, {"-t", "nat", "-D", "PREROUTING", "-i", dev, "-j", kIptDNSChain});
    iptablesDeleteLoop(ctx, ipt, {"-t", "mangle", "-D", "PREROUTING", "-i", dev, "-j", kIptChain});
  }
  iptablesRun(ctx, ipt, {"-t", "nat", "-F", kIptDNSChain});
  iptablesRun(ctx, ipt, {"-t", "nat", "-X", kIptDNSChain});
  iptablesRun(ctx, ipt, {"-t", "mangle", "-F", kIptChain});
  iptablesRun(ctx, ipt, {"-t", "mangle", "-X", kIptChain});
}

void Firewall::applyIPTablesTunAccept(const Context& ctx, const std::string& ipt, const lifecycleConfig& cfg) {
  const std::vector<std::vector<std::string>> accept_rules = {
      {"INPUT", "-i", cfg.TunDevice, "-j", "ACCEPT"},
      {"FORWARD", "-i", cfg.TunDevice, "-j", "ACCEPT"},
      {"FORWARD", "-o", cfg.TunDevice, "-j", "ACCEPT"},
  };
  const bool want = cfg.Enabled && cfg.EffectiveBackend == "tun";
  for (const auto& rule : accept_rules) {
    auto with = [&](const char* op) {
      std::vector<std::string> args = {op};
      args.insert(args.end(), rule.begin(), rule.end());
      return args;
    };
    if (!want)
      iptablesDeleteLoop(ctx, ipt, with("-D"));
    else if (!iptablesCheck(ctx, ipt, with("-C")))
      iptablesRun(ctx, ipt, with("-I"));
  }
}

platform::Status Firewall::ensureFirewallInclude(const Context& ctx) {
  const std::string registered = std::string("path='") + kFirewallIncludeScript + "'";
  if (readPlainCommand(ctx, runner_, "uci", {"-q", "show", "firewall"}).find(registered) != std::string::npos)
    return {};
  auto backend = firewallBackend(ctx);
  if (!backend) return backend.err();

  // The section `uci add` creates is the one it names: taking "the last
  // include" instead would point the user's own include at our script when
  // the add fails. A failed step takes the new section out again, so a later
  // commit by anyone publishes no half-made include.
  const platform::Error add_failed = platform::fail("firewall_include_add_failed");
  auto added = runner_.Output(ctx, "uci", {"-q", "add", "firewall", "include"});
  const std::string name = platform::TrimSpace(added.output);
  if (!added.ok() || name.empty() || name.find_first_of(" \t\n.=") != std::string::npos) return add_failed;
  const std::string section = "firewall." + name;
  const std::vector<std::string> sets = {
      section + ".type=script",
      section + ".path=" + kFirewallIncludeScript,
      section + (*backend == "fw4" ? ".fw4_compatible=1" : ".reload=1"),
  };
  for (const auto& set : sets) {
    if (!runner_.CombinedOutput(ctx, "uci", {"-q", "set", set}).ok()) {
      (void)runner_.CombinedOutput(ctx, "uci", {"-q", "delete", section});
      return add_failed;
    }
  }
  return runner_.Run(ctx, "uci", {"-q", "commit", "firewall"});
}

}  // namespace vexa::router::service
