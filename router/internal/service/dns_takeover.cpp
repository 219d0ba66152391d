#include "router/internal/service/dns_takeover.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>

#include "router/internal/config/build_values.h"
#include "router/internal/platform/files.h"
#include "router/internal/platform/text.h"
#include "router/internal/service/shell_quote.h"
#include "router/internal/service/state_file.h"
#include "router/internal/service/uci_show.h"

namespace vexa::router::service {

namespace {

// dnsmasq's settings are those of the first dnsmasq section of dhcp.
constexpr const char* kSection = "dhcp.@dnsmasq[0]";
constexpr const char* kBackupName = "dnsmasq.backup";

std::string Opt(const char* option) { return std::string(kSection) + "." + option; }

// The options a takeover and its restore stage; staged changes of any other
// option are the user's.
constexpr const char* kStagedOptions[] = {"noresolv", "resolvfile", "server"};
// Taking staged changes back is quick; a uci that hangs must not hold the caller.
constexpr auto kRevertDeadline = std::chrono::seconds(30);

}  // namespace

std::vector<std::string> uciShowValues(std::string_view shown) {
  std::vector<std::string> values;
  for (auto& entry : parseUciShow(shown))
    if (!entry.section) values.insert(values.end(), entry.values.begin(), entry.values.end());
  return values;
}

bool dnsOK(std::string_view output) {
  if (output.empty()) return false;
  std::string lower(output);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* bad :
       {"can't find", "servfail", "refused", "nxdomain", "timed out", "no servers could be reached"})
    if (lower.find(bad) != std::string::npos) return false;
  return output.find("Address") != std::string_view::npos;
}

DNSTakeoverOptions DNSTakeover::DefaultOptions() {
  DNSTakeoverOptions o;
  o.probe_host = config::kDNSProbeHost;
  return o;
}

DNSTakeover::DNSTakeover(platform::Runner& runner, DNSTakeoverOptions options)
    : runner_(runner), options_(std::move(options)) {}

void DNSTakeover::uci(const Context& ctx, std::vector<std::string> args) {
  args.insert(args.begin(), "-q");
  (void)runner_.CombinedOutput(ctx, "uci", args);
}

bool DNSTakeover::fileExists(const std::string& path) const { return stateFileExists(path); }

void DNSTakeover::useAutomaticResolverFile(const Context& ctx) {
  if (fileExists(options_.resolv_conf_auto))
    uci(ctx, {"set", Opt("resolvfile") + "=" + options_.resolv_conf_auto});
  else
    uci(ctx, {"delete", Opt("resolvfile")});
}

platform::Status DNSTakeover::backupDNSMasq(const Context& ctx, const lifecycleConfig& cfg) {
  const std::string path = JoinPath(cfg.StateDir, kBackupName);
  if (stateFileExists(path)) return {};
  if (auto made = ensureStateDir(cfg.StateDir); !made) return made;
  std::string text =
      "noresolv=" + readPlainCommand(ctx, runner_, "uci", {"-q", "get", Opt("noresolv")}) + "\n";
  text += "resolvfile=" + readPlainCommand(ctx, runner_, "uci", {"-q", "get", Opt("resolvfile")}) + "\n";
  // Every list entry on a line of its own, whatever the section is called. A
  // value with a line break cannot be one line of the file (and dnsmasq
  // would refuse it anyway), so it is left out rather than split.
  auto shown = runner_.Output(ctx, "uci", {"-q", "show", Opt("server")});
  if (shown.ok()) {
    for (const auto& server : uciShowValues(shown.output))
      if (server.find_first_of("\r\n") == std::string::npos) text += "server=" + server + "\n";
  }
  return writeStateFile(path, text);
}

platform::Result<StepLock> DNSTakeover::lock(const Context& ctx, platform::Clock& clock) {
  auto lock = StepLock::Take(ctx, clock, kDNSLockPath);
  if (lock && interrupted()) dropInterruptedChanges();
  return lock;
}

bool DNSTakeover::interrupted() const { return fileExists(options_.staged_marker); }

void DNSTakeover::dropInterruptedChanges() { revertStaged(); }

void DNSTakeover::markStaged() {
  // Without the marker a kill would leave the changes unmarked, as it always
  // could: the run goes on rather than leave dnsmasq as it is.
  if (ensureStateDir(platform::DirOf(options_.staged_marker))) (void)writeStateFile(options_.staged_marker, "");
}

