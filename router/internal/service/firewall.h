// Firewall: the packet-filter rules that steer the LAN's TCP and UDP traffic
// into the proxy kernel and the LAN's DNS queries to its listener on port
// 1053, and the firewall include that puts them back after every firewall
// reload. On fw4 routers the rules are nftables chains in the firewall's own
// table `inet fw4`; on fw3 routers iptables and ip6tables chains.
//
// The rule commands' results do not fail the apply: a router missing a
// program or a kernel feature gets what it can take, and the apply always
// "succeeds" (what nft refused goes to the audit log, once per change).
// Only the include registration reports failures, since without it a
// firewall reload would silently drop the rules.
//
// The program touches only rules it can tell are its own: its chains (named
// mihomo_*, MIHOMO_*), the jumps into them, and on fw4 the rules of input and
// forward that carry its comment, deleted only in a transaction that can
// tell the table is still the one they were listed from.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "router/internal/config/backend.h"
#include "router/internal/platform/clock.h"
#include "router/internal/platform/context.h"
#include "router/internal/platform/result.h"
#include "router/internal/platform/runner.h"
#include "router/internal/service/firewall_record.h"
#include "router/internal/service/lifecycle_config.h"
#include "router/internal/service/rule_listing.h"

namespace vexa::router::service {

using platform::Context;

// The script the include section names; the router package provides it and
// it runs `vexa-core firewall include`.
inline constexpr const char* kFirewallIncludeScript = "/etc/mihomo/scripts/firewall_include.sh";

// Present, in RAM, while the include of the script is one the user
// switched off, once the audit log has said so.
inline constexpr const char* kIncludeOffMarker = "/var/run/mihomo-include.off";

// Chains of the program's own.
inline constexpr const char* kNftChain = "mihomo_prerouting";
inline constexpr const char* kNftDNSChain = "mihomo_dns_prerouting";
inline constexpr const char* kIptChain = "MIHOMO_PREROUTING";
inline constexpr const char* kIptDNSChain = "MIHOMO_DNS_PREROUTING";
// fw3's accept rules of the tun device, in the filter table: entered from
// INPUT and FORWARD, so that taking them down never takes the user's own
// accept rules of the same device with them.
inline constexpr const char* kIptInputChain = "MIHOMO_INPUT";
inline constexpr const char* kIptForwardChain = "MIHOMO_FORWARD";
// The error of a removal that leaves some of the program's rules.
inline constexpr const char* kRulesLeft = "fw_rules_left";
// The comment of the program's fw4 rules in the firewall's own chains.
inline constexpr const char* kNftRuleComment = "mihomo";
// The kernel's DNS listener, where the LAN's DNS goes.
inline constexpr const char* kDNSListenPort = "1053";

// Destinations that bypass the proxy, in order.
extern const std::vector<std::string> kReservedIPv4CIDRs;
extern const std::vector<std::string> kReservedIPv6CIDRs;

// A name the kernel could give a network device (at most 15 bytes, no white
// space, '/' or ':', not "." or ".."): anything else that a command prints
// where a LAN device is expected names none, and goes into no rule.
bool IsDeviceName(std::string_view name);

// One nft command as its argument words.
using NftCommand = std::vector<std::string>;

// The fw4 rule set an apply puts in place: the program's two chains when the
// LAN has a device nft can name, their rules, then the tun device's accept
// rules in input and forward.
struct Fw4Rules {
  std::vector<NftCommand> chains;
  std::vector<NftCommand> rules;
  // What a listing shows once all of them are in.
  Fw4Shape Shape() const;
};

class Firewall {
 public:
  // `probe` tells which firewall the router runs, once per operation;
  // `clock` dates the audit log's lines.
  Firewall(platform::Runner& runner, config::TProxyProbe& probe, platform::Clock& clock,
           FirewallRecord record = FirewallRecord())
      : runner_(runner), probe_(probe), clock_(clock), record_(std::move(record)) {}

