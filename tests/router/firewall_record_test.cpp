// The record of what the firewall last applied: per rule set, kept apart;
// a record that cannot be read holds nothing and is replaced.
#include "router/internal/service/firewall_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/router/test_dir.h"

namespace vexa::router::service {
namespace {

TEST(FirewallRecord, HoldsWhatWasAppliedAndListedPerSet) {
  testing::TestDir dir;
  FirewallRecord record(dir / "applied");
  EXPECT_FALSE(record.Holds("fw4", "rules", "listing"));
  record.Remember("fw4", "rules", "listing");
  record.Remember("iptables", "v4 rules", "v4 listing");
  EXPECT_TRUE(record.Holds("fw4", "rules", "listing"));
  EXPECT_TRUE(record.Holds("iptables", "v4 rules", "v4 listing"));
  EXPECT_FALSE(record.Holds("fw4", "other rules", "listing")) << "the settings changed";
  EXPECT_FALSE(record.Holds("fw4", "rules", "listing\nmore")) << "someone changed the firewall";
  EXPECT_FALSE(record.Holds("ip6tables", "rules", "listing"));
  EXPECT_FALSE(record.Holds("iptables", "rules", "listing"));

  record.Remember("fw4", "new rules", "new listing");
  EXPECT_FALSE(record.Holds("fw4", "rules", "listing"));
  EXPECT_TRUE(record.Holds("fw4", "new rules", "new listing"));
  EXPECT_TRUE(record.Holds("iptables", "v4 rules", "v4 listing"));
}

// A FIFO, a damaged file or a folder in the record's place holds nothing
// (and never blocks the reader); the next record replaces a FIFO or a file.
TEST(FirewallRecord, AnUnreadableRecordHoldsNothing) {
  testing::TestDir dir;
  const std::string path = dir / "applied";
  FirewallRecord record(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(record.Holds("fw4", "", ""));
  record.Remember("fw4", "rules", "listing");
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  EXPECT_TRUE(record.Holds("fw4", "rules", "listing"));

  std::ofstream(path) << "fw4 0123\ngarbage\n\n";
  EXPECT_FALSE(record.Holds("fw4", "rules", "listing"));
  record.Remember("fw4", "rules", "listing");
  EXPECT_TRUE(record.Holds("fw4", "rules", "listing"));

  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_FALSE(record.Holds("fw4", "rules", "listing"));
  record.Remember("fw4", "rules", "listing");  // cannot: nothing happens
  EXPECT_FALSE(record.Holds("fw4", "rules", "listing"));
}

}  // namespace
}  // namespace vexa::router::service
