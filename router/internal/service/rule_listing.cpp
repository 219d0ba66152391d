#include "router/internal/service/rule_listing.h"

#include <algorithm>

#include "router/internal/platform/text.h"
#include "router/internal/service/firewall.h"

namespace vexa::router::service {

namespace {

// The line's leading tabs and what follows them, trimmed.
std::pair<size_t, std::string> Indented(const std::string& line) {
  const size_t tabs = std::min(line.find_first_not_of('\t'), line.size());
  return {tabs, platform::TrimSpace(std::string_view(line).substr(tabs))};
}

// A rule's line in a chain: nft ends it with the rule's handle (a chain's
// type and policy line has none).
bool IsNftRuleLine(const std::string& text) { return text.find(" # handle ") != std::string::npos; }

bool IsOurIPTablesChain(std::string_view word) {
  return word == kIptChain || word == kIptDNSChain || word == kIptInputChain || word == kIptForwardChain;
}

std::string Count(int n) { return n < 0 ? "-" : std::to_string(n); }

}  // namespace

std::string Fw4Shape::Word() const {
  return Count(chain) + "/" + Count(dns_chain) + "/" + Count(input) + "/" + Count(forward);
}

bool IsNftHandle(std::string_view word) {
  return !word.empty() && word.size() <= 20 && word.find_first_not_of("0123456789") == std::string_view::npos;
}

Fw4Listing ReadFw4Listing(std::string_view listing) {
  Fw4Listing out;
  const std::string marker = std::string("comment \"") + kNftRuleComment + "\"";
  std::string chain;        // the chain whose lines follow; empty outside one
  int* counted = nullptr;   // where the rules of an own chain are counted
  for (const std::string& line : platform::Lines(listing)) {
    auto [depth, text] = Indented(line);
    if (depth == 1) {
      chain.clear();
      counted = nullptr;
      if (!text.starts_with("chain ")) continue;
      auto words = platform::Fields(text);
      chain = words.size() > 1 ? words[1] : "";
      if (chain == kNftChain) counted = &out.shape.chain;
      if (chain == kNftDNSChain) counted = &out.shape.dns_chain;
      if (counted) {
        *counted = 0;
        out.ours += text + "\n";
      }
      continue;
    }
    if (depth < 2 || chain.empty()) continue;
    if (counted) {
      out.ours += text + "\n";
      if (IsNftRuleLine(text)) ++*counted;
      continue;
    }
    if ((chain != "input" && chain != "forward") || text.find(marker) == std::string::npos) continue;
    out.ours += chain + ": " + text + "\n";
    ++(chain == "input" ? out.shape.input : out.shape.forward);
    auto words = platform::Fields(text);
    for (size_t i = 0; i + 1 < words.size(); ++i)
      if (words[i] == "handle" && IsNftHandle(words[i + 1])) out.commented.emplace_back(chain, words[i + 1]);
  }
  return out;
}

std::string IPTablesOurs(std::string_view listing) {
  std::string out;
  for (const std::string& line : platform::Lines(listing)) {
    auto words = platform::Fields(line);
    if (std::any_of(words.begin(), words.end(), IsOurIPTablesChain)) out += line + "\n";
  }
  return out;
}

bool IPTablesSaveShowsOurs(std::string_view save) {
  // A rule in a chain of the program's, or a jump into one, needs the chain,
  // and every chain is made on a line of its own: a word of a rule's line
  // may be a user's comment or set of that name.
  for (const std::string& line : platform::Lines(save)) {
    auto words = platform::Fields(line);
    if (!words.empty() && words[0].starts_with(':') && IsOurIPTablesChain(std::string_view(words[0]).substr(1)))
      return true;
  }
  return false;
}

void CountIPTablesChains(std::string_view listing, IPTablesChains& chains) {
  for (const std::string& line : platform::Lines(listing)) {
    auto words = platform::Fields(line);
    if (words.size() < 2 || !IsOurIPTablesChain(words[1])) continue;
    if (words[0] == "-N") chains.emplace(words[1], 0);
    if (words[0] == "-A") ++chains[words[1]];
  }
}

std::vector<std::string> IPTablesWords(std::string_view line) {
  std::vector<std::string> words;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (i < line.size()) {
    if (space(line[i])) {
      ++i;
      continue;
    }
    std::string word;
    if (line[i] != '"') {
      while (i < line.size() && !space(line[i])) word += line[i++];
      words.push_back(std::move(word));
      continue;
    }
    // xtables writes a word that needs it in double quotes, a quote, a
    // backslash and an apostrophe in it after a backslash.
    bool closed = false;
    for (++i; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        word += line[++i];
      } else if (line[i] == '"') {
        closed = true;
        ++i;
        break;
      } else {
        word += line[i];
      }
    }
    if (!closed || (i < line.size() && !space(line[i]))) return {};
    words.push_back(std::move(word));
  }
  return words;
}

std::vector<IPTablesJump> IPTablesJumps(std::string_view listing, const std::string& table) {
  std::vector<IPTablesJump> jumps;
  for (const std::string& line : platform::Lines(listing)) {
    auto words = IPTablesWords(line);
    const size_t n = words.size();
    if (n < 4 || words[0] != "-A" || IsOurIPTablesChain(words[1])) continue;
    const std::string& verb = words[n - 2];
    if ((verb != "-j" && verb != "-g" && verb != "--jump" && verb != "--goto") || !IsOurIPTablesChain(words[n - 1]))
      continue;
    jumps.push_back({table, words[1], std::vector<std::string>(words.begin() + 2, words.end())});
  }
  return jumps;
}

std::string IPTablesChainsWord(const IPTablesChains& chains) {
  std::string word;
  for (const auto& [chain, rules] : chains) word += (word.empty() ? "" : ",") + chain + "=" + std::to_string(rules);
  return word.empty() ? "-" : word;
}

}  // namespace vexa::router::service
