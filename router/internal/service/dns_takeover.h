// DNSTakeover: dnsmasq's upstream settings while the proxy service is on.
// The LAN's DNS queries reach the kernel through the firewall's redirect; the
// router's own dnsmasq is pointed at the real upstream servers: the WAN's
// automatic resolver file, else the WAN's DNS servers, else a fixed fallback
// list. The user's settings (noresolv, resolvfile, the server list of the
// first dnsmasq section) are saved once before the first takeover and put
// back by the restore, which then drops the backup: the next takeover saves
// whatever the user has set by then. Callers serialise the takeover and its
// restore (StepLock on kDNSLockPath), so a takeover is never in place
// without a backup of what it replaced.
//
// Both change the three options in uci's staging area and then commit dhcp.
// Changes left staged by a run that was cut short must never be published
// by someone else's commit (the web interface's, a user's): a run that fails
// before its commit takes its staged changes of the three options back
// itself, and while changes are staged a marker in RAM (beside /tmp/.uci,
// so a power cut clears both) lets the next run take back what a killed
// one left. Staged changes of other options and sections are the user's and
// stay.
//
// Backup file (plain text, each line ending in a newline):
//   noresolv=VALUE
//   resolvfile=VALUE
//   server=VALUE      one line per server list entry
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "router/internal/platform/clock.h"
#include "router/internal/platform/context.h"
#include "router/internal/platform/result.h"
#include "router/internal/platform/runner.h"
#include "router/internal/service/lifecycle_config.h"
#include "router/internal/service/step_lock.h"

namespace vexa::router::service {

using platform::Context;

// OpenWrt's resolver file of the WAN connection.
inline constexpr const char* kResolvConfAuto = "/tmp/resolv.conf.d/resolv.conf.auto";

struct DNSTakeoverOptions {
  // Servers used when the WAN names none, in order.
  std::vector<std::string> fallback_servers = {"119.29.29.29", "223.5.5.5", "1.1.1.1"};
  // The name the health probe resolves, and the servers it tries after the
  // default one fails.
  std::string probe_host;
  std::vector<std::string> probe_servers = {"223.5.5.5", "1.1.1.1"};
  std::string resolv_conf_auto = kResolvConfAuto;
  // Present while a run's changes are staged.
  std::string staged_marker = "/var/lock/mihomo-dns.staged";
};

class DNSTakeover {
 public:
  explicit DNSTakeover(platform::Runner& runner, DNSTakeoverOptions options = DefaultOptions());

  // Saves noresolv, resolvfile and the server list once: an existing backup
  // stays. Fails only when the state folder or the file cannot be written.
  platform::Status backupDNSMasq(const Context& ctx, const lifecycleConfig& cfg);
  // Points dnsmasq at the upstream servers (no noresolv, no server list of
  // the user's, the automatic resolver file or the WAN's servers) and
  // commits dhcp; the commit's error. dnsmasq is not restarted here.
  platform::Status pointAtUpstream(const Context& ctx);
  void restartDNSMasq(const Context& ctx);
  // Puts the backed-up settings back, commits dhcp and restarts dnsmasq; a
  // committed restore removes the backup. Without a readable backup nothing
  // is changed: there is nothing of the user's to put back.
  void restoreDNSMasq(const Context& ctx, const lifecycleConfig& cfg);
  // The lock that serialises a takeover and its restore (StepLock on
  // kDNSLockPath), and what a killed takeover or restore left staged taken
  // back under it.
  platform::Result<StepLock> lock(const Context& ctx, platform::Clock& clock);
  // Whether a run was cut short with its changes staged.
  bool interrupted() const;
  // Takes back the staged changes of the three options that an interrupted
  // run left. The caller holds the DNS lock.
  void dropInterruptedChanges();
  std::vector<std::string> collectDNSServers(const Context& ctx);
  // Adds upstream servers unless some are set or `resolver_file` exists.
  void ensureDNSServers(const Context& ctx, const std::string& resolver_file, int servers_set,
                        bool use_fallback);
  // True when name resolution failed through every probe.
  bool dnsCheckFailed(const Context& ctx);

  static DNSTakeoverOptions DefaultOptions();

 private:
  void uci(const Context& ctx, std::vector<std::string> args);
  bool fileExists(const std::string& path) const;
  // The resolvfile option: the automatic file when it exists, else none.
  void useAutomaticResolverFile(const Context& ctx);
  // Marks the staging about to begin.
  void markStaged();
  // Commits dhcp; when that fails (a cancelled caller included), takes the
  // staged changes back. Either way the marker goes. The commit's outcome.
  platform::Status commitOrRevert(const Context& ctx);
  // Takes back the staged changes of the three options, under a context of
  // its own: a caller that went away still leaves nothing staged.
  void revertStaged();

  platform::Runner& runner_;
  DNSTakeoverOptions options_;
};

// Whether an nslookup output shows a resolved address.
bool dnsOK(std::string_view output);

// The values of every line of `uci show` output for one option ("pkg.section.option='a' 'b'"),
// with uci's quoting undone ('\'' is a quote); lines of another form give nothing.
std::vector<std::string> uciShowValues(std::string_view shown);

}  // namespace vexa::router::service
