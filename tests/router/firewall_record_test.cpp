// The record of what the firewall last applied: per rule set, kept apart;
// a record that cannot be read holds nothing and is replaced.
#include "router/internal/service/firewall_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/router/test_dir.h"

namespace vexa::router::service {
namespace {

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FirewallRecord, HoldsWhatWasAppliedAndListedPerSet) {
  testing::TestDir dir;
  FirewallRecord record(dir / "applied");
  EXPECT_FALSE(record.Holds("fw4", "rules", "listing", "6/1/0/0"));
  record.Remember("fw4", "rules", "listing", "6/1/0/0");
  record.Remember("iptables", "v4 rules", "v4 listing", "-");
  EXPECT_TRUE(record.Holds("fw4", "rules", "listing", "6/1/0/0"));
  EXPECT_TRUE(record.Holds("iptables", "v4 rules", "v4 listing", "-"));
  EXPECT_FALSE(record.Holds("fw4", "other rules", "listing", "6/1/0/0")) << "the settings changed";
  EXPECT_FALSE(record.Holds("fw4", "rules", "listing\nmore", "6/1/0/0")) << "someone changed the firewall";
  EXPECT_FALSE(record.Holds("fw4", "rules", "listing", "-/-/0/0"));
  EXPECT_FALSE(record.Holds("ip6tables", "rules", "listing", "6/1/0/0"));
  EXPECT_FALSE(record.Holds("iptables", "rules", "listing", "-"));

  record.Remember("fw4", "new rules", "new listing", "4/1/0/0");
  EXPECT_FALSE(record.Holds("fw4", "rules", "listing", "6/1/0/0"));
  EXPECT_TRUE(record.Holds("fw4", "new rules", "new listing", "4/1/0/0"));
  EXPECT_TRUE(record.Holds("iptables", "v4 rules", "v4 listing", "-"));
}

// A line of the record as earlier versions wrote it (no shape: some held a
// listing taken after a firewall reload, without the program's rules)
// holds nothing, and the next record drops it.
TEST(FirewallRecord, ALineWithoutAShapeHoldsNothing) {
  testing::TestDir dir;
  const std::string path = dir / "applied";
  FirewallRecord record(path);
  record.Remember("fw4", "rules", "listing", "6/1/0/0");
  const std::string line = ReadWhole(path);
  std::ofstream(path) << line.substr(0, line.rfind(' ')) << "\n";
  EXPECT_FALSE(record.Holds("fw4", "rules", "listing", "6/1/0/0"));
  record.Remember("iptables", "v4 rules", "v4 listing", "-");
  EXPECT_EQ(ReadWhole(path).find("fw4"), std::string::npos);
}

// A FIFO, a damaged file or a folder in the record's place holds nothing
// (and never blocks the reader); the next record replaces a FIFO or a file.
TEST(FirewallRecord, AnUnreadableRecordHoldsNothing) {
  testing::TestDir dir;
  const std::string path = dir / "applied";
  FirewallRecord record(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(record.Holds("fw4", "", "", "-"));
  record.Remember("fw4", "rules", "listing", "-");
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  EXPECT_TRUE(record.Holds("fw4", "rules", "listing", "-"));

  std::ofstream(path) << "fw4 0123\ngarbage\n\n";
  EXPECT_FALSE(record.Holds("fw4", "rules", "listing", "-"));
  record.Remember("fw4", "rules", "listing", "-");
  EXPECT_TRUE(record.Holds("fw4", "rules", "listing", "-"));

  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_FALSE(record.Holds("fw4", "rules", "listing", "-"));
  record.Remember("fw4", "rules", "listing", "-");  // cannot: nothing happens
  EXPECT_FALSE(record.Holds("fw4", "rules", "listing", "-"));
}

}  // namespace
}  // namespace vexa::router::service
