// Firewall::EnsureFirewallInclude (firewall.h): the firewall's include
// section that runs the program's script after each firewall (re)load.
//
// An include counts as registered only where the firewall runs it: fw4 runs
// a script include that says fw4_compatible, fw3 runs one at a reload only
// when it says reload, and neither runs one of another type. An include of
// the program's script that lacks what this firewall needs is put right;
// one the user switched off (enabled '0') is theirs: it is said once in the
// audit log and left as it is, and no other is added beside it.
//
// The firewall package is read as committed and changed as the program
// changes every package (uci_change.h): only the include's own lines are
// committed, and what the user staged in the firewall is neither read nor
// published.
#include <unistd.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "router/internal/platform/event_log.h"
#include "router/internal/platform/text.h"
#include "router/internal/service/firewall.h"
#include "router/internal/service/state_file.h"
#include "router/internal/service/uci_change.h"

namespace vexa::router::service {

namespace {

constexpr const char* kFirewallPackage = "firewall";

// The name `uci add` gives a new section: "cfg" and lower-case hex digits.
// Anything else it might print ("@include[-1]", a word of an error) could
// name a section of the user's, which the include's options would rewrite.
bool IsAddedSectionName(std::string_view name) {
  return name.size() > 3 && name.size() <= 32 && name.starts_with("cfg") &&
         name.find_first_not_of("0123456789abcdef", 3) == std::string_view::npos;
}

// A boolean of uci's firewall configuration: "1", "on", "true", "yes" and
// "enabled" are true, "0", "off", "false", "no" and "disabled" false, any
// other value (or none) `otherwise`. Compared as written, as the firewalls
// compare them: "1 " is none of these.
bool UciBool(const std::vector<std::string>* values, bool otherwise) {
  if (!values || values->size() != 1) return otherwise;
  const std::string& v = (*values)[0];
  for (const char* yes : {"1", "on", "true", "yes", "enabled"})
    if (v == yes) return true;
  for (const char* no : {"0", "off", "false", "no", "disabled"})
    if (v == no) return false;
  return otherwise;
}

// Whether the firewall runs an include whose switch `flag` holds `values`:
// fw4 takes "1", "on", "true" and "yes" for fw4_compatible, fw3 only "1",
// "true" and "yes" for reload.
bool SwitchTaken(const std::vector<std::string>* values, const std::string& flag) {
  if (!values || values->size() != 1) return false;
  const std::string& v = (*values)[0];
  return v == "1" || v == "true" || v == "yes" || (flag == "fw4_compatible" && v == "on");
}

// An include section of the firewall package that names the program's script.
struct Include {
  std::string section;  // as a change names it: "@include[0]", "cfg0a1b2c", "mine"
  std::map<std::string, std::vector<std::string>> options;

  const std::vector<std::string>* Option(const std::string& name) const {
    auto it = options.find(name);
    return it == options.end() ? nullptr : &it->second;
  }
  bool SwitchedOff() const { return !UciBool(Option("enabled"), true); }
  // The options this firewall needs for it to run the script, set as it needs them.
  std::vector<std::string> Missing(const std::string& flag) const {
    std::vector<std::string> sets;
    const auto* type = Option("type");
    if (type && (type->size() != 1 || (*type)[0] != "script")) sets.push_back(section + ".type=script");
    if (!SwitchTaken(Option(flag), flag)) sets.push_back(section + "." + flag + "=1");
    return sets;
  }
};

// The include sections of `shown` (`uci show firewall`, names beginning
// "firewall.") whose path is the program's script, in their order.
std::vector<Include> OurIncludes(const std::vector<UciShowEntry>& shown) {
  const std::string prefix = std::string(kFirewallPackage) + ".";
  std::vector<Include> sections;
  std::map<std::string, size_t> index;
  for (const auto& entry : shown) {
    if (!entry.name.starts_with(prefix)) continue;
    const std::string rest = entry.name.substr(prefix.size());
    if (entry.section) {
      if (entry.values == std::vector<std::string>{"include"}) {
        index[rest] = sections.size();
        sections.push_back({rest, {}});
      }
      continue;
    }
    const size_t dot = rest.rfind('.');
    if (dot == std::string::npos) continue;
    if (auto it = index.find(rest.substr(0, dot)); it != index.end())
      sections[it->second].options[rest.substr(dot + 1)] = entry.values;
  }
  std::vector<Include> ours;
  for (auto& s : sections)
    if (const auto* path = s.Option("path"); path && *path == std::vector<std::string>{kFirewallIncludeScript})
      ours.push_back(std::move(s));
  return ours;
}

// Whether the firewall package, as a commit would leave it, has an include
// of the program's script that this firewall runs.
UciChange::Holds Registered(const std::string& flag) {
  return [flag](const std::vector<UciSection>& sections) {
    for (const auto& s : sections) {
      if (s.type != "include") continue;
      Include include{s.name, {}};
      for (const auto& o : s.options) include.options[o.name] = o.values;
      const auto* path = include.Option("path");
      if (path && *path == std::vector<std::string>{kFirewallIncludeScript} && !include.SwitchedOff() &&
          include.Missing(flag).empty())
        return true;
    }
    return false;
  };
}

}  // namespace

platform::Status Firewall::EnsureFirewallInclude(const Context& ctx) {
  auto backend = FirewallBackend(ctx);
  if (!backend) return backend.err();
  const std::string flag = *backend == "fw4" ? "fw4_compatible" : "reload";
  return Retried([&] { return EnsureIncludeOnce(ctx, flag); });
}

platform::Status Firewall::EnsureIncludeOnce(const Context& ctx, const std::string& flag) {
  auto change = UciChange::Open(runner_, clock_, kFirewallPackage);
  if (!change) return change.err();
  auto shown = change->Show(ctx);
  if (!shown) return shown.err();
  const std::vector<Include> ours = OurIncludes(*shown);

  std::vector<std::string> sets;
  bool switched_off = false;
  for (const auto& include : ours) {
    if (include.SwitchedOff()) {
      switched_off = true;
      continue;
    }
    const auto missing = include.Missing(flag);
    // One the firewall runs: registered, nothing to do.
    if (missing.empty()) {
      (void)::unlink(kIncludeOffMarker);
      return {};
    }
    sets.insert(sets.end(), missing.begin(), missing.end());
  }
  if (switched_off) {
    if (!StateFileExists(kIncludeOffMarker)) {
      platform::AppendFailure(clock_, "fw_include_disabled",
                              platform::Fail("the include of " + std::string(kFirewallIncludeScript) +
                                             " is switched off: a firewall reload leaves the LAN unsteered"));
      (void)WriteStateFile(kIncludeOffMarker, "");
    }
    return {};
  }
  (void)::unlink(kIncludeOffMarker);

  if (ours.empty()) {
    // The section `uci add` creates is the one it names: taking "the last
    // include" instead would point the user's own include at our script
    // when the add fails. A step that fails drops the change whole.
    const platform::Error add_failed = platform::Fail("firewall_include_add_failed");
    auto added = change->AddSection(ctx, "include");
    const std::string name = platform::TrimSpace(added.output);
    if (!added.ok() || !IsAddedSectionName(name)) return add_failed;
    sets = {name + ".type=script", name + ".path=" + kFirewallIncludeScript, name + "." + flag + "=1"};
    for (const auto& set : sets)
      if (!change->Stage(ctx, "set", set)) return add_failed;
    return change->Commit(ctx, Registered(flag));
  }
  for (const auto& set : sets)
    if (auto staged = change->Stage(ctx, "set", set); !staged) return staged;
  return change->Commit(ctx, Registered(flag));
}

}  // namespace vexa::router::service
