#include "router/internal/service/diag_pack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>

#include "router/internal/platform/files.h"
#include "router/internal/platform/text.h"
#include "router/internal/service/settings_store.h"
#include "router/internal/service/shell_quote.h"

namespace vexa::router::service {

using platform::TrimSpace;

namespace {

// Settings files and profiles are small; a larger source is not copied whole.
constexpr size_t kMaskedSourceLimit = 16 << 20;

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

void DiagPack::Made(const std::string& entry) {
  ::chmod(EntryPath(entry).c_str(), 0644);
  entries_.push_back(entry);
}

void DiagPack::Put(const std::string& entry, std::string_view text) {
  // The folder is this pack's own, made exclusively: nothing can be planted in it.
  int fd = ::open(EntryPath(entry).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (ok) Made(entry);
  else ::unlink(EntryPath(entry).c_str());
}

void DiagPack::Write(const std::string& entry, std::string text) {
  if (text.empty() || text.back() != '\n') text += '\n';
  Put(entry, text);
}

std::string DiagPack::Output(const std::string& command) {
  return TrimSpace(runner_.CombinedOutput(ctx_, "sh", {"-c", command}).output);
}

void DiagPack::Capture(const std::string& entry, const std::string& command, const std::string& fallback) {
  std::string text = Output(command);
  Write(entry, text.empty() ? fallback : text);
}

void DiagPack::Copy(const std::string& entry, const std::string& source, bool cat) {
  if (!Exists(source)) return Write(entry, "missing");
  const std::string command = cat ? "cat " + ShellQuote(source) + " > " + ShellQuote(EntryPath(entry)) + " 2>/dev/null"
                                  : "cp " + ShellQuote(source) + " " + ShellQuote(EntryPath(entry)) + " 2>/dev/null";
  (void)runner_.CombinedOutput(ctx_, "sh", {"-c", command});
  if (Exists(EntryPath(entry))) Made(entry);
}

void DiagPack::CopyMasked(const std::string& entry, const std::string& source,
                          std::string (*mask)(std::string_view)) {
  if (!Exists(source)) return Write(entry, "missing");
  int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return;
  struct stat st;
  auto text = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)
                  ? platform::ReadAll(fd, source, kMaskedSourceLimit)
                  : platform::Result<std::string>(platform::Fail("not a regular file"));
  ::close(fd);
  if (!text) return;
  Put(entry, mask(*text));
}

void DiagPack::CopyTree(const std::string& entry, const std::string& source) {
  if (!Exists(source)) return Write(entry + ".txt", "missing");
  (void)runner_.CombinedOutput(ctx_, "sh",
                               {"-c", "cp -R " + ShellQuote(source) + " " + ShellQuote(EntryPath(entry)) + " 2>/dev/null"});
  if (Exists(EntryPath(entry))) entries_.push_back(entry);
}

DiagPort DiagnosticsPort(std::string_view stored) {
  int64_t port = 7892;
  const std::string text = TrimSpace(stored);
  // from_chars takes a "-" but no "+": one "+" is taken off first, and no sign may follow it.
  std::string_view digits = text;
  const bool plus = digits.starts_with('+');
  if (plus) digits.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (!digits.empty() && !(plus && digits.front() == '-') && ec == std::errc() &&
      end == digits.data() + digits.size())
    port = value;
  const uint64_t magnitude = port < 0 ? 0 - static_cast<uint64_t>(port) : static_cast<uint64_t>(port);
  char hex[24];
  std::snprintf(hex, sizeof hex, "%s%0*llX", port < 0 ? "-" : "", port < 0 ? 3 : 4,
                static_cast<unsigned long long>(magnitude));
  return {std::to_string(port), hex};
}

namespace {

// Commands whose output goes into an entry of its own and into the summary.
const char* const kUDPSysctlFilter = R"(sysctl -a | grep -E '(^net\.(core|ipv4\.udp|ipv6|netfilter))' 2>/dev/null)";
const char* const kIwprivStat = "command -v iwpriv >/dev/null 2>&1 && iwpriv rai0 stat 2>/dev/null";
const char* const kPreroutingCounters =
    "command -v nft >/dev/null 2>&1 && nft list chain inet fw4 mihomo_prerouting || "
    "iptables -t mangle -L MIHOMO_PREROUTING -n -v --line-numbers 2>/dev/null";

// The kernel's UDP counters and settings and the interfaces' state, each as
// an entry.
void CaptureUDPState(DiagPack& pack) {
  for (const char* name : {"snmp", "netstat", "udp", "udp6", "dev"})
    pack.Copy(std::string("proc_net_") + name + ".txt", std::string("/proc/net/") + name, true);
  pack.Copy("sysctl.conf", "/etc/sysctl.conf", true);
  pack.CopyTree("sysctl.d", "/etc/sysctl.d");

  pack.Capture("sysctl_all.txt", "sysctl -a 2>/dev/null", "sysctl_failed");
  pack.Capture("sysctl_udp_filter.txt", kUDPSysctlFilter, "sysctl_udp_filter_empty");
  pack.Capture("interface_packet_stats.txt", "ip -s link 2>/dev/null", "ip_not_found_or_no_output");
  pack.Capture("interface_packet_stats_verbose.txt", "ip -s -s link 2>/dev/null", "ip_not_found_or_no_output");
  pack.Capture("interface_addresses.txt", "ip address show 2>/dev/null", "ip_not_found_or_no_output");
  pack.Capture("interface_links.txt", "ip link show 2>/dev/null", "ip_not_found_or_no_output");
  pack.Capture("iwpriv_rai0_stat.txt", kIwprivStat, "iwpriv_rai0_stat_unavailable");
  pack.Capture("ss_udp_listeners.txt", "(command -v ss >/dev/null 2>&1 && ss -lnup) 2>/dev/null", "ss_not_found");
  pack.Capture("udp_tproxy_counters.txt", kPreroutingCounters, "mihomo_prerouting_missing");
}

// The socket buffer sysctls, one "key=value" line each, written as an entry;
// the text is returned for the summary.
std::string CaptureUDPBuffers(DiagPack& pack) {
  std::string buffers;
  for (const char* key : {"net.core.rmem_default", "net.core.rmem_max", "net.core.wmem_default", "net.core.wmem_max",
                          "net.core.netdev_max_backlog", "net.ipv4.udp_mem", "net.ipv4.udp_rmem_min",
                          "net.ipv4.udp_wmem_min"}) {
    std::string value = pack.Output("sysctl -n " + ShellQuote(key));
    buffers += std::string(key) + "=" + (value.empty() ? "missing" : value) + "\n";
  }
  pack.Write("udp_buffer_sysctl.txt", buffers);
  return buffers;
}

// The summary: each measurement under its "[name]" header, "missing" for one
// that gave nothing.
void WriteUDPSummary(DiagPack& pack, const std::optional<DiagPort>& port, const std::string& buffers,
                     const std::string& generated_at) {
  // Without the stored port, what depends on it names the failed read: the
  // listeners on a port taken as the default would be another port's.
  auto of_port = [&](auto measure) { return port ? measure(*port) : std::string(kSettingsReadFailed); };
  // The header line and the sockets whose local address ends in the port.
  auto listener = [&](const char* file) {
    return of_port([&](const DiagPort& p) {
      return pack.Output("awk 'NR==1 || index($2, \":" + p.hex + "\")' " + file + " 2>/dev/null");
    });
  };
  std::vector<std::pair<std::string, std::string>> sections = {
      {"generated_at", generated_at},
      {"tproxy_port", of_port([](const DiagPort& p) { return p.decimal; })},
      {"tproxy_port_hex", of_port([](const DiagPort& p) { return p.hex; })},
      {"sysctl_udp_filter", pack.Output(kUDPSysctlFilter)},
      {"proc_net_snmp_udp", pack.Output("awk '/^Udp:/{print}' /proc/net/snmp 2>/dev/null")},
      {"proc_net_snmp_udplite", pack.Output("awk '/^UdpLite:/{print}' /proc/net/snmp 2>/dev/null")},
      {"proc_net_netstat_ipext", pack.Output("awk '/^IpExt:/{print}' /proc/net/netstat 2>/dev/null")},
      {"interface_packet_stats", pack.Output("ip -s link 2>/dev/null")},
      {"iwpriv_rai0_stat", pack.Output(kIwprivStat)},
      {"tproxy_listener_proc_net_udp", listener("/proc/net/udp")},
      {"tproxy_listener_proc_net_udp6", listener("/proc/net/udp6")},
      {"tproxy_listener_ss", of_port([&](const DiagPort& p) {
         return pack.Output("command -v ss >/dev/null 2>&1 && ss -lnup | grep -F " + ShellQuote(":" + p.decimal + " ") +
                            " 2>/dev/null");
       })},
      {"udp_buffer_sysctl", TrimSpace(buffers)},
      {"mihomo_prerouting_counters", pack.Output(kPreroutingCounters)},
  };
  std::string summary;
  for (const auto& [name, content] : sections)
    summary += "[" + name + "]\n" + (content.empty() ? "missing" : content) + "\n\n";
  summary.pop_back();  // one line break after the last content
  pack.Write("udp_packet_loss_summary.txt", summary);
}

}  // namespace

void CollectUDPDiagnostics(DiagPack& pack, const platform::Result<std::string>& tproxy_port,
                           const std::string& generated_at) {
  std::optional<DiagPort> port;
  if (tproxy_port) port = DiagnosticsPort(*tproxy_port);
  CaptureUDPState(pack);
  const std::string buffers = CaptureUDPBuffers(pack);
  WriteUDPSummary(pack, port, buffers, generated_at);
}

std::string FormatBytes(int64_t count) {
  if (count < 0) return "Unknown";
  if (count == 0) return "0 B";
  static const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(count);
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  value = std::round(value * 100) / 100;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f %s", value, units[unit]);
  return buf;
}

}  // namespace vexa::router::service
