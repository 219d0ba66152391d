// FirewallRecord: what the program last put in place in the router's
// firewall, kept in RAM (a reboot empties the firewall and the record
// alike). For each rule set ("fw4", "iptables", "ip6tables") it holds a
// digest of the rules applied and a digest of how the firewall listed the
// program's own lines right after. When the rules an apply would put there
// have the first digest and the listing now has the second, the firewall
// holds exactly what that apply would leave, and nothing needs to change.
// The rules' text is never compared with nft's own rendering of it, which
// rewrites sets, masks and numbers and differs between nft's versions.
//
// A record that cannot be read (missing, planted as a FIFO or a link to
// something else, damaged) holds nothing: the next apply replaces the rules
// and records them again. The callers hold the firewall's lock.
#pragma once

#include <string>
#include <string_view>

namespace vexa::router::service {

inline constexpr const char* kFirewallRecordPath = "/var/run/mihomo-firewall.applied";

class FirewallRecord {
 public:
  explicit FirewallRecord(std::string path = kFirewallRecordPath) : path_(std::move(path)) {}

  // Whether `set` was last applied as `rules` and is listed as `listing` now.
  bool Holds(std::string_view set, std::string_view rules, std::string_view listing) const;
  // `set` applied as `rules`, listed as `listing` right after. Best effort:
  // a record that cannot be written only costs the next apply a rebuild.
  void Remember(std::string_view set, std::string_view rules, std::string_view listing);

 private:
  std::string path_;
};

}  // namespace vexa::router::service
