// The program's cron lines in root's crontab: kept beside the owner's own
// lines, replaced without a half-written table on a full disk, and never
// written over a table that could not be read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "router/internal/platform/exec_runner.h"
#include "router/internal/service/api_service.h"
#include "router/internal/service/crontab.h"
#include "tests/lab/router-ns/router_ns.h"

namespace vexa::router::service {
namespace {

using platform::Context;

constexpr const char* kTab = "/etc/crontabs/root";
// A run is expected to add exactly this text, in this order, after the kept lines. A change to the
// service's lines must be made here too.
const std::string kManaged =
    "0 3 * * * /usr/bin/vexa-core lifecycle update\n"
    "*/10 * * * * /usr/bin/vexa-core lifecycle retry\n"
    "0 3 * * * /usr/bin/vexa-core lifecycle profile\n"
    "*/10 * * * * /usr/bin/vexa-core lifecycle profile-retry\n"
    "* * * * * /usr/bin/vexa-core lifecycle healthcheck\n";
const std::string kOwn = "0 5 * * * /usr/bin/backup.sh";

class Cron : public lab::RouterNsTest {
 protected:
  // The mask drops the file type, so the result compares directly with 0600. A link is followed to
  // its target.
  mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  std::vector<std::string> FolderEntries(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
    return out;
  }
  // The command line, bounded: a crontab that blocks its reader must not hang the test.
  platform::CommandResult RunCli(const std::vector<std::string>& words) {
    // timeout ends the program after 30 seconds and then exits with 124, which also counts as a
    // failed command; a test that expects failure must compare the output as well.
    std::vector<std::string> args = {"30", "/usr/bin/vexa-core"};
    args.insert(args.end(), words.begin(), words.end());
    return Run("timeout", args);
  }

