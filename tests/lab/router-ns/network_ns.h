// A router namespace with a network for vexa-core to control: real nft,
// iptables (legacy or nft variant), ip and dnsmasq inside the namespace's
// own network, stand-ins for OpenWrt's firewalls whose reload really drops
// the rules and runs the registered includes, LAN and TUN devices, ubus
// answers, and a sysctl kept in files. Nothing here reaches the host's
// firewall, routes, DNS or sysctls: SetUp fails a test that would run in the
// host's network namespace.
#pragma once

#include <sys/types.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/lab/router-ns/router_ns.h"

namespace vexa::lab {

enum class FirewallKind {
  kFw4,        // fw4 over nftables
  kFw3Legacy,  // fw3 over iptables-legacy / ip6tables-legacy
  kFw3Nft,     // fw3 over iptables-nft / ip6tables-nft
};

// Where the stand-ins log: "fw4 reload", "include PATH status=N" lines.
inline constexpr const char* kFirewallLog = "/tmp/lab-firewall.log";
// One line per dnsmasq init call: "restart ok" or "restart failed: ...".
inline constexpr const char* kDnsmasqCalls = "/tmp/lab-dnsmasq.calls";
// dnsmasq's own log, queries and forwards included.
inline constexpr const char* kDnsmasqLog = "/tmp/dnsmasq.log";
// Every `sysctl -w` of the file-backed sysctl (UseFileSysctl), one "KEY=VALUE" per line.
inline constexpr const char* kSysctlLog = "/tmp/lab-sysctl.log";
// Every uci run once InterceptUci is in place, its arguments joined by blanks.
inline constexpr const char* kUciLog = "/tmp/lab-uci.log";
// Every nft run once InterceptNft is in place, its arguments joined by blanks.
inline constexpr const char* kNftLog = "/tmp/lab-nft.log";

class NetworkNsTest : public RouterNsTest {
 protected:
  // RouterNsTest's fresh router, plus: the check that this is not the host's
  // network, an /etc/config/firewall with its defaults section only, and the
  // router package's firewall include script (it runs `vexa-core firewall include`).
  void SetUp() override;

  // Installs the stand-in firewall and loads it once. Returns false (and
  // skips the test, saying why) when the kernel lacks what the rules need.
  bool UseFirewall(FirewallKind kind);
  // Runs the firewall's reload (which runs the includes); fails the test when it fails.
  void ReloadFirewall();
  // Lines of kFirewallLog.
  std::vector<std::string> FirewallLog();

  // A bridge (up) and a TUN device.
  void AddBridge(const std::string& name);
  void AddTun(const std::string& name);
  // The answer of `ubus call OBJECT METHOD` ("network.interface.lan", "status").
  void SetUbus(const std::string& object, const std::string& method, const nlohmann::json& reply);
  // The LAN as ubus reports it: its l3_device and device.
  void SetLanDevice(const std::string& device);

  // `nft -j ARGS`, parsed; null when nft fails (no such table or chain).
  nlohmann::json NftJson(const std::vector<std::string>& args);
  // `ip -j ARGS`, parsed; an empty array when ip prints nothing or fails (a
  // routing table that never held a route does not exist).
  nlohmann::json IpJson(const std::vector<std::string>& args);
  // The program's output, which must succeed ("iptables-save", "ip6tables-save", ...).
  std::string Output(const std::string& program, const std::vector<std::string>& args);

  // Makes uci fail ("uci: I/O error", exit 1) whenever its arguments, joined
  // by blanks, match the sh pattern (`-q commit dhcp`, `-q add firewall *`).
  void FailUciWhen(const std::string& pattern);
  // Puts a uci in front of the lab's that logs each run's arguments, joined
  // by blanks, as a line of kUciLog, and that holds back one run whose
  // arguments match the sh pattern `pause` once armed (ArmUciPause): it stops
  // before it runs until ReleaseUci, so a test can interleave a second
  // program with a first one caught inside its critical step.
  void InterceptUci(const std::string& pause = "");
  // Puts an nft in front of the real one that logs each run's arguments,
  // joined by blanks, as a line of kNftLog (standard input passes through).
  void InterceptNft();
  void ArmUciPause();
  // Waits (bounded) until the armed run has stopped; the pid of its uci.
  pid_t WaitUciPaused();
  void ReleaseUci();
  // Puts a full file system (a tiny tmpfs, filled) at `dir`: writes fail with ENOSPC.
  void MountFull(const std::string& dir);
  // The rules of an `inet fw4` chain, each as one line of its statements
  // ("iifname=br-lan l4proto={tcp,udp} th.dport=53 return"), from `nft -j`.
  std::vector<std::string> NftRules(const std::string& chain);

  // Kernel settings kept in files: /proc/sys/net/core and net/ipv4 become
  // copies in this namespace (tmpfs), where of the eight tuned keys only
  // these are, with these values; sysctl becomes the stand-in that writes
  // them (and logs each `-w` to kSysctlLog). A program reading /proc/sys, as
  // the router program does, reads them.
  void UseFileSysctl(const std::map<std::string, std::string>& values);
  static std::string SysctlFile(const std::string& key);
  // Lines of a log file; none when it is missing.
  static std::vector<std::string> Lines(const std::string& path);
};

// The eight tuned keys with values as a fresh kernel might have them
// (udp_mem tab-separated, as the kernel prints it).
std::map<std::string, std::string> UntunedSysctls();

}  // namespace vexa::lab
