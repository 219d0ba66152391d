// The record of what the program put in place, read back for a take-down:
// the values as recorded, and a record that says nothing usable read as the
// defaults. In a folder of the test's own.
#include "router/internal/service/applied_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vexa::router::service {
namespace {

class AppliedRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("vexa-applied-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
            std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "mihomo" / "applied").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  ino_t Inode() {
    struct stat st {};
    EXPECT_EQ(::stat(path_.c_str(), &st), 0);
    return st.st_ino;
  }

  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(AppliedRecord, TheRecordedValuesComeBackSwitchedOffAndAnUnchangedOneIsNotRewritten) {
  LifecycleConfig c;
  c.enabled = true;
  c.state_dir = "/data/state";
  c.tproxy_mark = "0x90";
  c.tproxy_mask = "0xF0";
  c.tproxy_table = "90";
  c.tproxy_pref = "1100";
  c.tun_device = "utun7";
  c.tun_mark = "0x2";
  c.tun_mask = "0x2";
  c.tun_table = "110";
  c.tun_pref = "120";
  ASSERT_TRUE(RecordApplied(c, path_));
  const ino_t written = Inode();
  ASSERT_TRUE(RecordApplied(c, path_));
  EXPECT_EQ(Inode(), written) << "rewritten unchanged";

  const LifecycleConfig r = AppliedConfig(path_);
  EXPECT_FALSE(r.enabled);
  EXPECT_EQ(r.state_dir, "/data/state");
  EXPECT_EQ(r.tproxy_mark + r.tproxy_mask + r.tproxy_table + r.tproxy_pref, "0x900xF0901100");
  EXPECT_EQ(r.tun_device + r.tun_mark + r.tun_mask + r.tun_table + r.tun_pref, "utun70x20x2110120");
}

// A record that is missing, not a file, or edited into values that are not of
// their shape (they go into commands and a shell script) gives the defaults.
TEST_F(AppliedRecord, WhatItCannotTellTakesTheDefault) {
  auto defaults = [](const LifecycleConfig& r) {
    EXPECT_EQ(r.state_dir, "/etc/mihomo/state");
    EXPECT_EQ(r.tproxy_mark + " " + r.tproxy_mask + " " + r.tproxy_table + " " + r.tproxy_pref, "0x80 0xFF 80 1024");
    EXPECT_EQ(r.tun_device + " " + r.tun_mark + " " + r.tun_mask + " " + r.tun_table + " " + r.tun_pref,
              "tun0 0x1 0x1 100 100");
  };
  defaults(AppliedConfig(path_));
  std::filesystem::create_directories(dir_ / "mihomo");
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  defaults(AppliedConfig(path_));
  std::filesystem::remove(path_);
  std::ofstream(path_) << "state_dir=data/state\ntproxy_mark=0x90;reboot\ntproxy_mask=\ntproxy_table=9 0\n"
                          "tproxy_pref=x\ntun_device=\ntun_mark=-\ntun_table=1e3\nbogus\n";
  defaults(AppliedConfig(path_));
  std::ofstream(path_) << "state_dir=/data/../etc/state\n";
  EXPECT_EQ(AppliedConfig(path_).state_dir, "/etc/mihomo/state") << "a path not in its clean form";
}

}  // namespace
}  // namespace vexa::router::service
