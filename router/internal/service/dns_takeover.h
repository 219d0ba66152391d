// DNSTakeover: dnsmasq's upstream settings while the proxy service is on.
// The LAN's DNS queries reach the kernel through the firewall's redirect; the
// router's own dnsmasq is pointed at the real upstream servers: the WAN's
// automatic resolver file, else the WAN's DNS servers, else a fixed fallback
// list. The user's settings (noresolv, resolvfile, the server list of the
// first dnsmasq section) are saved once before the first takeover and put
// back by the restore, which then drops the backup: the next takeover saves
// whatever the user has set by then.
//
// Backup file (plain text, each line ending in a newline):
//   noresolv=VALUE
//   resolvfile=VALUE
//   server=VALUE      one line per server list entry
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

  platform::Runner& runner_;
  DNSTakeoverOptions options_;
};

// Whether an nslookup output shows a resolved address.
bool dnsOK(std::string_view output);

// The values of every line of `uci show` output for one option ("pkg.section.option='a' 'b'"),
// with uci's quoting undone ('\'' is a quote); lines of another form give nothing.
std::vector<std::string> uciShowValues(std::string_view shown);

}  // namespace vexa::router::service
