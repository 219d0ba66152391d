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

}  // namespace

bool IsNftHandle(std::string_view word) {
  return !word.empty() && word.size() <= 20 && word.find_first_not_of("0123456789") == std::string_view::npos;
}

Fw4Listing ReadFw4Listing(std::string_view listing) {
  Fw4Listing out;
  const std::string marker = std::string("comment \"") + kNftRuleComment + "\"";
  std::string chain;  // the chain whose lines follow; empty outside one
  for (const std::string& line : platform::Lines(listing)) {
    auto [depth, text] = Indented(line);
    if (depth == 1) {
      chain.clear();
      if (!text.starts_with("chain ")) continue;
      auto words = platform::Fields(text);
      chain = words.size() > 1 ? words[1] : "";
      const bool own = chain == kNftChain || chain == kNftDNSChain;
      if (chain == kNftChain) out.chain = true;
      if (chain == kNftDNSChain) out.dns_chain = true;
      if (own) out.ours += text + "\n";
      continue;
    }
    if (depth < 2 || chain.empty()) continue;
    if (chain == kNftChain || chain == kNftDNSChain) {
      out.ours += text + "\n";
      continue;
    }
    if ((chain != "input" && chain != "forward") || text.find(marker) == std::string::npos) continue;
    out.ours += chain + ": " + text + "\n";
    auto words = platform::Fields(text);
    for (size_t i = 0; i + 1 < words.size(); ++i)
      if (words[i] == "handle" && IsNftHandle(words[i + 1])) out.commented.emplace_back(chain, words[i + 1]);
  }
  return out;
}

std::string IPTablesOurs(std::string_view listing, const std::string& tun_device) {
  const std::vector<std::vector<std::string>> accepts = {
      {"-A", "INPUT", "-i", tun_device, "-j", "ACCEPT"},
      {"-A", "FORWARD", "-i", tun_device, "-j", "ACCEPT"},
      {"-A", "FORWARD", "-o", tun_device, "-j", "ACCEPT"},
  };
  std::string out;
  for (const std::string& line : platform::Lines(listing)) {
    auto words = platform::Fields(line);
    const bool names_ours = std::any_of(
        words.begin(), words.end(), [](const std::string& w) { return w == kIptChain || w == kIptDNSChain; });
    const bool accepts_tun = std::find(accepts.begin(), accepts.end(), words) != accepts.end();
    if (names_ours || accepts_tun) out += line + "\n";
  }
  return out;
}

}  // namespace vexa::router::service
