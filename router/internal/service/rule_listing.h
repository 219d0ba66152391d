// What the router's firewall lists of the program's own rules, read back
// before the rules are compared with what an apply would put there, or
// replaced. Only the program's own lines are kept; everything else a listing
// holds (the firewall's own rules, other programs', counters) is skipped.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexa::router::service {

// Where the program's fw4 rules are, and how many: its two chains (-1 when
// the chain is not there) and its commented rules in input and forward. An
// apply knows what it put in; a listing that does not show as much was taken
// after someone else changed the table (a firewall reload) and is never
// taken for what the apply left.
struct Fw4Shape {
  int chain = -1;      // rules in mihomo_prerouting
  int dns_chain = -1;  // rules in mihomo_dns_prerouting
  int input = 0;       // commented rules in input
  int forward = 0;     // and in forward
  bool operator==(const Fw4Shape&) const = default;
  // One word: "6/1/0/0", a chain that is not there as "-".
  std::string Word() const;
};

// `nft -s -t -a list table inet fw4` (no counters, no set elements, with
// handles), as nft prints a table: its chains one tab in, their lines two.
struct Fw4Listing {
  // The program's chains whole and its commented rules of input and forward,
  // each line as listed: what is compared, never acted on.
  std::string ours;
  Fw4Shape shape;
  // The rules of input and forward that carry the comment "mihomo": the
  // chain and the rule's handle (decimal digits only). A handle is the
  // rule's only while the table is the one listed: nft deletes by it only
  // in a transaction that also needs a chain of ours from that table.
  std::vector<std::pair<std::string, std::string>> commented;
};
Fw4Listing ReadFw4Listing(std::string_view listing);
// A rule's handle as nft prints it: decimal digits, nothing else (it goes
// back into an nft command, which nft reads as words).
bool IsNftHandle(std::string_view word);

// `iptables -t TABLE -S` (or ip6tables'): the lines that name one of the
// program's chains, in order.
std::string IPTablesOurs(std::string_view listing);
// Whether `iptables-save` (or ip6tables-save) shows a chain of the
// program's (":MIHOMO_PREROUTING - [0:0]"): its rules and the jumps into it
// need it made.
bool IPTablesSaveShowsOurs(std::string_view save);
// The program's chains a `-S` listing shows, each with the number of its rules.
using IPTablesChains = std::map<std::string, int>;
void CountIPTablesChains(std::string_view listing, IPTablesChains& chains);
// A rule of `iptables -t TABLE -S` whose target is a chain of the
// program's (-j or -g, its last word), in a chain that is not: its table,
// the chain it is in and its words after that chain's name, as -D takes
// them back to delete that rule ("-i", "eth9", "-j", "MIHOMO_PREROUTING").
struct IPTablesJump {
  std::string table;
  std::string chain;
  std::vector<std::string> rule;
  bool operator==(const IPTablesJump&) const = default;
};
// The jumps a `-S` listing of `table` shows, in order.
std::vector<IPTablesJump> IPTablesJumps(std::string_view listing, const std::string& table);
// The words of a line of `iptables -S`, its quoting undone: a word in
// double quotes is one word, with \" and \\ inside it read as " and \.
// None for a line whose quote is never closed.
std::vector<std::string> IPTablesWords(std::string_view line);
// "MIHOMO_INPUT=1,MIHOMO_PREROUTING=15", or "-" for none: one word.
std::string IPTablesChainsWord(const IPTablesChains& chains);

}  // namespace vexa::router::service
