// What the router's firewall lists of the program's own rules, read back
// before the rules are compared with what an apply would put there, or
// replaced. Only the program's own lines are kept; everything else a listing
// holds (the firewall's own rules, other programs', counters) is skipped.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexa::router::service {

// `nft -s -t -a list table inet fw4` (no counters, no set elements, with
// handles), as nft prints a table: its chains one tab in, their lines two.
struct Fw4Listing {
  // The program's chains whole and its commented rules of input and forward,
  // each line as listed: what is compared, never acted on.
  std::string ours;
  bool chain = false;      // mihomo_prerouting is there
  bool dns_chain = false;  // mihomo_dns_prerouting is there
  // The rules of input and forward that carry the comment "mihomo": the
  // chain and the rule's handle (decimal digits only).
  std::vector<std::pair<std::string, std::string>> commented;
};
Fw4Listing ReadFw4Listing(std::string_view listing);
// A rule's handle as nft prints it: decimal digits, nothing else (it goes
// back into an nft command, which nft reads as words).
bool IsNftHandle(std::string_view word);

// `iptables -t TABLE -S` (or ip6tables'): the lines that name one of the
// program's chains, and in the filter table the accept rules of `tun_device`
// (INPUT -i, FORWARD -i, FORWARD -o); each line as listed, in order.
std::string IPTablesOurs(std::string_view listing, const std::string& tun_device);

}  // namespace vexa::router::service
