// Firewall's fw4 rules (firewall.h): the program's two chains in `inet fw4`
// and the tun device's commented accept rules in input and forward, compared
// with what an apply would leave and replaced in one nft transaction.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "router/internal/platform/event_log.h"
#include "router/internal/platform/text.h"
#include "router/internal/service/firewall.h"

namespace vexa::router::service {

namespace {

// Marks LAN DNS packets so the kernel can tell them apart; fw4 ORs the bit in.
constexpr const char* kNftDNSMark = "0x8000";
// How the program's chains are made: the one that marks the LAN's traffic
// (and, for tproxy, hands it over), and the one that redirects its DNS.
constexpr const char* kNftChainSpec = "{ type filter hook prerouting priority mangle; policy accept; }";
constexpr const char* kNftDNSChainSpec = "{ type nat hook prerouting priority dstnat; policy accept; }";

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

// A name nft writes and reads back as itself, and matches as itself: nft
// takes no escapes in its strings, so a name with a double quote, a
// backslash or a control byte cannot be written (the quote would end the
// string), and a '*' makes it a wildcard ("br*" every bridge, "*" refused
// outright, failing the whole set). No rule can match such a name.
bool NftNameable(std::string_view name) {
  for (unsigned char c : name)
    if (c == '"' || c == '\\' || c == '*' || c < 0x20 || c == 0x7f) return false;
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

// Where a command's rule goes in a shape: the counter of its chain.
int* ShapeCounter(Fw4Shape& shape, const std::string& chain) {
  if (chain == kNftChain) return &shape.chain;
  if (chain == kNftDNSChain) return &shape.dns_chain;
  if (chain == "input") return &shape.input;
  if (chain == "forward") return &shape.forward;
  return nullptr;
}

// Whether a listing of `shape` shows anything of the program's: one that
// shows nothing is never recorded as what an apply left (a firewall reloaded
// in between, or nft refusing every rule for a moment, would then be taken
// for an apply's whole outcome).
bool ShowsOurs(const Fw4Shape& shape) { return shape != Fw4Shape{}; }

// The first line of nft's complaint.
std::string FirstLine(const std::string& output) {
  const auto lines = platform::Lines(output);
  return lines.empty() ? "" : platform::TrimSpace(lines.front());
}

}  // namespace

Fw4Shape Fw4Rules::Shape() const {
  Fw4Shape shape;
  for (const auto& command : chains)
    if (int* n = ShapeCounter(shape, command[4])) *n = 0;
  for (const auto& command : rules)
    if (int* n = ShapeCounter(shape, command[4])) ++*n;
  return shape;
}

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

platform::Status Firewall::ApplyFW4Rules(const Context& ctx, const std::vector<std::string>& devices,
                                         const LifecycleConfig& cfg) {
  if (!cfg.enabled) {
    auto left = RemoveFW4Rules(ctx);
    if (!left) return platform::Fail(kRulesLeft, "nft: what is left cannot be listed");
    if (ShowsOurs(*left)) return platform::Fail(kRulesLeft, "nft: " + left->Word());
    return {};
  }
  const Fw4Rules want = FW4Rules(devices, cfg);
  // The names left out belong to the rules' text: a LAN that gains one is
  // told at its first apply, as a change of the rules is.
  std::string text = NftText(want.chains) + NftText(want.rules);
  for (const auto& device : devices)
    if (!NftNameable(device)) text += "# left out: " + NftQuoted(device) + "\n";
  auto listed = ListFW4(ctx);
  if (listed && LeftAsApplied(*listed, text)) return {};
  ReportUnnameable(devices, NftNameable, "nft");
  if (ReplaceFW4(ctx, want, text, std::move(listed)) != Fw4Outcome::kDone) ApplyFW4OneByOne(ctx, want, text);
  return {};
}

bool Firewall::LeftAsApplied(const Fw4Listing& listed, const std::string& text) const {
  return record_.Holds("fw4", text, listed.ours, listed.shape.Word());
}

bool Firewall::NftScript(const Context& ctx, const std::string& script) {
  if (runner_.CombinedOutput(ctx, "nft", {"-f", "-"}, script).ok()) return true;
  // nft reads a script given as its argument alike and commits it as one
  // transaction too; an nft that cannot read its standard input (no
  // /dev/stdin) takes it so.
  return !ctx.Done() && runner_.CombinedOutput(ctx, "nft", {script}).ok();
}

std::optional<Fw4Listing> Firewall::ListFW4(const Context& ctx) {
  auto listed = runner_.Output(ctx, "nft", {"-s", "-t", "-a", "list", "table", "inet", "fw4"});
  if (!listed.ok()) return std::nullopt;
  return ReadFw4Listing(listed.output);
}

bool Firewall::FW4TableGone(const Context& ctx) {
  auto tables = runner_.Output(ctx, "nft", {"list", "tables"});
  if (!tables.ok()) return false;
  const auto lines = platform::Lines(tables.output);
  return std::none_of(lines.begin(), lines.end(), [](const std::string& line) {
    return platform::Fields(line) == std::vector<std::string>{"table", "inet", "fw4"};
  });
}

std::optional<Fw4Listing> Firewall::GuardedListFW4(const Context& ctx) {
  auto listed = ListFW4(ctx);
  if (!listed || listed->commented.empty() || listed->shape.chain >= 0 || listed->shape.dns_chain >= 0)
    return listed;
  // An empty chain with policy accept steers nothing; a script that wants
  // no chains deletes it again with the commented rules. The filter chain:
  // a kernel without nft's nat (where the TUN backend's accept rules are
  // all there is to take down) refuses the other.
  NftRun(ctx, {"add", "chain", "inet", "fw4", kNftChain, kNftChainSpec});
  return ListFW4(ctx);
}

// Up to two transactions, each from a listing of its own: a firewall reload
// between the listing and the transaction (which then fails on a chain of
// ours that is gone), or between the transaction and the listing after it
// (which then shows less than was put in), costs one more. Only a listing
// that shows all that was put in is recorded.
Firewall::Fw4Outcome Firewall::ReplaceFW4(const Context& ctx, const Fw4Rules& want, const std::string& text,
                                          std::optional<Fw4Listing> listed) {
  const Fw4Shape put = want.Shape();
  bool refused = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (listed && !listed->commented.empty() && listed->shape.chain < 0 && listed->shape.dns_chain < 0)
      listed = GuardedListFW4(ctx);
    if (!listed) return refused ? Fw4Outcome::kRefused : Fw4Outcome::kUnlisted;
    const std::string script = FW4Script(*listed, want);
    if (script.empty()) {
      if (listed->shape == put) record_.Remember("fw4", text, listed->ours, put.Word());
      return Fw4Outcome::kDone;
    }
    refused = !NftScript(ctx, script);
    if (refused && attempt == 1) break;
    listed = ListFW4(ctx);
    if (refused) continue;
    if (listed && listed->shape == put) record_.Remember("fw4", text, listed->ours, put.Word());
    if (!listed || listed->shape == put) return Fw4Outcome::kDone;
  }
  return refused ? Fw4Outcome::kRefused : Fw4Outcome::kDone;
}

std::string Firewall::FW4Script(const Fw4Listing& listed, const Fw4Rules& want) {
  std::string script;
  const std::pair<const char*, bool> own[] = {{kNftChain, listed.shape.chain >= 0},
                                              {kNftDNSChain, listed.shape.dns_chain >= 0}};
  bool guarded = false;
  for (auto [chain, there] : own) {
    // Emptied before anything else: the chains stay hooked while their
    // rules are swapped, and a chain gone since the listing fails the whole.
    if (there) script += std::string("flush chain inet fw4 ") + chain + "\n";
    guarded = guarded || there;
  }
  if (guarded)
    for (const auto& [chain, handle] : listed.commented)
      script += "delete rule inet fw4 " + chain + " handle " + handle + "\n";
  if (!want.chains.empty()) {
    script += NftText(want.chains);  // made when missing
  } else {
    for (auto [chain, there] : own)
      if (there) script += std::string("delete chain inet fw4 ") + chain + "\n";
  }
  return script + NftText(want.rules);
}

void Firewall::ApplyFW4OneByOne(const Context& ctx, const Fw4Rules& want, const std::string& text) {
  std::optional<Fw4Shape> left = RemoveFW4Rules(ctx);
  // What the removal could not empty stays as it is: rules added beside it
  // would be copies, more at every apply. The LAN keeps the old rules.
  // (Where nothing can be listed, the rules go in as before.)
  const std::optional<Fw4Shape> removed = left;
  auto kept = [&](const std::string& chain) {
    if (!removed) return false;
    if (chain == kNftChain) return removed->chain > 0;
    if (chain == kNftDNSChain) return removed->dns_chain > 0;
    return removed->input > 0 || removed->forward > 0;
  };
  std::vector<NftCommand> refused;
  std::string why;
  size_t kept_rules = 0;
  for (const auto* commands : {&want.chains, &want.rules}) {
    for (const auto& command : *commands) {
      if (kept(command[4])) {
        kept_rules += commands == &want.rules;
        continue;
      }
      auto run = runner_.CombinedOutput(ctx, "nft", command);
      if (!run.ok()) {
        if (commands == &want.rules) refused.push_back(command);
        if (why.empty()) why = FirstLine(run.output);
        continue;
      }
      int* n = left ? ShapeCounter(*left, command[4]) : nullptr;
      if (n && commands == &want.chains) *n = 0;
      if (n && commands == &want.rules && *n >= 0) ++*n;
    }
  }
  // What nft took is what this apply leaves: recorded, so that the next
  // apply finds it in place and changes nothing, until an update tries the
  // whole again.
  if (auto after = ListFW4(ctx); after && left && after->shape == *left && ShowsOurs(*left))
    record_.Remember("fw4", text, after->ours, left->Word(), true);
  if (!refused.empty()) ReportRefused(refused, want.rules.size(), why);
  if (kept_rules != 0)
    platform::AppendFailure(clock_, "fw_rules_kept",
                            platform::Fail("nft refused to replace " + std::to_string(kept_rules) + " of " +
                                               std::to_string(want.rules.size()) + " rules: the earlier stay",
                                           why));
}

std::optional<Fw4Shape> Firewall::RemoveFW4Rules(const Context& ctx) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto listed = GuardedListFW4(ctx);
    if (!listed) break;
    const std::string script = FW4Script(*listed, Fw4Rules{});
    if (script.empty()) return listed->shape;
    if (NftScript(ctx, script)) return Fw4Shape{};
  }
  // Unlisted, or refused twice: the chains go by their names, which tell
  // them; the commented rules stay until a removal can tell them. What is
  // left is what a listing shows.
  NftRun(ctx, {"delete", "chain", "inet", "fw4", kNftChain});
  NftRun(ctx, {"delete", "chain", "inet", "fw4", kNftDNSChain});
  auto after = ListFW4(ctx);
  if (!after) return FW4TableGone(ctx) ? std::optional(Fw4Shape{}) : std::nullopt;
  return after->shape;
}