  // Installs the rules when `cfg.enabled`, removes them otherwise. Nothing
  // happens on a router with neither fw4 nor fw3. Fails only where a
  // removal leaves a rule or chain of the program's listed, or cannot tell:
  // "fw_rules_left", with what is left as its detail.
  platform::Status ApplyFirewallRules(const Context& ctx, const LifecycleConfig& cfg);
  // "fw4" or "fw3", or the error "firewall_backend_missing": the probe's
  // answer, asked of the router once per operation.
  platform::Result<std::string> FirewallBackend(const Context& ctx);
  // Whether the program is on the PATH (as sh's `command -v` finds it,
  // without starting a shell).
  bool CommandExists(const Context& ctx, const std::string& name);
  // The LAN's interfaces: ubus's l3_device and device (`ubus call
  // network.interface.lan status`, read as JSON), then network.lan.device
  // and .ifname (one `uci -q show network.lan`); their words in order of
  // first appearance, no repeats, no word the kernel could not take for a
  // device name; possibly none.
  std::vector<std::string> GetLanDevices(const Context& ctx);
  // With `cfg.enabled`: leaves the rules alone when the firewall holds what
  // this apply would leave (FirewallRecord) and what must be there, else
  // replaces the program's chains and commented rules in one nft
  // transaction, so the LAN is steered by the old rules or the new, never by
  // none. When nft refuses the whole twice (a kernel without one of the
  // rules' features, a chain of that name made otherwise), or the table
  // cannot be listed, the rules go in one by one, each taken or refused
  // alone, and what nft took is recorded as what this apply leaves, until an
  // update forgets it (FirewallRecord::ForgetFallbacks); what the removal
  // could not empty keeps its rules and gets no copies. Without it: the
  // chains and commented rules deleted, "fw_rules_left" where a listing
  // still shows some or cannot be made.
  platform::Status ApplyFW4Rules(const Context& ctx, const std::vector<std::string>& devices,
                                 const LifecycleConfig& cfg);
  // The rules an apply with `cfg` puts in place on the LAN `devices`: only
  // values nft reads as given (device names it can write and never takes
  // for a wildcard, marks of at most 32 bits); a rule that would need another
  // is left out, as nft would refuse it.
  static Fw4Rules FW4Rules(const std::vector<std::string>& devices, const LifecycleConfig& cfg);
  // The fw3 rule sets; without `cfg.enabled`, "fw_rules_left" where a chain
  // of the program's is still listed afterwards.
  platform::Status ApplyIPTablesV4(const Context& ctx, const std::vector<std::string>& devices,
                                   const LifecycleConfig& cfg);
  platform::Status ApplyIPTablesV6(const Context& ctx, const std::vector<std::string>& devices,
                                   const LifecycleConfig& cfg);
  // Whether the firewall lists anything of the program's: on fw4 a chain of
  // its own or a rule with its comment in `inet fw4`, on fw3 a chain of its
  // own in iptables-save or ip6tables-save (a jump into one needs the
  // chain). A listing that fails or does not end within a bound counts as
  // something in place, unless fw4's table is gone; none is needed without a
  // firewall.
  bool RulesInPlace(const Context& ctx);
  // Registers the include section, or puts right one of the program's
  // script that this firewall would not run (firewall_include.cpp); one the
  // user switched off stays so, said once in the audit log. Errors:
  // "firewall_backend_missing", "firewall_include_add_failed" (nothing is
  // committed then), the firewall package's read or the commit's.
  platform::Status EnsureFirewallInclude(const Context& ctx);

 private:
  // One read of the firewall package and the change it calls for, `flag`
  // the switch this firewall runs an include by.
  platform::Status EnsureIncludeOnce(const Context& ctx, const std::string& flag);
  // How a replacement of the fw4 rules in one transaction ended.
  enum class Fw4Outcome { kDone, kRefused, kUnlisted };

  // The steps of ApplyFW4Rules (firewall_nft.cpp): the program's part of
  // `inet fw4` as listed (none when it cannot be); the same, with a chain of
  // ours made first when only commented rules of ours are listed, so that
  // a transaction can tell them; whether a listing shows what the rules'
  // `text` left as the record has it; the replacement; the commands run one by one; and
  // the removal of chains and commented rules, which gives what it left of
  // them (none when it cannot tell).
  std::optional<Fw4Listing> ListFW4(const Context& ctx);
  std::optional<Fw4Listing> GuardedListFW4(const Context& ctx);
  // Whether nft lists its tables and `inet fw4` is not among them (the
  // firewall stopped): nothing of the program's can be in place then, though
  // the table cannot be listed.
  bool FW4TableGone(const Context& ctx);
  bool LeftAsApplied(const Fw4Listing& listed, const std::string& text) const;
  // One transaction of nft: the script on nft's standard input, else as its argument.
  bool NftScript(const Context& ctx, const std::string& script);
  Fw4Outcome ReplaceFW4(const Context& ctx, const Fw4Rules& want, const std::string& text,
                        std::optional<Fw4Listing> listed);
  // The one script that turns what is listed into `want` (empty when nothing
  // is listed and nothing wanted). A commented rule is deleted by its handle
  // only beside a chain of ours that the script flushes or deletes: after a
  // firewall reload between the listing and the script that chain is gone,
  // and nft refuses the whole, so a handle that now names someone else's
  // rule never deletes it.
  static std::string FW4Script(const Fw4Listing& listed, const Fw4Rules& want);
  void ApplyFW4OneByOne(const Context& ctx, const Fw4Rules& want, const std::string& text);
  std::optional<Fw4Shape> RemoveFW4Rules(const Context& ctx);
  // The rules of the two chains on the LAN `devices`: the DNS mark, the
  // returns, then the tproxy or the mark.
  static void AddFW4ChainRules(const std::vector<std::string>& devices, const LifecycleConfig& cfg,
                               std::vector<NftCommand>& rules);
  // Audit lines, written when the rules change: a LAN device that
  // `program` cannot name (as `nameable` tells), and the rules nft refused
  // one by one.
  void ReportUnnameable(const std::vector<std::string>& devices, bool (*nameable)(std::string_view),
                        const std::string& program);
  void ReportRefused(const std::vector<NftCommand>& refused, size_t of, const std::string& why);

