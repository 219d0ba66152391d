// Values the network helpers take from settings and router commands: `uci
// show` output read back into the values uci quoted, device names quoted for
// nft (every name one nft string that decodes to it, so no name can end the
// string or add a statement), the fwmark mask's complement and the routing
// table number, and the DNS probe's verdict.
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "router/internal/service/dns_takeover.h"
#include "router/internal/service/firewall.h"
#include "router/internal/service/policy_routing.h"
#include "tests/fuzz/fuzz_support.h"

using namespace vexa::router::service;

namespace {

std::string uci_quoted(const std::string& value) {
  std::string out = "'";
  for (char c : value) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The names of an nft set of quoted strings, or none when it is not one.
std::optional<std::vector<std::string>> nft_names(std::string_view set) {
  std::vector<std::string> names;
  if (set.empty()) return names;
  if (!set.starts_with("{ ") || !set.ends_with(" }")) return std::nullopt;
  set = set.substr(2, set.size() - 4);
  for (size_t i = 0;;) {
    if (i >= set.size() || set[i] != '"') return std::nullopt;
    std::string name;
    for (++i;; ++i) {
      if (i >= set.size()) return std::nullopt;
      const unsigned char c = static_cast<unsigned char>(set[i]);
      if (c < 0x20 || c == 0x7f) return std::nullopt;  // raw control bytes never appear
      if (c == '"') break;
      if (c != '\\') {
        name += static_cast<char>(c);
        continue;
      }
      if (++i >= set.size()) return std::nullopt;
      switch (set[i]) {
        case '"': name += '"'; break;
        case '\\': name += '\\'; break;
        case 'n': name += '\n'; break;
        case 't': name += '\t'; break;
        case 'r': name += '\r'; break;
        case 'x':
          if (i + 2 >= set.size() || !std::isxdigit(static_cast<unsigned char>(set[i + 1])) ||
              !std::isxdigit(static_cast<unsigned char>(set[i + 2])))
            return std::nullopt;
          name += static_cast<char>(std::stoi(std::string(set.substr(i + 1, 2)), nullptr, 16));
          i += 2;
          break;
        default:
          return std::nullopt;
      }
    }
    names.push_back(std::move(name));
    ++i;  // the closing quote
    if (i == set.size()) return names;
    if (set.substr(i, 2) != ", ") return std::nullopt;
    i += 2;
  }
}

bool decimal(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexa::fuzz::Input whole(data, size);
  const std::string_view text = whole.rest();

  (void)UCIShowValues(text);
  (void)ParseUciShowReply(text, "mihomo");
  (void)ParseUciExport(text);
  if (DNSOK(text)) VEXA_FUZZ_CHECK(text.find("Address") != std::string_view::npos, text);

  vexa::fuzz::Input in(data, size);
  std::vector<std::string> parts;
  while (!in.empty()) parts.emplace_back(in.part());

  // What uci quoted reads back as it was, one option line among others.
  if (!parts.empty()) {
    std::string shown = "dhcp.lan.interface='lan'\ndhcp.@dnsmasq[0].server=";
    for (size_t i = 0; i < parts.size(); ++i) shown += (i ? " " : "") + uci_quoted(parts[i]);
    const auto values = UCIShowValues(shown + "\n");
    std::vector<std::string> want{"lan"};
    want.insert(want.end(), parts.begin(), parts.end());
    VEXA_FUZZ_CHECK(values == want, shown);

    // The same values as `uci export` writes a list, read back in order.
    std::string exported = "package dhcp\n\nconfig dnsmasq\n";
    for (const auto& part : parts) exported += "\tlist server " + uci_quoted(part) + "\n";
    const auto sections = ParseUciExport(exported);
    VEXA_FUZZ_CHECK(sections && sections->size() == 1 && sections->front().options.size() == 1 &&
                        sections->front().options.front().values == parts,
                    exported);
  }

  const std::string set = NftQuotedSet(parts);
  const auto names = nft_names(set);
  VEXA_FUZZ_CHECK(names && *names == parts, set);

  const std::string umask = MaskToUMask(text);
  VEXA_FUZZ_CHECK(umask.starts_with("0x") && umask.size() >= 3 && umask.size() <= 10 &&
                      umask.find_first_not_of("0123456789ABCDEF", 2) == std::string::npos,
                  umask);
  if (decimal(text) && text.size() <= 9 && (text.size() == 1 || text[0] != '0')) {
    const auto mask = static_cast<std::uint32_t>(std::stoul(std::string(text)));
    VEXA_FUZZ_CHECK(std::stoul(umask.substr(2), nullptr, 16) == static_cast<std::uint32_t>(~mask), umask);
  }

  const std::string table = RoutingTable(text, "D");
  if (table != "D") {
    VEXA_FUZZ_CHECK(decimal(table) && RoutingTable(table, "E") == table, table);
    const unsigned long long n = std::stoull(table);
    VEXA_FUZZ_CHECK(n != 0 && (n < 253 || n > 255) && n <= 0xFFFFFFFFull, table);
  }
  return 0;
}
