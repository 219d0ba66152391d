#include "src/router_ops/backup_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace vexa::desktop {
namespace {

namespace fs = std::filesystem;

class BackupFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vexa-backup-file-" + std::to_string(::getpid()));
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  static mode_t mode_of(const fs::path& p) {
    struct stat info {};
    ::stat(p.c_str(), &info);
    return info.st_mode & 07777;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_ / "a" / "b")) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root_;
};

TEST_F(BackupFileTest, FoldersAre0700ArchiveIs0600AndNamedOnlyOnCommit) {
  fs::path dir = root_ / "a" / "b";
  ASSERT_TRUE(create_backup_dir(dir).ok());
  EXPECT_EQ(mode_of(root_), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);

  auto file = BackupFile::create(dir, 1700000000);
  ASSERT_TRUE(file.ok()) << file.error();
  ASSERT_TRUE(file->write("archive bytes").ok());
  EXPECT_FALSE(fs::exists(dir / "etc-backup-1700000000.tar.gz"));  // still under its temporary name

  auto path = file->commit();
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, dir / "etc-backup-1700000000.tar.gz");
  EXPECT_EQ(read(*path), "archive bytes");
  EXPECT_EQ(mode_of(*path), 0600u);
  EXPECT_EQ(names(), std::vector<std::string>{"etc-backup-1700000000.tar.gz"});
}

TEST_F(BackupFileTest, TwoBackupsInOneSecondKeepBothFiles) {
  fs::path dir = root_ / "a" / "b";
  ASSERT_TRUE(create_backup_dir(dir).ok());
  for (const char* content : {"first", "second", "third"}) {
    auto file = BackupFile::create(dir, 5);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(file->write(content).ok());
    ASSERT_TRUE(file->commit().ok());
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"etc-backup-5-2.tar.gz", "etc-backup-5-3.tar.gz",
                                               "etc-backup-5.tar.gz"}));
  EXPECT_EQ(read(dir / "etc-backup-5.tar.gz"), "first");
  EXPECT_EQ(read(dir / "etc-backup-5-3.tar.gz"), "third");
}

TEST_F(BackupFileTest, AnUncommittedArchiveLeavesNoFile) {
  fs::path dir = root_ / "a" / "b";
  ASSERT_TRUE(create_backup_dir(dir).ok());
  {
    auto file = BackupFile::create(dir, 7);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(file->write("half an archive").ok());
  }
  EXPECT_TRUE(names().empty());
}

TEST_F(BackupFileTest, ExistingFoldersAreLeftAsTheyAreAndAFileInTheWayFails) {
  fs::create_directories(root_);
  fs::permissions(root_, fs::perms(0755));
  fs::path dir = root_ / "a" / "b";
  ASSERT_TRUE(create_backup_dir(dir).ok());
  EXPECT_EQ(mode_of(root_), 0755u);

  std::ofstream(root_ / "file") << "x";
  auto blocked = create_backup_dir(root_ / "file" / "sub");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().rfind("backup_dir_failed: ", 0), 0u) << blocked.error();
}

}  // namespace
}  // namespace vexa::desktop
