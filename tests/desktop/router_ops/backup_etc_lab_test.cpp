// The /etc backup against the lab's fake router.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>

#include "src/router_ops/backup_etc.h"
#include "src/ssh/command_trace.h"
#include "tests/desktop/fake_env.h"
#include "tests/desktop/lab_session.h"
#include "tests/desktop/recording_handle.h"
#include "tests/desktop/run_program.h"
#include "tests/lab/lab_router.h"

namespace vexa::desktop {
namespace {

namespace fs = std::filesystem;
using lab::Router;

class BackupEtcLabTest : public lab::LabTest {
 protected:
  void SetUp() override {
    lab::LabTest::SetUp();
    dir_ = fs::temp_directory_path() / ("vexa-backup-lab-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static mode_t mode_of(const fs::path& p) {
    struct stat info {};
    ::stat(p.c_str(), &info);
    return info.st_mode & 07777;
  }
  std::vector<std::string> files_in(const fs::path& dir) const {
    std::vector<std::string> out;
    if (fs::exists(dir)) {
      for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

TEST_F(BackupEtcLabTest, ArchiveOfEtcIs0600InA0700FolderAndNamedBySeconds) {
  CommandTraces traces;
  Router router = Router::start();
  router.write_file("/etc/vexa-marker", "kept\n");
  clear_command_traces(traces);
  fs::path backup_dir = dir_ / "new" / "folder";

  auto backup =
      backup_etc_impl({router.address(), "root", router.password()}, backup_dir, Env::system(), traces);
  ASSERT_TRUE(backup.ok()) << backup.error();
  EXPECT_TRUE(backup->ok);
  EXPECT_EQ(backup->message, "backup_created");
  ASSERT_TRUE(backup->backup_path.has_value());
  fs::path archive = *backup->backup_path;
  EXPECT_EQ(archive.parent_path(), backup_dir);
  EXPECT_TRUE(std::regex_match(archive.filename().string(), std::regex("etc-backup-[0-9]+\\.tar\\.gz")))
      << archive;
  EXPECT_EQ(mode_of(archive), 0600u);
  EXPECT_EQ(mode_of(backup_dir), 0700u);
  EXPECT_EQ(files_in(backup_dir), std::vector<std::string>{archive.filename()});
  EXPECT_TRUE(take_command_traces(traces).empty());  // the stream is not traced

  auto listing = testing::run_program({"tar", "-tzf", archive.string()});
  ASSERT_EQ(listing.status, 0) << listing.err;
  std::istringstream members(listing.out);
  std::string member;
  int count = 0;
  bool marker = false;
  while (std::getline(members, member)) {
    ++count;
    EXPECT_EQ(member.rfind("etc", 0), 0u) << member;
    EXPECT_TRUE(member == "etc" || member.rfind("etc/", 0) == 0) << member;
    marker = marker || member == "etc/vexa-marker";
  }
  EXPECT_GT(count, 3);
  EXPECT_TRUE(marker);
  EXPECT_NE(listing.out.find("etc/shadow"), std::string::npos);
}

TEST_F(BackupEtcLabTest, TwoBackupsInTheSameSecondKeepBothArchives) {
  CommandTraces traces;
  Router router = Router::start();
  testing::FakeEnv env;  // the clock stands still
  RouterCredentials credentials{router.address(), "root", router.password()};
  auto first = backup_etc_impl(credentials, dir_, env, traces);
  auto second = backup_etc_impl(credentials, dir_, env, traces);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*first->backup_path, (dir_ / "etc-backup-1700000000.tar.gz").string());
  EXPECT_EQ(*second->backup_path, (dir_ / "etc-backup-1700000000-2.tar.gz").string());
  EXPECT_EQ(files_in(dir_).size(), 2u);
}

TEST_F(BackupEtcLabTest, FailedTarLeavesNoArchive) {
  CommandTraces traces;
  Router router = Router::start();
  // A tar that writes half an archive and fails.
  testing::set_login_shell(router, "tar() { printf partial; echo 'tar: boom' >&2; return 2; }");
  auto backup = backup_etc_impl({router.address(), "root", router.password()}, dir_, Env::system(), traces);
  ASSERT_FALSE(backup.ok());
  EXPECT_EQ(backup.error(), "backup_failed: status=2 stderr=tar: boom\n");
  EXPECT_TRUE(files_in(dir_).empty());
}

TEST_F(BackupEtcLabTest, CommandBodyUsesTheShellsTemporaryFolder) {
  CommandTraces traces;
  Router router = Router::start();
  testing::RecordingHandle handle(dir_);
  auto backup = backup_etc(&handle, {router.address(), "root", router.password()}, Env::system(), traces);
  ASSERT_TRUE(backup.ok()) << backup.error();
  EXPECT_EQ(fs::path(*backup->backup_path).parent_path(), dir_ / "tmp" / "vexa-deployer-backups");
  EXPECT_TRUE(handle.events().empty());

  auto wrong = backup_etc(&handle, {router.address(), "root", "wrong"}, Env::system(), traces);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().rfind("auth_failed: ", 0), 0u) << wrong.error();
}

}  // namespace
}  // namespace vexa::desktop