  // With `cfg.enabled`: leaves iptables alone when it lists, of the program's
  // chains and the jumps into them, what this apply left last time with the
  // same commands (FirewallRecord), and every chain the apply makes; else
  // runs them, and records what they left when the listing shows it. Without
  // it, removes what a listing shows of the program's chains.
  platform::Status ApplyIPTables(const Context& ctx, const std::string& program,
                                 const std::vector<std::string>& devices, const LifecycleConfig& cfg);
  // The program's lines of `-S` of the nat, mangle and filter tables and the
  // chains they show, and the tables that cannot be listed (ip6tables' nat
  // on a kernel without IPv6 NAT), each named so in `ours`: no chain can be
  // made there either. None when the caller has gone.
  struct IPTablesListing {
    std::string ours;
    IPTablesChains chains;
    std::vector<IPTablesJump> jumps;
    std::vector<std::string> unlisted;
    // Whether it shows every chain of `made` whose table it could list.
    bool Shows(const IPTablesChains& made) const;
    // Whether it could list `table`.
    bool Listed(const std::string& table) const;
  };
  std::optional<IPTablesListing> ListIPTables(const Context& ctx, const std::string& program);
  // The commands of an apply, run through this object's runner: first the
  // listed jumps (none without a listing) that it does not make itself.
  void RunIPTables(const Context& ctx, const std::string& program, const std::vector<std::string>& devices,
                   const LifecycleConfig& cfg, const IPTablesListing* listed);
  // The jumps into the program's chains `listed` shows that an apply with
  // `cfg` on the LAN `devices` does not make: every one where it makes none,
  // else those of another device, match or chain, and second copies.
  static std::vector<IPTablesJump> StaleJumps(const IPTablesListing& listed, const std::vector<std::string>& devices,
                                              const LifecycleConfig& cfg);
  // The steps of ApplyIPTables: the chain that sends the LAN's DNS to the
  // kernel, the chain that marks the LAN's traffic for it (both entered from
  // PREROUTING once per device), the jumps of devices into them, their
  // removal, and the tun device's accept rules, kept in step with the tun
  // mode. A LAN name iptables reads as a wildcard gets no jump.
  void AddIPTablesDNSChain(const Context& ctx, const std::string& program, const std::vector<std::string>& devices);
  void AddIPTablesMarkChain(const Context& ctx, const std::string& program, const std::vector<std::string>& devices,
                            const LifecycleConfig& cfg);
  // The removals take a jump by the forms the program makes, each until it
  // is gone, only from a table `listed` could not show: from one it showed,
  // its jumps went by their listed words first (RunIPTables).
  void RemoveIPTablesJumps(const Context& ctx, const std::string& program, const std::vector<std::string>& devices,
                           const IPTablesListing* listed);
  void RemoveIPTablesChains(const Context& ctx, const std::string& program, const std::vector<std::string>& devices,
                            const IPTablesListing* listed);
  // The accept rules are the program's only inside its chains: those an
  // earlier version put straight into INPUT and FORWARD cannot be told from
  // the user's or a VPN's (copies and order included) and are never taken.
  void ApplyIPTablesTunAccept(const Context& ctx, const std::string& program, const LifecycleConfig& cfg,
                              const IPTablesListing* listed);
  // `chain` of `table` made (or emptied) and entered from `from` by each
  // `match` (none: every packet); a jump is inserted only when its check
  // fails, so a repeated apply leaves one each.
  void IPTablesFreshChain(const Context& ctx, const std::string& program, const char* table, const char* chain,
                          const char* from, const std::vector<std::vector<std::string>>& matches);
  void NftRun(const Context& ctx, std::vector<std::string> args);
  void IPTablesRun(const Context& ctx, const std::string& program, std::vector<std::string> args);
  bool IPTablesCheck(const Context& ctx, const std::string& program, std::vector<std::string> rule);
  void IPTablesDeleteLoop(const Context& ctx, const std::string& program, std::vector<std::string> rule);

  platform::Runner& runner_;
  config::TProxyProbe& probe_;
  platform::Clock& clock_;
  FirewallRecord record_;
};

// `{ "br-lan", "eth1" }`: each name a double-quoted nft string; "" for none.
std::string NftQuotedSet(const std::vector<std::string>& names);
// `{ 10.0.0.0/8, 127.0.0.0/8 }`; "" for none.
std::string NftCIDRSet(const std::vector<std::string>& ranges);
// "0x" and the upper-case hex of the mask's 32-bit complement; a mask that is
// not a number of at most 32 bits gives "0xFFFFFFFF".
std::string MaskToUMask(std::string_view mask);

}  // namespace vexa::router::service
