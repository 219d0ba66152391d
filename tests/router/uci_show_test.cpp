// What uci show and uci export print, read back: tables of cases, no router
// needed.
#include <gtest/gtest.h>

#include "router/internal/service/uci_show.h"

namespace vexa::router::service {
namespace {

TEST(NetworkValues, UciShowOfAWholePackage) {
  const std::string shown =
      "mihomo.main=mihomo\n"
      "mihomo.main.enabled='1'\n"
      "mihomo.main.region='it'\\''s \"east\"'\n"
      "mihomo.main.note='two\nlines = x'\n"
      "mihomo.main.list='a' 'b c'\n"
      "mihomo.main.empty=''\n"
      "garbage without an equals sign\n"
      "mihomo.main.broken=unquoted 'x'\n"
      "mihomo.main.bad='a'b\n"
      "mihomo.@other[0]=other\n"
      "mihomo.main.last='unterminated";
  std::vector<std::string> got;
  for (const auto& e : ParseUciShow(shown)) {
    std::string line = e.name + (e.section ? " section" : "") + ":";
    for (const auto& v : e.values) line += " [" + v + "]";
    got.push_back(line);
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "mihomo.main section: [mihomo]",
                     "mihomo.main.enabled: [1]",
                     "mihomo.main.region: [it's \"east\"]",
                     "mihomo.main.note: [two\nlines = x]",
                     "mihomo.main.list: [a] [b c]",
                     "mihomo.main.empty: []",
                     "mihomo.main.broken section: [unquoted 'x']",
                     "mihomo.@other[0] section: [other]",
                 }));
}

// The settings read whole: a reply with any line that is not one of the
// package's entries (cut short, or not uci's) is no reply.

TEST(NetworkValues, UciShowReplyOfThePackageOrNothing) {
  const std::pair<std::string, bool> cases[] = {
      {"mihomo.main=mihomo\nmihomo.main.enabled='1'\nmihomo.main.list='a' 'b c'", true},
      {"mihomo.main.note='two\nlines'", true},
      {"", true},  // an empty package
      {"mihomo.main=mihomo\nmihomo.main.enabled='1", false},
      {"mihomo.main=mihomo\nmihomo.main.ena", false},
      {"mihomo.main=mihomo\nmihomo.main.x=unquoted 'y'\nmihomo.main.y='a'b", false},
      {"mihomo.main.enabled='1'\nuci: Entry not found", false},
      {"dhcp.lan=dhcp", false},
      {"mihomox.main=mihomo", false},
      // A name given twice, the last one switching the service off: uci prints each once.
      {"mihomo.main=mihomo\nmihomo.main.enabled='1'\nmihomo.main.enabled='0'", false},
      {"mihomo.main=mihomo\nmihomo.main=mihomo\nmihomo.main.enabled='1'", false},
      {"mihomo.main=mihomo\nmihomo.main.enabled='1'\nmihomo.other.enabled='0'", true},
  };
  for (const auto& [shown, whole] : cases) EXPECT_EQ(ParseUciShowReply(shown, "mihomo").has_value(), whole) << shown;
}

TEST(NetworkValues, UciExportSectionsInOrderWithListsApart) {
  const std::string exported =
      "package dhcp\n\nconfig dnsmasq\n\toption domainneeded '1'\n\tlist server '1.1.1.1'\n"
      "\tlist server '/it'\\''s.lan/2.2.2.2'\n\tlist notinterface 'lo'\n\toption note 'two\nlines'\n"
      "\nconfig dhcp 'lan'\n\toption interface 'lan'\n";
  auto sections = ParseUciExport(exported);
  ASSERT_TRUE(sections);
  ASSERT_EQ(sections->size(), 2u);
  EXPECT_EQ((*sections)[0].type, "dnsmasq");
  EXPECT_EQ((*sections)[0].name, "");
  EXPECT_EQ((*sections)[0].options,
            (std::vector<UciOption>{{"domainneeded", false, {"1"}},
                                    {"server", true, {"1.1.1.1", "/it's.lan/2.2.2.2"}},
                                    {"notinterface", true, {"lo"}},
                                    {"note", false, {"two\nlines"}}}));
  EXPECT_EQ((*sections)[1].name, "lan");
  // Option names go back into uci commands: one that uci never prints (a '='
  // or '.' in it would address another option) makes the reply no export.
  for (const char* bad : {"\toption x '1'\n", "config dnsmasq\n\toption x 'open\n", "config a\n\tbogus x 'y'\n",
                          "config a\n\toption x\n", "config a\n\toption 'x=y' '1'\n", "config a\n\tlist 'a.b' 'v'\n",
                          "config a\n\toption '' 'v'\n", "config a\n\toption 'x y' '1'\n"})
    EXPECT_FALSE(ParseUciExport(bad)) << bad;
}

}  // namespace
}  // namespace vexa::router::service
