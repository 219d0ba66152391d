// Firewall: the packet-filter rules that steer the LAN's TCP and UDP traffic
// into the proxy kernel and the LAN's DNS queries to its listener on port
// 1053, and the firewall include that puts them back after every firewall
// reload. On fw4 routers the rules are nftables chains in the firewall's own
// table `inet fw4`; on fw3 routers iptables and ip6tables chains.
//
// The rule commands' results are not examined: a router missing a program or
// a kernel feature gets what it can take, and the apply always "succeeds".
// Only the include registration reports failures, since without it a
// firewall reload would silently drop the rules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "router/internal/platform/context.h"
#include "router/internal/platform/result.h"
#include "router/internal/platform/runner.h"
#include "router/internal/service/lifecycle_config.h"

namespace vexa::router::service {

using platform::Context;

// The script the include section names; the router package provides it and
// it runs `vexa-core firewall include`.
inline constexpr const char* kFirewallIncludeScript = "/etc/mihomo/scripts/firewall_include.sh";

// Chains of the program's own.
inline constexpr const char* kNftChain = "mihomo_prerouting";
inline constexpr const char* kNftDNSChain = "mihomo_dns_prerouting";
inline constexpr const char* kIptChain = "MIHOMO_PREROUTING";
inline constexpr const char* kIptDNSChain = "MIHOMO_DNS_PREROUTING";

// Destinations that bypass the proxy, in order.
extern const std::vector<std::string> reservedIPv4CIDRs;
extern const std::vector<std::string> reservedIPv6CIDRs;

class Firewall {
 public:
  explicit Firewall(platform::Runner& runner) : runner_(runner) {}

  // Installs the rules when `cfg.Enabled`, removes them otherwise. Nothing
  // happens on a router with neither fw4 nor fw3.
  void applyFirewallRules(const Context& ctx, const lifecycleConfig& cfg);
  // "fw4" or "fw3", or the error "firewall_backend_missing".
  platform::Result<std::string> firewallBackend(const Context& ctx);
  bool commandExists(const Context& ctx, const std::string& name);
  // The LAN's interfaces: ubus's, then network.lan.device, then .ifname; in
  // order of first appearance, no repeats, no word the kernel could not take
  // for a device name; possibly none.
  std::vector<std::string> getLanDevices(const Context& ctx);
  void applyFW4Rules(const Context& ctx, const std::vector<std::string>& devices, const lifecycleConfig& cfg);
  void applyIPTablesV4(const Context& ctx, const std::vector<std::string>& devices,
                       const lifecycleConfig& cfg);
  void applyIPTablesV6(const Context& ctx, const std::vector<std::string>& devices,
                       const lifecycleConfig& cfg);
  // Deletes the rules of an `inet fw4` chain that carry the comment "mihomo",
  // by the decimal handles `nft -a list` shows on their lines.
  void deleteFW4CommentRules(const Context& ctx, const std::string& chain);
  // Registers the include section once. Errors: "firewall_backend_missing",
  // "firewall_include_add_failed" (nothing is committed then), or the commit's.
  platform::Status ensureFirewallInclude(const Context& ctx);

 private:
  // The steps of applyFW4Rules: the two prerouting chains of the LAN (the
  // mark or tproxy chain and the DNS redirect), and the tun device's accept
  // rules in input and forward, marked with the comment "mihomo".
  void addFW4Chains(const Context& ctx, const std::vector<std::string>& devices, const lifecycleConfig& cfg);
  void addFW4TunAccept(const Context& ctx, const std::string& device);
  void applyIPTables(const Context& ctx, const std::string& program, const std::vector<std::string>& devices,
                     const lifecycleConfig& cfg);
  // The steps of applyIPTables: the chain that sends the LAN's DNS to the
  // kernel, the chain that marks the LAN's traffic for it (both entered from
  // PREROUTING once per device), their removal, and the tun device's accept
  // rules, kept in step with the tun mode.
  void addIPTablesDNSChain(const Context& ctx, const std::string& program, const std::vector<std::string>& devices);
  void addIPTablesMarkChain(const Context& ctx, const std::string& program, const std::vector<std::string>& devices,
                            const lifecycleConfig& cfg);
  void removeIPTablesChains(const Context& ctx, const std::string& program, const std::vector<std::string>& devices);
  void applyIPTablesTunAccept(const Context& ctx, const std::string& program, const lifecycleConfig& cfg);
  // `chain` of `table` made (or emptied) and entered from PREROUTING by each
  // device; a jump is inserted only when its check fails, so a repeated apply
  // leaves one per device.
  void iptablesFreshChain(const Context& ctx, const std::string& program, const char* table, const char* chain,
                          const std::vector<std::string>& devices);
  void nftRun(const Context& ctx, std::vector<std::string> args);
  void iptablesRun(const Context& ctx, const std::string& program, std::vector<std::string> args);
  bool iptablesCheck(const Context& ctx, const std::string& program, std::vector<std::string> rule);
  void iptablesDeleteLoop(const Context& ctx, const std::string& program, std::vector<std::string> rule);

  platform::Runner& runner_;
};

// `{ "br-lan", "eth1" }`: each name a double-quoted nft string; "" for none.
std::string nftQuotedSet(const std::vector<std::string>& names);
// `{ 10.0.0.0/8, 127.0.0.0/8 }`; "" for none.
std::string nftCIDRSet(const std::vector<std::string>& ranges);
// "0x" and the upper-case hex of the mask's 32-bit complement; a mask that is
// not a number of at most 32 bits gives "0xFFFFFFFF".
std::string maskToUMask(std::string_view mask);

}  // namespace vexa::router::service
