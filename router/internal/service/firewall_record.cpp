// The record is one line per rule set: its name, the digest of its rules and
// the digest of its listing, 16 hex digits each (64-bit FNV-1a: the record
// guards against mistakes, not against someone who can write /var/run), and
// the listing's shape.
#include "router/internal/service/firewall_record.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "router/internal/platform/text.h"
#include "router/internal/service/state_file.h"

namespace vexa::router::service {

namespace {

std::string Digest(std::string_view text) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016" PRIx64, h);
  return buf;
}

// The record's lines, each as its four words; none when it cannot be read.
std::vector<std::vector<std::string>> Entries(const std::string& path) {
  std::vector<std::vector<std::string>> entries;
  auto text = ReadStateFile(path);
  if (!text) return entries;
  for (const auto& line : platform::Lines(*text)) {
    auto words = platform::Fields(line);
    if (words.size() == 4) entries.push_back(std::move(words));
  }
  return entries;
}

}  // namespace

bool FirewallRecord::Holds(std::string_view set, std::string_view rules, std::string_view listing,
                           std::string_view shape) const {
  const std::vector<std::string> want = {std::string(set), Digest(rules), Digest(listing), std::string(shape)};
  for (const auto& entry : Entries(path_))
    if (entry == want) return true;
  return false;
}

void FirewallRecord::Remember(std::string_view set, std::string_view rules, std::string_view listing,
                              std::string_view shape) {
  std::string text = std::string(set) + " " + Digest(rules) + " " + Digest(listing) + " " + std::string(shape) + "\n";
  for (const auto& entry : Entries(path_))
    if (entry[0] != set) text += entry[0] + " " + entry[1] + " " + entry[2] + " " + entry[3] + "\n";
  (void)WriteStateFile(path_, text);
}

}  // namespace vexa::router::service