void DNSTakeover::revertStaged() {
  const Context own = platform::WithTimeout(Context::Background(), kRevertDeadline);
  for (const char* option : kStagedOptions) uci(own, {"revert", Opt(option)});
  (void)::unlink(options_.staged_marker.c_str());
}

platform::Status DNSTakeover::commitOrRevert(const Context& ctx) {
  auto committed = runner_.Run(ctx, "uci", {"-q", "commit", "dhcp"});
  if (committed) (void)::unlink(options_.staged_marker.c_str());
  else revertStaged();
  return committed;
}

platform::Status DNSTakeover::pointAtUpstream(const Context& ctx) {
  markStaged();
  uci(ctx, {"delete", Opt("noresolv")});
  uci(ctx, {"delete", Opt("server")});
  useAutomaticResolverFile(ctx);
  ensureDNSServers(ctx, options_.resolv_conf_auto, 0, true);
  return commitOrRevert(ctx);
}

void DNSTakeover::restartDNSMasq(const Context& ctx) {
  (void)runner_.CombinedOutput(ctx, "/etc/init.d/dnsmasq", {"restart"});
}

void DNSTakeover::restoreDNSMasq(const Context& ctx, const lifecycleConfig& cfg) {
  const std::string path = JoinPath(cfg.StateDir, kBackupName);
  auto backup = readStateFile(path);
  if (!backup) return;

  markStaged();
  uci(ctx, {"delete", Opt("server")});
  std::string noresolv, resolvfile;
  int servers = 0;
  for (const auto& line : platform::Lines(*backup)) {
    if (line.starts_with("noresolv=")) {
      noresolv = line.substr(9);
    } else if (line.starts_with("resolvfile=")) {
      resolvfile = line.substr(11);
    } else if (line.starts_with("server=") && line.size() > 7) {
      uci(ctx, {"add_list", Opt("server") + "=" + line.substr(7)});
      ++servers;
    }
  }
  if (!noresolv.empty())
    uci(ctx, {"set", Opt("noresolv") + "=" + noresolv});
  else
    uci(ctx, {"delete", Opt("noresolv")});
  if (!resolvfile.empty())
    uci(ctx, {"set", Opt("resolvfile") + "=" + resolvfile});
  else
    useAutomaticResolverFile(ctx);
  ensureDNSServers(ctx, resolvfile, servers, true);

  // The user's settings are back in dhcp: a backup kept past this point would
  // undo their later edits at every restore.
  if (commitOrRevert(ctx)) (void)::unlink(path.c_str());
  restartDNSMasq(ctx);
}

void DNSTakeover::ensureDNSServers(const Context& ctx, const std::string& resolver_file, int servers_set,
                                   bool use_fallback) {
  if (servers_set != 0) return;
  if (!resolver_file.empty() && fileExists(resolver_file)) return;
  auto servers = collectDNSServers(ctx);
  if (servers.empty() && use_fallback) servers = options_.fallback_servers;
  for (const auto& s : servers) uci(ctx, {"add_list", Opt("server") + "=" + s});
}

std::vector<std::string> DNSTakeover::collectDNSServers(const Context& ctx) {
  std::string out =
      readPlainCommand(ctx, runner_, "sh",
                       {"-c",
                        "for ifc in wan wan6; do ubus call network.interface.$ifc status 2>/dev/null | "
                        "jsonfilter -e '@[\"dns-server\"][*]' 2>/dev/null; done"});
  if (out.empty()) {
    out = readPlainCommand(ctx, runner_, "sh",
                           {"-c", "grep -E '^nameserver ' " + shellQuote(options_.resolv_conf_auto) +
                                      " 2>/dev/null | awk '{print $2}'"});
  }
  return platform::Fields(out);
}

bool DNSTakeover::dnsCheckFailed(const Context& ctx) {
  if (dnsOK(readPlainCommand(ctx, runner_, "nslookup", {options_.probe_host}))) return false;
  bool any_ok = false;
  for (const auto& server : options_.probe_servers)
    if (dnsOK(readPlainCommand(ctx, runner_, "nslookup", {options_.probe_host, server}))) any_ok = true;
  return !any_ok;
}

}  // namespace vexa::router::service
