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
// Both read the section first and change only what differs: when dnsmasq
// already has the settings asked for, nothing is staged, dhcp is not
// committed (its file stays as it is on flash) and dnsmasq keeps running.
// The restore also puts the section's options back in the order they had
// when the backup was taken, so the user's file comes back as it was.
//
// A run cut short between its commit and dnsmasq's restart leaves dnsmasq on
// the settings it had before: a marker in RAM, made before the commit and
// removed once dnsmasq has been restarted, makes the next run restart it
// even when it has nothing to change.
//
// Its changes are made as the program makes every change of a package (a
// UciChange, uci_change.h): read over dhcp as committed, staged in a
// workspace of the program's own and committed alone. What the user staged
// in dhcp and did not apply is neither read, backed up, published nor
// reverted, and a run cut short at any point leaves nothing staged for
// anyone's commit to publish. A commit after which dhcp would not hold what
// the run was to put there (someone committed a change of the section
// between the run's read and its commit, and uci skipped the run's lines)
// writes nothing: the run reads and stages once more, else fails.
//
// Backup file (plain text, each line ending in a newline):
//   noresolv=VALUE
//   resolvfile=VALUE
//   server=VALUE      one line per server list entry
//   order=NAME ...    the section's options in their order
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "router/internal/platform/clock.h"
#include "router/internal/platform/context.h"
#include "router/internal/platform/result.h"
#include "router/internal/platform/runner.h"
#include "router/internal/service/lifecycle_config.h"
#include "router/internal/service/step_lock.h"
#include "router/internal/service/uci_change.h"
#include "router/internal/service/uci_show.h"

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
  // Present from a run's commit of dhcp until dnsmasq has been restarted.
  std::string restart_marker = "/var/lock/mihomo-dns.restart";
};

// The settings of dnsmasq's first section that the takeover and its restore
// change: noresolv and resolvfile when set, the server list.
struct DnsmasqUpstream {
  std::optional<std::string> noresolv;
  std::optional<std::string> resolvfile;
  std::vector<std::string> servers;
  bool operator==(const DnsmasqUpstream&) const = default;
};

class DNSTakeover {
 public:
  // `runner` runs uci and the rest, `clock` paces the wait for dhcp's lock;
  // neither is owned.
  DNSTakeover(platform::Runner& runner, platform::Clock& clock, DNSTakeoverOptions options = DefaultOptions());

  // Saves noresolv, resolvfile, the server list and the section's order
  // once: an existing backup stays. Fails when dhcp cannot be read or the
  // state folder or the file cannot be written.
  platform::Status BackupDNSMasq(const Context& ctx, const LifecycleConfig& cfg);
  // Points dnsmasq at the upstream servers (no noresolv, no server list of
  // the user's, the automatic resolver file or the WAN's servers); when that
  // changed anything, commits dhcp and restarts dnsmasq. The commit's error.
  platform::Status PointAtUpstream(const Context& ctx);
  // Puts the backed-up settings back and, when that changed anything,
  // commits dhcp and restarts dnsmasq; once dhcp holds them, the backup
  // goes. Without a readable backup nothing is changed: there is nothing of
  // the user's to put back. When dhcp cannot be read, or a change or the
  // commit fails, nothing is committed and the backup stays; the failure is
  // returned.
  platform::Status RestoreDNSMasq(const Context& ctx, const LifecycleConfig& cfg);
  // Whether the backup is there (a restore without one has nothing to put back).
  bool HasBackup(const LifecycleConfig& cfg) const;
  // Whether anything of a takeover is in place: its backup in one of the
  // state folders `state_dirs` (a takeover is in force from its backup to
  // its restore), or a run cut short before dnsmasq's restart.
  bool InPlace(const std::vector<std::string>& state_dirs) const;
  // The lock that serialises a takeover and its restore (StepLock on kDNSLockPath).
  platform::Result<StepLock> Lock(const Context& ctx, platform::Clock& clock);
  // The WAN's DNS servers: those ubus reports for wan and wan6 (each reply
  // read as JSON here, no shell or jsonfilter started), else the nameservers
  // of the resolver file; their words, in order.
  std::vector<std::string> CollectDNSServers(const Context& ctx);
  // True when name resolution failed through every probe.
  bool DNSCheckFailed(const Context& ctx);

  static DNSTakeoverOptions DefaultOptions();

 private:
  bool FileExists(const std::string& path) const;
  // The first dnsmasq section as dhcp holds it committed, with `change`'s
  // own lines over it; nothing when dhcp has no such section.
  platform::Result<std::optional<UciSection>> ReadSection(const Context& ctx, UciChange& change);
  // The upstream servers to add when none are set and `resolver_file`
  // (when given) does not exist: the WAN's, else the fallback list.
  std::vector<std::string> ServersToAdd(const Context& ctx, const std::string& resolver_file);
  // What the takeover leaves: no noresolv, the automatic resolver file
  // when it exists, the servers to add.
  DnsmasqUpstream UpstreamWanted(const Context& ctx);
  // Stages the takeover's changes to `want`: those of the four steps that
  // differ from `current`, or all of them when the section is not known.
  // Whether anything was staged.
  bool StageUpstream(const Context& ctx, UciChange& change, const std::optional<UciSection>& current,
                     const DnsmasqUpstream& want);
  // Stages a restore: the options of `current` from the first one that
  // differs from `target` deleted, then `target`'s from there added in
  // order. Whether anything was staged; the first uci run that fails.
  platform::Result<bool> StageLayout(const Context& ctx, UciChange& change, const UciSection& current,
                                     const std::vector<UciOption>& target);
  // Stages a restore from a backup that does not record the order: the
  // backed-up values set again, unless the section holds them already.
  platform::Result<bool> StageValues(const Context& ctx, UciChange& change, const UciSection& current,
                                     const DnsmasqUpstream& want);
  // Commits what `change` staged, unless dhcp would then not hold `want`
  // or, with `as_read`, is no longer as `change` read it
  // (kSettingsChangeDropped), and restarts dnsmasq; the commit's outcome.
  platform::Status Publish(const Context& ctx, UciChange& change, const DnsmasqUpstream& want,
                           bool as_read = false);
  // Restarts dnsmasq when a run was cut short before it did.
  void FinishRestart(const Context& ctx);
  // Restarts dnsmasq; unless its caller went away first, the restart marker goes.
  void RestartDNSMasq(const Context& ctx);
  // The resolvfile option: the automatic file when it exists, else none.
  void UseAutomaticResolverFile(const Context& ctx, UciChange& change);

  platform::Runner& runner_;
  platform::Clock& clock_;
  DNSTakeoverOptions options_;
};

// Whether an nslookup output shows a resolved address.
bool DNSOK(std::string_view output);

// The values of every line of `uci show` output for one option ("pkg.section.option='a' 'b'"),
// with uci's quoting undone ('\'' is a quote); lines of another form give nothing.
std::vector<std::string> UCIShowValues(std::string_view shown);

}  // namespace vexa::router::service
