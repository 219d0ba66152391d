#include "router/internal/service/dns_takeover.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "router/internal/config/build_values.h"
#include "router/internal/platform/files.h"
#include "router/internal/platform/json_reader.h"
#include "router/internal/platform/text.h"
#include "router/internal/service/state_file.h"
#include "router/internal/service/uci_show.h"

namespace vexa::router::service {

namespace {

// dnsmasq's settings are those of the first dnsmasq section of dhcp.
constexpr const char* kDhcpPackage = "dhcp";
constexpr const char* kSection = "@dnsmasq[0]";
constexpr const char* kBackupName = "dnsmasq.backup";

// An option of the section, as a change of dhcp names it.
std::string Opt(std::string_view option) { return std::string(kSection) + "." + std::string(option); }

// The options the takeover and its restore set; a restore that puts the
// section's order back also deletes and adds others of the section.
const std::vector<std::string> kUpstreamOptions = {"noresolv", "resolvfile", "server"};

bool IsUpstreamOption(std::string_view name) {
  return std::find(kUpstreamOptions.begin(), kUpstreamOptions.end(), name) != kUpstreamOptions.end();
}

const UciOption* Find(const UciSection& section, std::string_view name) {
  for (const auto& o : section.options)
    if (o.name == name) return &o;
  return nullptr;
}

// An option's text as `uci get` prints it: a list's values joined by blanks.
std::optional<std::string> OptionText(const UciSection& section, std::string_view name) {
  const UciOption* o = Find(section, name);
  if (!o) return std::nullopt;
  std::string text;
  for (size_t i = 0; i < o->values.size(); ++i) text += (i ? " " : "") + o->values[i];
  return text;
}

DnsmasqUpstream UpstreamOf(const UciSection& section) {
  DnsmasqUpstream u{OptionText(section, "noresolv"), OptionText(section, "resolvfile"), {}};
  if (const UciOption* o = Find(section, "server")) u.servers = o->values;
  return u;
}

// Whether the first dnsmasq section of a commit's result holds `want`.
UciChange::Holds Holding(const DnsmasqUpstream& want) {
  return [want](const std::vector<UciSection>& sections) {
    for (const auto& section : sections)
      if (section.type == "dnsmasq") return UpstreamOf(section) == want;
    return false;
  };
}

struct Backup {
  std::string noresolv, resolvfile;
  std::vector<std::string> servers;
  std::optional<std::vector<std::string>> order;  // a backup taken before it was kept has none
};

Backup ParseBackup(const std::string& text) {
  Backup b;
  for (const auto& line : platform::Lines(text)) {
    // A later noresolv= or resolvfile= line overrides an earlier one.
    if (line.starts_with("noresolv=")) b.noresolv = line.substr(9);
    else if (line.starts_with("resolvfile=")) b.resolvfile = line.substr(11);
    else if (line.starts_with("server=") && line.size() > 7) b.servers.push_back(line.substr(7));
    else if (line.starts_with("order=")) b.order = platform::Fields(line.substr(6));
  }
  return b;
}

// The option `name` of the restored section, or nothing when it goes.
std::optional<UciOption> Restored(std::string_view name, const DnsmasqUpstream& want) {
  const std::string n(name);
  if (name == "server") {
    if (want.servers.empty()) return std::nullopt;
    return UciOption{n, true, want.servers};
  }
  const auto& value = name == "noresolv" ? want.noresolv : want.resolvfile;
  if (!value) return std::nullopt;
  return UciOption{n, false, {*value}};
}

// The section as the restore leaves it: the backed-up settings among the
// options as they stand, in the order the backup recorded; options added
// since follow in their order, then backed-up settings that had no place.
std::vector<UciOption> RestoredLayout(const UciSection& current, const std::vector<std::string>& order,
                                      const DnsmasqUpstream& want) {
  std::vector<UciOption> layout;
  std::vector<std::string> placed;
  auto place = [&](const std::string& name) {
    if (std::find(placed.begin(), placed.end(), name) != placed.end()) return;
    placed.push_back(name);
    if (IsUpstreamOption(name)) {
      if (auto o = Restored(name, want)) layout.push_back(std::move(*o));
    } else if (const UciOption* o = Find(current, name)) {
      layout.push_back(*o);
    }
  };
  for (const auto& name : order) place(name);
  for (const auto& o : current.options) place(o.name);
  for (const char* name : {"server", "noresolv", "resolvfile"}) place(name);
  return layout;
}

// The strings of the member "dns-server" of a ubus interface status, in
// order (what `jsonfilter -e '@["dns-server"][*]'` prints of them), whatever
// else the reply holds; none from a reply that is not JSON (or nested past
// the reader's bound).
class DNSServerEvents : public platform::JsonEvents {
 public:
  std::vector<std::string> servers;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool string(string_t& s) override {
    if (in_servers_ && depth_ == 2) servers.push_back(std::move(s));
    return true;
  }
  bool start_object(std::size_t) override { return Open(); }
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    named_ = k == "dns-server";
    if (named_) servers.clear();  // a member named twice: the last one counts
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override {
    Open();
    in_servers_ = in_servers_ || (depth_ == 2 && named_);
    return true;
  }
  bool end_array() override {
    if (depth_ == 2) in_servers_ = false;
    return Close();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool Open() {
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }
  int depth_ = 0;
  bool named_ = false;       // the member at hand, one level in, is "dns-server"
  bool in_servers_ = false;  // inside its array
};

std::vector<std::string> WANDNSServers(std::string_view status) {
  DNSServerEvents events;
  if (platform::ParseJsonEvents(status, events)) return {};
  return std::move(events.servers);
}

}  // namespace

std::vector<std::string> UCIShowValues(std::string_view shown) {
  std::vector<std::string> values;
  for (auto& entry : ParseUciShow(shown))
    if (!entry.section) values.insert(values.end(), entry.values.begin(), entry.values.end());
  return values;
}

bool DNSOK(std::string_view output) {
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

DNSTakeover::DNSTakeover(platform::Runner& runner, platform::Clock& clock, DNSTakeoverOptions options)
    : runner_(runner), clock_(clock), options_(std::move(options)) {}

bool DNSTakeover::FileExists(const std::string& path) const { return StateFileExists(path); }

void DNSTakeover::UseAutomaticResolverFile(const Context& ctx, UciChange& change) {
  if (FileExists(options_.resolv_conf_auto))
    (void)change.Stage(ctx, "set", Opt("resolvfile") + "=" + options_.resolv_conf_auto);
  else
    (void)change.Stage(ctx, "delete", Opt("resolvfile"));
}

platform::Result<std::optional<UciSection>> DNSTakeover::ReadSection(const Context& ctx, UciChange& change) {
  auto exported = change.Export(ctx);
  if (!exported) return exported.err();
  auto sections = ParseUciExport(*exported);
  if (!sections) return platform::Fail("uci export dhcp: malformed reply");
  for (auto& section : *sections)
    if (section.type == "dnsmasq") return std::optional<UciSection>(std::move(section));
  return std::optional<UciSection>();
}

platform::Status DNSTakeover::BackupDNSMasq(const Context& ctx, const LifecycleConfig& cfg) {
  const std::string path = JoinPath(cfg.state_dir, kBackupName);
  if (StateFileExists(path)) return {};
  if (auto made = EnsureStateDir(cfg.state_dir); !made) return made;
  // A backup of settings that could not be read would put empty ones back.
  // Only the committed ones are the user's in force: a change they staged
  // and did not apply is no setting to put back.
  auto change = UciChange::Open(runner_, clock_, kDhcpPackage);
  if (!change) return change.err();
  auto read = ReadSection(ctx, *change);
  if (!read) return read.err();
  const UciSection section = read->value_or(UciSection{});
  const DnsmasqUpstream now = UpstreamOf(section);
  std::string text = "noresolv=" + now.noresolv.value_or("") + "\n";
  text += "resolvfile=" + now.resolvfile.value_or("") + "\n";
  // A value with a line break cannot be one line of the file (and dnsmasq
  // would refuse it anyway), so it is left out rather than split.
  for (const auto& server : now.servers)
    if (server.find_first_of("\r\n") == std::string::npos) text += "server=" + server + "\n";
  if (*read) {
    std::string order;
    for (const auto& o : section.options) order += (order.empty() ? "" : " ") + o.name;
    text += "order=" + order + "\n";
  }
  return WriteStateFile(path, text);
}

platform::Result<StepLock> DNSTakeover::Lock(const Context& ctx, platform::Clock& clock) {
  return StepLock::Take(ctx, clock, kDNSLockPath);
}

platform::Status DNSTakeover::Publish(const Context& ctx, UciChange& change, const DnsmasqUpstream& want,
                                      bool as_read) {
  // Without the marker a kill after the commit would go unnoticed, as it
  // always could: the run goes on rather than leave dnsmasq as it is.
  const bool pending = FileExists(options_.restart_marker);
  if (!pending && EnsureStateDir(platform::DirOf(options_.restart_marker)))
    (void)WriteStateFile(options_.restart_marker, "");
  auto committed = change.Commit(ctx, Holding(want), as_read);
  if (committed) RestartDNSMasq(ctx);
  else if (!pending) (void)::unlink(options_.restart_marker.c_str());
  return committed;
}

void DNSTakeover::FinishRestart(const Context& ctx) {
  if (FileExists(options_.restart_marker)) RestartDNSMasq(ctx);
}

std::vector<std::string> DNSTakeover::ServersToAdd(const Context& ctx, const std::string& resolver_file) {
  if (!resolver_file.empty() && FileExists(resolver_file)) return {};
  auto servers = CollectDNSServers(ctx);
  if (servers.empty()) servers = options_.fallback_servers;
  return servers;
}

DnsmasqUpstream DNSTakeover::UpstreamWanted(const Context& ctx) {
  const bool automatic = FileExists(options_.resolv_conf_auto);
  return {std::nullopt, automatic ? std::optional(options_.resolv_conf_auto) : std::nullopt,
          ServersToAdd(ctx, options_.resolv_conf_auto)};
}

bool DNSTakeover::StageUpstream(const Context& ctx, UciChange& change, const std::optional<UciSection>& current,
                                const DnsmasqUpstream& want) {
  const DnsmasqUpstream now = current ? UpstreamOf(*current) : DnsmasqUpstream{};
  // An unknown section gets every step.
  const bool known = current.has_value();
  const bool noresolv = !known || now.noresolv;
  const bool servers = !known || now.servers != want.servers;
  const bool resolvfile = !known || now.resolvfile != want.resolvfile;
  if (!noresolv && !servers && !resolvfile) return false;
  if (noresolv) (void)change.Stage(ctx, "delete", Opt("noresolv"));
  if (servers && (!known || !now.servers.empty())) (void)change.Stage(ctx, "delete", Opt("server"));
  if (resolvfile) UseAutomaticResolverFile(ctx, change);
  if (servers)
    for (const auto& server : want.servers) (void)change.Stage(ctx, "add_list", Opt("server") + "=" + server);
  return true;
}

platform::Status DNSTakeover::PointAtUpstream(const Context& ctx) {
  return Retried([&]() -> platform::Status {
    auto change = UciChange::Open(runner_, clock_, kDhcpPackage);
    if (!change) return change.err();
    auto read = ReadSection(ctx, *change);
    const DnsmasqUpstream want = UpstreamWanted(ctx);
    if (StageUpstream(ctx, *change, read ? *read : std::nullopt, want)) return Publish(ctx, *change, want);
    FinishRestart(ctx);
    return {};
  });
}

void DNSTakeover::RestartDNSMasq(const Context& ctx) {
  (void)runner_.CombinedOutput(ctx, "/etc/init.d/dnsmasq", {"restart"});
  if (!ctx.Done()) (void)::unlink(options_.restart_marker.c_str());
}

platform::Result<bool> DNSTakeover::StageLayout(const Context& ctx, UciChange& change, const UciSection& current,
                                                const std::vector<UciOption>& target) {
  const auto& now = current.options;
  size_t same = 0;
  while (same < now.size() && same < target.size() && now[same] == target[same]) ++same;
  if (same == now.size() && same == target.size()) return false;
  // uci adds an option at the end of its section: the ones from the first
  // difference on go, then come back in their order.
  for (size_t i = same; i < now.size(); ++i)
    if (auto ran = change.Stage(ctx, "delete", Opt(now[i].name)); !ran) return ran.err();
  for (size_t i = same; i < target.size(); ++i) {
    const UciOption& o = target[i];
    if (!o.list) {
      if (auto ran = change.Stage(ctx, "set", Opt(o.name) + "=" + (o.values.empty() ? "" : o.values.front())); !ran)
        return ran.err();
      continue;
    }
    for (const auto& value : o.values)
      if (auto ran = change.Stage(ctx, "add_list", Opt(o.name) + "=" + value); !ran) return ran.err();
  }
  return true;
}

platform::Result<bool> DNSTakeover::StageValues(const Context& ctx, UciChange& change, const UciSection& current,
                                                const DnsmasqUpstream& want) {
  const DnsmasqUpstream now = UpstreamOf(current);
  if (now == want) return false;
  std::vector<std::pair<const char*, std::string>> steps;
  if (Find(current, "server")) steps.emplace_back("delete", Opt("server"));
  for (const auto& server : want.servers) steps.emplace_back("add_list", Opt("server") + "=" + server);
  for (const auto& [name, value] : {std::pair{"noresolv", want.noresolv}, {"resolvfile", want.resolvfile}}) {
    if (value) steps.emplace_back("set", Opt(name) + "=" + *value);
    else if (Find(current, name)) steps.emplace_back("delete", Opt(name));
  }
  for (const auto& [command, entry] : steps)
    if (auto ran = change.Stage(ctx, command, entry); !ran) return ran.err();
  return true;
}

bool DNSTakeover::HasBackup(const LifecycleConfig& cfg) const {
  return StateFileExists(JoinPath(cfg.state_dir, kBackupName));
}

bool DNSTakeover::InPlace(const std::vector<std::string>& state_dirs) const {
  for (const auto& dir : state_dirs)
    if (StateFileExists(JoinPath(dir, kBackupName))) return true;
  return FileExists(options_.restart_marker);
}

platform::Status DNSTakeover::RestoreDNSMasq(const Context& ctx, const LifecycleConfig& cfg) {
  const std::string path = JoinPath(cfg.state_dir, kBackupName);
  auto text = ReadStateFile(path);
  if (!text) {
    FinishRestart(ctx);
    return {};
  }
  const Backup backup = ParseBackup(*text);
  DnsmasqUpstream want;
  if (!backup.noresolv.empty()) want.noresolv = backup.noresolv;
  if (!backup.resolvfile.empty()) want.resolvfile = backup.resolvfile;
  else if (FileExists(options_.resolv_conf_auto)) want.resolvfile = options_.resolv_conf_auto;
  // The backup's servers, else (unless its resolver file exists) the WAN's or the fallback list.
  want.servers = !backup.servers.empty() ? backup.servers : ServersToAdd(ctx, backup.resolvfile);

  // Settings that cannot be read cannot be put back over: the backup waits.
  auto restored = Retried([&]() -> platform::Status {
    auto change = UciChange::Open(runner_, clock_, kDhcpPackage);
    if (!change) return change.err();
    auto read = ReadSection(ctx, *change);
    if (!read) return read.err();
    bool staged = false;
    // Without a dnsmasq section there is nowhere to put them back.
    if (const auto& current = *read) {
      auto stage = backup.order
                       ? StageLayout(ctx, *change, *current, RestoredLayout(*current, *backup.order, want))
                       : StageValues(ctx, *change, *current, want);
      // Half of the user's section is no restore: all of it stays as it was,
      // the change dropped uncommitted.
      if (!stage) return stage.err();
      staged = *stage;
    }
    // The layout adds back options with the values read above: a user's
    // commit since then is staged over again rather than undone.
    if (staged) return Publish(ctx, *change, want, backup.order.has_value());
    FinishRestart(ctx);
    return {};
  });
  if (!restored) return restored;
  // The user's settings are back in dhcp: a backup kept past this point would
  // undo their later edits at every restore.
  (void)::unlink(path.c_str());
  return {};
}

std::vector<std::string> DNSTakeover::CollectDNSServers(const Context& ctx) {
  std::vector<std::string> words;
  for (const char* ifc : {"network.interface.wan", "network.interface.wan6"}) {
    auto status = runner_.Output(ctx, "ubus", {"call", ifc, "status"});
    if (status.ok())
      for (const auto& server : WANDNSServers(status.output))
        for (auto& word : platform::Fields(server)) words.push_back(std::move(word));
  }
  if (!words.empty()) return words;
  // The resolver file netifd writes: the word after each "nameserver ".
  auto resolvers = ReadStateFile(options_.resolv_conf_auto);
  if (!resolvers) return words;
  for (const std::string& line : platform::Lines(*resolvers)) {
    if (!line.starts_with("nameserver ")) continue;
    auto fields = platform::Fields(line);
    if (fields.size() > 1) words.push_back(fields[1]);
  }
  return words;
}

bool DNSTakeover::DNSCheckFailed(const Context& ctx) {
  if (DNSOK(ReadPlainCommand(ctx, runner_, "nslookup", {options_.probe_host}))) return false;
  bool any_ok = false;
  for (const auto& server : options_.probe_servers)
    if (DNSOK(ReadPlainCommand(ctx, runner_, "nslookup", {options_.probe_host, server}))) any_ok = true;
  return !any_ok;
}

}  // namespace vexa::router::service