Fw4Rules Firewall::FW4Rules(const std::vector<std::string>& devices, const LifecycleConfig& cfg) {
  Fw4Rules want;
  if (!cfg.enabled) return want;
  std::vector<std::string> lan;
  for (const auto& d : devices)
    if (NftNameable(d)) lan.push_back(d);
  if (!lan.empty()) {
    want.chains = {
        {"add", "chain", "inet", "fw4", kNftChain, kNftChainSpec},
        {"add", "chain", "inet", "fw4", kNftDNSChain, kNftDNSChainSpec},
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
       {"meta", "l4proto", tcp_udp, "th", "dport", "53", "meta", "mark", "set", "mark", "or", kNftDNSMark});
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
       {"meta", "l4proto", tcp_udp, "th", "dport", "53", "redirect", "to", std::string(":") + kDNSListenPort});
}

void Firewall::ReportUnnameable(const std::vector<std::string>& devices, bool (*nameable)(std::string_view),
                                const std::string& program) {
  for (const auto& device : devices)
    if (!nameable(device))
      platform::AppendFailure(clock_, "lan_device_refused",
                              platform::Fail(program + " cannot name a LAN device of this name", device));
}

void Firewall::ReportRefused(const std::vector<NftCommand>& refused, size_t of, const std::string& why) {
  // A kernel without nft's tproxy takes every rule but those: say that.
  const bool tproxy = std::all_of(refused.begin(), refused.end(), [](const NftCommand& c) {
    return std::find(c.begin(), c.end(), "tproxy") != c.end();
  });
  platform::AppendFailure(
      clock_, tproxy ? "tproxy_unsupported" : "fw_rules_refused",
      platform::Fail("nft refused " + std::to_string(refused.size()) + " of " + std::to_string(of) + " rules", why));
}

}  // namespace vexa::router::service