  Context ctx = Context::Background();
  platform::ExecRunner runner;
  APIService svc{runner, nullptr, platform::SystemClock()};
};

// Each case plants a table, runs the service once and compares the whole file. In the mixed table
// the empty line and the second copy of the owner's line go, and the managed lines appear once, at
// the end. In the last case the repeated line of blanks is dropped, the first is kept, and x gains
// a newline.
TEST_F(Cron, KeepsTheOwnersLinesAndTheManagedOnesOnce) {
  // A crontab that holds the owner's line A, an empty line, A again and the managed lines.
  const std::string mixed = kOwn + "\n\n" + kOwn + "\n" + kManaged;
  // Turns each \n into \r\n: a managed line must be recognised with its carriage return, and the
  // result has plain newlines.
  const std::string managed_crlf = [] {
    std::string s;
    for (char c : kManaged) s += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return s;
  }();
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no crontab at all
    // Unset leaves the managed lines installed; "0" drops them even though remove is false.
    const char* auto_update;            // "": unset
    bool remove;
    std::string after;
  } cases[] = {
      {"no crontab", std::nullopt, "", false, kManaged},
      {"foreign lines kept once", mixed, "", false, kOwn + "\n" + kManaged},
      {"auto_update 0", mixed, "0", false, kOwn + "\n"},
      {"remove", mixed, "", true, kOwn + "\n"},
      {"only managed lines, remove", kManaged, "", true, ""},
      {"CRLF", kOwn + "\r\n" + managed_crlf, "", false, kOwn + "\n" + kManaged},
      {"managed line with a trailing blank is foreign",
       "0 3 * * * /usr/bin/vexa-core lifecycle update \n", "", false,
       "0 3 * * * /usr/bin/vexa-core lifecycle update \n" + kManaged},
      {"another program path is foreign", "* * * * * /tmp/vexa-core lifecycle healthcheck", "", false,
       "* * * * * /tmp/vexa-core lifecycle healthcheck\n" + kManaged},
      {"a line of blanks stays once, no final newline", "   \n   \nx", "", true, "   \nx\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(kTab);
    if (c.before) WriteFile(kTab, *c.before, 0600);
    if (*c.auto_update) {
      StorePlain({{"auto_update", c.auto_update}});
    } else {
      // The option outlives a case: without this, the "0" stored by the third case would keep the
      // managed lines out of the later ones. The result is not checked because the option may be
      // unset already.
      Run("uci", {"-q", "delete", "mihomo.main.auto_update"});
      Run("uci", {"commit", "mihomo"});
    }

    auto r = svc.Cron(ctx, c.remove);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "");
    EXPECT_EQ(ReadFile(kTab), c.after);
    EXPECT_EQ(Mode(kTab), 0600u);
  }
  // Every run reloaded cron.
  std::string restarts;
  for (size_t i = 0; i < std::size(cases); ++i) restarts += "restart\n";
  EXPECT_EQ(ReadFile(lab::kCronLog), restarts);
}

// The first run turns \r\n into \n and drops the empty second line; the second must then change
// nothing. The unusual mode and owner would be lost if a new file took the table's place without
// having them copied over.
TEST_F(Cron, TwoRunsGiveTheSameBytesAndKeepModeAndOwner) {
  WriteFile(kTab, kOwn + "\r\n\r\n", 0640);
  ASSERT_EQ(::chown(kTab, 123, 45), 0);
  ASSERT_TRUE(svc.Cron(ctx, false).ok);
  const std::string first = ReadFile(kTab);
  ASSERT_TRUE(svc.Cron(ctx, false).ok);
  EXPECT_EQ(ReadFile(kTab), first);
  EXPECT_EQ(first, kOwn + "\n" + kManaged);
  struct stat st {};
  ASSERT_EQ(::stat(kTab, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 123u);
  EXPECT_EQ(st.st_gid, 45u);
  EXPECT_THAT(FolderEntries("/etc/crontabs"), ::testing::ElementsAre("root"));
}

// Renaming a new file over the path would replace the link itself, so the write has to reach the
// target.
TEST_F(Cron, ALinkedCrontabStaysALinkAndItsTargetIsRewritten) {
  WriteFile("/etc/cron.user/root", kOwn + "\n", 0600);
  std::filesystem::create_symlink("/etc/cron.user/root", kTab);
  ASSERT_TRUE(svc.Cron(ctx, false).ok);
  EXPECT_TRUE(std::filesystem::is_symlink(kTab));
  EXPECT_EQ(ReadFile("/etc/cron.user/root"), kOwn + "\n" + kManaged);
}

TEST_F(Cron, OnAFullDiskTheOldTableStays) {
  // A tiny tmpfs holds the crontab folder, filled to the last block.
  ASSERT_TRUE(Run("mount", {"-t", "tmpfs", "-o", "size=16k,mode=0755", "crontabs", "/etc/crontabs"}).ok());
  WriteFile(kTab, kOwn + "\n", 0600);
  WriteFile("/etc/crontabs.target", kOwn + "\n", 0600);  // (outside the tmpfs, for the link below)
  // Asks for 64k in a 16k tmpfs, so dd fails once the space is gone, and the final true hides
  // that. It runs after the table is written, which therefore has its block already.
  Run("sh", {"-c", "dd if=/dev/zero of=/etc/crontabs/filler bs=1k count=64 2>/dev/null; true"});
  ASSERT_NE(Run("sh", {"-c", "echo x > /etc/crontabs/probe"}).ok(), true) << "the tmpfs is not full";
  // The shell creates the probe before its write fails, so the empty file has to go before the
  // folder is listed.
  std::filesystem::remove("/etc/crontabs/probe");

  auto r = svc.Cron(ctx, false);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "cron_write_failed");
  EXPECT_EQ(ReadFile(kTab), kOwn + "\n");
  EXPECT_THAT(FolderEntries("/etc/crontabs"), ::testing::UnorderedElementsAre("root", "filler"));
  EXPECT_EQ(ReadFile(lab::kCronLog), "") << "cron is not reloaded after a failed write";
}

// Through a link the target is rewritten, so a write that runs out of space partway could leave it
// cut short; the old 4096 bytes (4095 '#' and a newline) must be there afterwards.
TEST_F(Cron, ALinkWhoseTargetFillsUpGetsItsOldBytesBack) {
  ASSERT_TRUE(Run("mount", {"-t", "tmpfs", "-o", "size=16k,mode=0755", "full", "/mnt"}).ok());
  // The old table fills its page exactly; the new one needs a second page.
  const std::string old = std::string(4095, '#') + "\n";
  WriteFile("/mnt/root", old, 0600);
  Run("sh", {"-c", "dd if=/dev/zero of=/mnt/filler bs=1k count=64 2>/dev/null; true"});
  std::filesystem::create_symlink("/mnt/root", kTab);

  auto r = svc.Cron(ctx, false);
  EXPECT_EQ(r.message, "cron_write_failed");
  EXPECT_EQ(ReadFile("/mnt/root"), old);
  EXPECT_TRUE(std::filesystem::is_symlink(kTab));
}

// Run through the program with a time limit, since opening a FIFO that has no writer blocks. Each
// kind must be refused with the same message and left in place.
TEST_F(Cron, AnUnreadableCrontabIsLeftAlone) {
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::function<void()> check;
  } cases[] = {
      {"FIFO", [] { ASSERT_EQ(::mkfifo(kTab, 0600), 0); },
       [] { EXPECT_EQ(std::filesystem::status(kTab).type(), std::filesystem::file_type::fifo); }},
      {"folder", [] { std::filesystem::create_directories(std::string(kTab) + "/x"); },
       [] { EXPECT_TRUE(std::filesystem::is_directory(std::string(kTab) + "/x")); }},
      {"link loop", [] { std::filesystem::create_symlink(kTab, kTab); },
       [] { EXPECT_EQ(std::filesystem::read_symlink(kTab), kTab); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder case leaves a non-empty folder, which a plain remove would refuse; a link is
    // removed, not followed.
    std::filesystem::remove_all(kTab);
    c.plant();
    auto r = RunCli({"lifecycle", "cron"});
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.output, "{\n  \"ok\": false,\n  \"message\": \"cron_read_failed\"\n}\nlifecycle failed: cron_read_failed");
    c.check();
  }
  EXPECT_EQ(ReadFile(lab::kCronLog), "");
}

TEST_F(Cron, TheCommandLineInstallsAndRemoves) {
  WriteFile(kTab, kOwn + "\n", 0600);
  auto added = RunCli({"lifecycle", "cron"});
  EXPECT_TRUE(added.ok()) << added.output;
  EXPECT_EQ(added.output, "{\n  \"ok\": true\n}");
  EXPECT_EQ(ReadFile(kTab), kOwn + "\n" + kManaged);
  auto removed = RunCli({"lifecycle", "cron", "--remove"});
  EXPECT_TRUE(removed.ok()) << removed.output;
  EXPECT_EQ(ReadFile(kTab), kOwn + "\n");
  // Removing reloads cron just as installing does.
  EXPECT_EQ(ReadFile(lab::kCronLog), "restart\nrestart\n");
}

}  // namespace
}  // namespace vexa::router::service

VEXA_ROUTER_NS_TEST_MAIN()
