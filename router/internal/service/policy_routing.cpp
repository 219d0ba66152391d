#include "router/internal/service/policy_routing.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "router/internal/service/settings_keys.h"
#include "router/internal/service/shell_quote.h"

namespace vexa::router::service {

namespace {

// Each cleanup loop deletes one copy per run; a bound keeps a rule that keeps
// coming back (or an `ip` that always succeeds) from holding the caller.
constexpr const char* kMaxDeleteRuns = "64";

std::string BoundedDeleteLoop(const std::string& del) {
  return std::string("n=0; while [ $n -lt ") + kMaxDeleteRuns + " ] && " + del +
         " 2>/dev/null; do n=$((n+1)); done";
}

// The rules one backend puts in (a preference, a mark and a table) and the
// route it puts into that table. Prefs and marks are number forms only (the
// settings' normalisers make sure of it), so they go into a script as they
// stand.
struct RuleSet {
  std::string pref, fwmark, table, route;
};

std::vector<RuleSet> RuleSets(const LifecycleConfig& cfg) {
  return {
      {cfg.tproxy_pref, cfg.tproxy_mark + "/" + cfg.tproxy_mask, RoutingTable(cfg.tproxy_table, kDefaultTProxyTable),
       "local default dev lo"},
      {cfg.tun_pref, cfg.tun_mark + "/" + cfg.tun_mask, RoutingTable(cfg.tun_table, kDefaultTunTable),
       "default dev " + ShellQuote(cfg.tun_device)},
  };
}

// The sets of `recorded` whose table `cfg` does not name.
std::vector<RuleSet> RecordedOnly(const LifecycleConfig& cfg, const LifecycleConfig* recorded) {
  if (!recorded) return {};
  const auto named = RuleSets(cfg);
  std::vector<RuleSet> left;
  for (auto& s : RuleSets(*recorded))
    if (std::none_of(named.begin(), named.end(), [&](const RuleSet& n) { return n.table == s.table; }))
      left.push_back(std::move(s));
  return left;
}

}  // namespace

std::string RoutingTable(std::string_view stored, std::string_view def) {
  std::string_view digits = stored;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 20 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::string(def);
  uint64_t v = 0;
  for (char c : digits) {
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return std::string(def);
  }
  if (v == 0 || (v >= 253 && v <= 255)) return std::string(def);
  return std::to_string(v);
}

void PolicyRouting::PolicyRoutingApply(const platform::Context& ctx, const LifecycleConfig& cfg) {
  auto ip = [&](std::vector<std::string> args) { (void)runner_.CombinedOutput(ctx, "ip", args); };
  if (cfg.effective_backend == "tproxy") {
    const std::string table = RoutingTable(cfg.tproxy_table, kDefaultTProxyTable);
    const std::string fwmark = cfg.tproxy_mark + "/" + cfg.tproxy_mask;
    for (const char* family : {"-4", "-6"})
      ip({family, "rule", "add", "pref", cfg.tproxy_pref, "fwmark", fwmark, "table", table});
    for (const char* family : {"-4", "-6"})
      ip({family, "route", "replace", "local", "default", "dev", "lo", "table", table});
    return;
  }
  const std::string table = RoutingTable(cfg.tun_table, kDefaultTunTable);
  const std::string fwmark = cfg.tun_mark + "/" + cfg.tun_mask;
  for (const char* family : {"-4", "-6"})
    ip({family, "rule", "add", "pref", cfg.tun_pref, "fwmark", fwmark, "table", table});
  // The default route into the TUN device only while the device exists.
  const std::string dev = ShellQuote(cfg.tun_device);
  for (const char* family : {"-4", "-6"}) {
    std::string f = family;
    (void)runner_.CombinedOutput(
        ctx, "sh",
        {"-c", "ip " + f + " link show dev " + dev + " >/dev/null 2>&1 && ip " + f +
                   " route replace default dev " + dev + " table " + ShellQuote(table)});
  }
}

bool PolicyRouting::InPlace(const platform::Context& ctx, const LifecycleConfig& cfg,
                            const LifecycleConfig* recorded) {
  auto rules = list_(ctx);
  if (!rules) return true;
  const auto sets = RuleSets(cfg);
  const auto left = RecordedOnly(cfg, recorded);
  return std::any_of(rules->begin(), rules->end(), [&](const platform::RoutingRule& r) {
    const std::string table = std::to_string(r.table), pref = std::to_string(r.priority);
    return std::any_of(sets.begin(), sets.end(), [&](const RuleSet& s) { return s.table == table; }) ||
           std::any_of(left.begin(), left.end(), [&](const RuleSet& s) { return s.table == table && s.pref == pref; });
  });
}

void PolicyRouting::PolicyRoutingCleanup(const platform::Context& ctx, const LifecycleConfig& cfg,
                                         const LifecycleConfig* recorded) {
  const auto sets = RuleSets(cfg);
  std::vector<std::string> steps;
  for (const auto& s : sets) {
    for (const char* f : {"-4", "-6"})
      steps.push_back(BoundedDeleteLoop(std::string("ip ") + f + " rule del pref " + s.pref + " fwmark " +
                                        s.fwmark + " table " + s.table));
    for (const char* f : {"-4", "-6"})
      steps.push_back(BoundedDeleteLoop(std::string("ip ") + f + " rule del table " + s.table));
  }
  for (const auto& s : sets)
    for (const char* f : {"-4", "-6"})
      steps.push_back(std::string("ip ") + f + " route flush table " + s.table + " 2>/dev/null");
  // A table the settings no longer name may be the user's by now: only the
  // program's rules and routes go from it.
  for (const auto& s : RecordedOnly(cfg, recorded)) {
    for (const char* f : {"-4", "-6"})
      steps.push_back(BoundedDeleteLoop(std::string("ip ") + f + " rule del pref " + s.pref + " table " + s.table));
    for (const char* f : {"-4", "-6"})
      steps.push_back(std::string("ip ") + f + " route del " + s.route + " table " + s.table + " 2>/dev/null");
  }
  std::string script;
  for (const auto& step : steps) script += (script.empty() ? "" : "; ") + step;
  (void)runner_.CombinedOutput(ctx, "sh", {"-c", script});
}

}  // namespace vexa::router::service
