#include "router/internal/service/firewall.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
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
// under 0xf000, fw4 ORs the bit in.
constexpr const char* kDNSMark = "0x8000";
constexpr const char* kDNSXMark = "0x8000/0xf000";
constexpr const char* kDNSPort = "1053";
// A delete loop removes one copy per run; a program that keeps "succeeding"
// (or a rule re-added as fast as it goes) must not hold the caller forever.
constexpr int kMaxDeleteRuns = 64;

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

// A name nft writes and reads back as itself: nft takes no escapes in its
// strings, so a name with a double quote, a backslash or a control byte
// cannot be written (the quote would end the string), and no rule can match it.
bool NftNameable(std::string_view name) {
  for (unsigned char c : name)
    if (c == '"' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  return true;
}

// A packet mark as nft reads it (the base from the prefix, as strtoull's:
// "0x" hexadecimal, a leading "0" octal, else decimal), of at most 32 bits.
// The settings admit signs, 64-bit values and leading zeros, which nft would
// refuse or misread.
bool IsNftMark(std::string_view mark) {
  int base = 10;
  if (mark.size() > 2 && mark[0] == '0' && (mark[1] == 'x' || mark[1] == 'X')) {
    base = 16;
    mark.remove_prefix(2);
  } else if (mark.size() > 1 && mark[0] == '0') {
    base = 8;
  }
  if (mark.empty()) return false;
  uint64_t v = 0;
  for (char c : mark) {
    int d = DigitValue(c);
    if (d >= base) return false;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    if (v > 0xFFFFFFFFull) return false;
  }
  return true;
}

// A port as the settings keep it: decimal, 1 to 65535, no sign or leading zero.
bool IsPort(std::string_view port) {
  if (port.empty() || port.size() > 5 || port[0] == '0' ||
      port.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  return std::stoul(std::string(port)) <= 65535;
}

// The commands as a script reads them, one a line.
std::string NftText(const std::vector<NftCommand>& commands) {
  std::string out;
  for (const auto& words : commands) {
    for (size_t i = 0; i < words.size(); ++i) out += (i ? " " : "") + words[i];
    out += "\n";
  }
  return out;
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

// A runner that runs nothing and writes each command down, one a line: the
// commands of an apply on a firewall that holds none of its rules (every
// check fails, so every insert is written; every delete loop ends at once).
class Transcript : public platform::Runner {
 public:
  std::string text;
  platform::CommandResult Exec(const Context&, const std::string& program,
                               const std::vector<std::string>& args, platform::Capture,
                               std::string_view) override {
    text += program;
    bool asks = false;
    for (const auto& a : args) {
      text += " " + a;
      asks = asks || a == "-C" || a == "-D";
    }
    text += "\n";
    if (asks) return {"", platform::Fail("exit status 1")};
    return {};
  }
};

}  // namespace

std::string NftQuotedSet(const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  for (const auto& n : names) quoted.push_back(NftQuoted(n));
  return JoinSet(quoted);
}

std::string NftCIDRSet(const std::vector<std::string>& ranges) { return JoinSet(ranges); }

std::string MaskToUMask(std::string_view mask) {
  auto v = ParseMask(platform::TrimSpace(mask));
  if (!v) return "0xFFFFFFFF";
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", static_cast<unsigned>(~*v));
  return buf;
}

void Firewall::NftRun(const Context& ctx, std::vector<std::string> args) {
  (void)runner_.CombinedOutput(ctx, "nft", args);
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

void Firewall::ApplyFirewallRules(const Context& ctx, const LifecycleConfig& cfg) {
  auto backend = FirewallBackend(ctx);
  if (!backend) return;
  auto devices = GetLanDevices(ctx);
  if (*backend == "fw3") {
    if (CommandExists(ctx, "iptables")) ApplyIPTablesV4(ctx, devices, cfg);
    if (CommandExists(ctx, "ip6tables")) ApplyIPTablesV6(ctx, devices, cfg);
    return;
  }
  if (CommandExists(ctx, "nft")) ApplyFW4Rules(ctx, devices, cfg);
}

void Firewall::ApplyFW4Rules(const Context& ctx, const std::vector<std::string>& devices,
                             const LifecycleConfig& cfg) {
  if (!cfg.enabled) {
    RemoveFW4Rules(ctx);
    return;
  }
  const Fw4Rules want = FW4Rules(devices, cfg);
  const std::string text = NftText(want.chains) + NftText(want.rules);
  auto listed = ListFW4(ctx);
  if (listed && record_.Holds("fw4", text, listed->ours)) return;
  if (listed) {
    const std::string script = FW4Script(*listed, want);
    if (script.empty()) return;
    if (runner_.CombinedOutput(ctx, "nft", {"-f", "-"}, script).ok()) {
      if (auto after = ListFW4(ctx)) record_.Remember("fw4", text, after->ours);
      return;
    }
  }
  ApplyFW4OneByOne(ctx, want);
}

std::optional<Fw4Listing> Firewall::ListFW4(const Context& ctx) {
  auto listed = runner_.Output(ctx, "nft", {"-s", "-t", "-a", "list", "table", "inet", "fw4"});
  if (!listed.ok()) return std::nullopt;
  return ReadFw4Listing(listed.output);
}

std::string Firewall::FW4Script(const Fw4Listing& listed, const Fw4Rules& want) {
  std::string script;
  for (const auto& [chain, handle] : listed.commented)
    script += "delete rule inet fw4 " + chain + " handle " + handle + "\n";
  if (!want.chains.empty()) {
    // Made when missing, emptied when there: the chains stay hooked while
    // their rules are swapped, within the one transaction.
    script += NftText(want.chains);
    for (const char* chain : {kNftChain, kNftDNSChain})
      script += std::string("flush chain inet fw4 ") + chain + "\n";
  } else {
    for (auto [chain, present] :
         {std::pair{kNftChain, listed.chain}, std::pair{kNftDNSChain, listed.dns_chain}})
      if (present)
        script += std::string("flush chain inet fw4 ") + chain + "\ndelete chain inet fw4 " + chain + "\n";
  }
  return script + NftText(want.rules);
}

void Firewall::ApplyFW4OneByOne(const Context& ctx, const Fw4Rules& want) {
  RemoveFW4Rules(ctx);
  for (const auto* commands : {&want.chains, &want.rules})
    for (const auto& command : *commands) NftRun(ctx, command);
}

void Firewall::RemoveFW4Rules(const Context& ctx) {
  NftRun(ctx, {"delete", "chain", "inet", "fw4", kNftChain});
  NftRun(ctx, {"delete", "chain", "inet", "fw4", kNftDNSChain});
  DeleteFW4CommentRules(ctx, "input");
  DeleteFW4CommentRules(ctx, "forward");
}

Fw4Rules Firewall::FW4Rules(const std::vector<std::string>& devices, const LifecycleConfig& cfg) {
  Fw4Rules want;
  if (!cfg.enabled) return want;
  std::vector<std::string> lan;
  for (const auto& d : devices)
    if (NftNameable(d)) lan.push_back(d);
  if (!lan.empty()) {
    want.chains = {
        {"add", "chain", "inet", "fw4", kNftChain,
         "{ type filter hook prerouting priority mangle; policy accept; }"},
        {"add", "chain", "inet", "fw4", kNftDNSChain,
         "{ type nat hook prerouting priority dstnat; policy accept; }"},
    };
    AddFW4ChainRules(lan, cfg, want.rules);
  }
  if (cfg.effective_backend == "tun" && IsDeviceName(cfg.tun_device) && NftNameable(cfg.tun_device)) {
    // Quoted as the LAN names are: a device called "accept" or "counter"
    // would otherwise read as a keyword and the rule would fail.
    const std::string tun = NftQuoted(cfg.tun_device);
    for (auto [chain, match] :
         {std::pair{"input", "iifname"}, {"forward", "iifname"}, {"forward", "oifname"}})
      want.rules.push_back(
          {"add", "rule", "inet", "fw4", chain, match, tun, "counter", "accept", "comment", kNftRuleComment});
  }
  return want;
}

void Firewall::AddFW4ChainRules(const std::vector<std::string>& devices, const LifecycleConfig& cfg,
                                std::vector<NftCommand>& rules) {
  const bool tproxy = cfg.effective_backend == "tproxy";
  const std::string lan = NftQuotedSet(devices);
  const std::string ipv4 = NftCIDRSet(kReservedIPv4CIDRs);
  const std::string ipv6 = NftCIDRSet(kReservedIPv6CIDRs);
  const std::string mark = tproxy ? cfg.tproxy_mark : cfg.tun_mark;
  const std::string umask = MaskToUMask(tproxy ? cfg.tproxy_mask : cfg.tun_mask);
  const std::string tcp_udp = "{ tcp, udp }";
  auto rule = [&](const char* chain, NftCommand tail) {
    NftCommand args = {"add", "rule", "inet", "fw4", chain, "iifname", lan};
    args.insert(args.end(), tail.begin(), tail.end());
    rules.push_back(std::move(args));
  };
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
  // A mark or port nft would refuse leaves out the rules that need it, as
  // nft would (the settings keep a port within 1..65535 already).
  const bool mark_ok = IsNftMark(mark);
  if (tproxy && mark_ok && IsPort(cfg.tproxy_port)) {
    rule(kNftChain, with_mark({"ip", "daddr", "0.0.0.0/0", "meta", "l4proto", tcp_udp},
                              {"tproxy", "ip", "to", "127.0.0.1:" + cfg.tproxy_port, "counter", "accept"}));
    rule(kNftChain, with_mark({"meta", "l4proto", tcp_udp},
                              {"tproxy", "to", ":" + cfg.tproxy_port, "counter", "accept"}));
  } else if (!tproxy && mark_ok) {
    rule(kNftChain, with_mark({"meta", "l4proto", tcp_udp}, {}));
  }
  rule(kNftDNSChain,
       {"meta", "l4proto", tcp_udp, "th", "dport", "53", "redirect", "to", std::string(":") + kDNSPort});
}

void Firewall::DeleteFW4CommentRules(const Context& ctx, const std::string& chain) {
  std::string listing =
      runner_.CombinedOutput(ctx, "nft", {"-a", "list", "chain", "inet", "fw4", chain}).output;
  const std::string marker = std::string("comment \"") + kNftRuleComment + "\"";
  for (const std::string& line : platform::Lines(listing)) {
    if (line.find(marker) == std::string::npos) continue;
    auto words = platform::Fields(line);
    // nft reads its arguments joined as one command: only a number may follow
    // "handle" into it.
    for (size_t i = 0; i + 1 < words.size(); ++i)
      if (words[i] == "handle" && IsNftHandle(words[i + 1]))
        NftRun(ctx, {"delete", "rule", "inet", "fw4", chain, "handle", words[i + 1]});
  }
}

void Firewall::ApplyIPTablesV4(const Context& ctx, const std::vector<std::string>& devices,
                               const LifecycleConfig& cfg) {
  ApplyIPTables(ctx, "iptables", devices, cfg);
}

void Firewall::ApplyIPTablesV6(const Context& ctx, const std::vector<std::string>& devices,
                               const LifecycleConfig& cfg) {
  ApplyIPTables(ctx, "ip6tables", devices, cfg);
}

void Firewall::ApplyIPTables(const Context& ctx, const std::string& ipt,
                             const std::vector<std::string>& devices, const LifecycleConfig& cfg) {
  if (!cfg.enabled) {
    RunIPTables(ctx, ipt, devices, cfg);
    return;
  }
  Transcript fresh;
  config::TProxyProbe unused(fresh);
  Firewall(fresh, unused).RunIPTables(ctx, ipt, devices, cfg);
  auto listed = ListIPTables(ctx, ipt, cfg.tun_device);
  if (listed && record_.Holds(ipt, fresh.text, *listed)) return;
  RunIPTables(ctx, ipt, devices, cfg);
  if (auto after = ListIPTables(ctx, ipt, cfg.tun_device)) record_.Remember(ipt, fresh.text, *after);
}

std::optional<std::string> Firewall::ListIPTables(const Context& ctx, const std::string& ipt,
                                                  const std::string& tun_device) {
  std::string ours;
  for (const char* table : {"nat", "mangle", "filter"}) {
    auto listed = runner_.Output(ctx, ipt, {"-t", table, "-S"});
    if (!listed.ok()) return std::nullopt;
    ours += std::string(table) + ":\n" + IPTablesOurs(listed.output, tun_device);
  }
  return ours;
}

void Firewall::RunIPTables(const Context& ctx, const std::string& ipt,
                           const std::vector<std::string>& devices, const LifecycleConfig& cfg) {
  if (cfg.enabled && !devices.empty()) {
    AddIPTablesDNSChain(ctx, ipt, devices);
    AddIPTablesMarkChain(ctx, ipt, devices, cfg);
  } else {
    RemoveIPTablesChains(ctx, ipt, devices);
  }
  if (!cfg.tun_device.empty()) ApplyIPTablesTunAccept(ctx, ipt, cfg);
}

void Firewall::IPTablesFreshChain(const Context& ctx, const std::string& ipt, const char* table, const char* chain,
                                  const std::vector<std::string>& devices) {
  IPTablesRun(ctx, ipt, {"-t", table, "-N", chain});
  IPTablesRun(ctx, ipt, {"-t", table, "-F", chain});
  for (const auto& dev : devices)
    if (!IPTablesCheck(ctx, ipt, {"-t", table, "-C", "PREROUTING", "-i", dev, "-j", chain}))
      IPTablesRun(ctx, ipt, {"-t", table, "-I", "PREROUTING", "-i", dev, "-j", chain});
}

void Firewall::AddIPTablesDNSChain(const Context& ctx, const std::string& ipt,
                                   const std::vector<std::string>& devices) {
  IPTablesFreshChain(ctx, ipt, "nat", kIptDNSChain, devices);
  for (const char* proto : {"udp", "tcp"})
    IPTablesRun(ctx, ipt,
                {"-t", "nat", "-A", kIptDNSChain, "-p", proto, "--dport", "53", "-j", "REDIRECT", "--to-ports",
                 kDNSPort});
}

void Firewall::AddIPTablesMarkChain(const Context& ctx, const std::string& ipt,
                                    const std::vector<std::string>& devices, const LifecycleConfig& cfg) {
  const bool v6 = ipt == "ip6tables";
  const bool tproxy = cfg.effective_backend == "tproxy";
  auto append = [&](std::vector<std::string> rule) {
    std::vector<std::string> args = {"-t", "mangle", "-A", kIptChain};
    args.insert(args.end(), rule.begin(), rule.end());
    IPTablesRun(ctx, ipt, std::move(args));
  };
  IPTablesFreshChain(ctx, ipt, "mangle", kIptChain, devices);
  for (const char* proto : {"udp", "tcp"})
    append({"-p", proto, "--dport", "53", "-j", "MARK", "--set-xmark", kDNSXMark});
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

void Firewall::RemoveIPTablesChains(const Context& ctx, const std::string& ipt,
                                    const std::vector<std::string>& devices) {
  for (const auto& dev : devices) {
    IPTablesDeleteLoop(ctx, ipt, {"-t", "nat", "-D", "PREROUTING", "-i", dev, "-j", kIptDNSChain});
    IPTablesDeleteLoop(ctx, ipt, {"-t", "mangle", "-D", "PREROUTING", "-i", dev, "-j", kIptChain});
  }
  IPTablesRun(ctx, ipt, {"-t", "nat", "-F", kIptDNSChain});
  IPTablesRun(ctx, ipt, {"-t", "nat", "-X", kIptDNSChain});
  IPTablesRun(ctx, ipt, {"-t", "mangle", "-F", kIptChain});
  IPTablesRun(ctx, ipt, {"-t", "mangle", "-X", kIptChain});
}

void Firewall::ApplyIPTablesTunAccept(const Context& ctx, const std::string& ipt, const LifecycleConfig& cfg) {
  const std::vector<std::vector<std::string>> accept_rules = {
      {"INPUT", "-i", cfg.tun_device, "-j", "ACCEPT"},
      {"FORWARD", "-i", cfg.tun_device, "-j", "ACCEPT"},
      {"FORWARD", "-o", cfg.tun_device, "-j", "ACCEPT"},
  };
  const bool want = cfg.enabled && cfg.effective_backend == "tun";
  for (const auto& rule : accept_rules) {
    auto with = [&](const char* op) {
      std::vector<std::string> args = {op};
      args.insert(args.end(), rule.begin(), rule.end());
      return args;
    };
    if (!want)
      IPTablesDeleteLoop(ctx, ipt, with("-D"));
    else if (!IPTablesCheck(ctx, ipt, with("-C")))
      IPTablesRun(ctx, ipt, with("-I"));
  }
}

platform::Status Firewall::EnsureFirewallInclude(const Context& ctx) {
  const std::string registered = std::string("path='") + kFirewallIncludeScript + "'";
  if (ReadPlainCommand(ctx, runner_, "uci", {"-q", "show", "firewall"}).find(registered) != std::string::npos)
    return {};
  auto backend = FirewallBackend(ctx);
  if (!backend) return backend.err();

  // The section `uci add` creates is the one it names: taking "the last
  // include" instead would point the user's own include at our script when
  // the add fails. A failed step takes the new section out again, so a later
  // commit by anyone publishes no half-made include.
  const platform::Error add_failed = platform::Fail("firewall_include_add_failed");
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
