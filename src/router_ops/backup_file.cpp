#include "src/router_ops/backup_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "src/local/os_error.h"

namespace vexa::desktop {
namespace {

constexpr mode_t kDirMode = 0700;
// Enough for any burst of backups within one second.
constexpr int kMaxNameTries = 1000;

std::string archive_name(std::int64_t seconds, int copy) {
  std::string name = "etc-backup-" + std::to_string(seconds);
  if (copy > 1) name += "-" + std::to_string(copy);
  return name + ".tar.gz";
}

}  // namespace

Result<void> create_backup_dir(const std::filesystem::path& dir) {
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), kDirMode) == 0) continue;
    int err = errno;
    struct stat info {};
    if (err == EEXIST && ::stat(prefix.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    if (err == EEXIST) err = ENOTDIR;
    return fail("backup_dir_failed: " + os_error_text(err));
  }
  return {};
}

Result<BackupFile> BackupFile::create(const std::filesystem::path& dir, std::int64_t unix_seconds) {
  // mkstemp makes the file 0600 and never opens an existing one.
  std::string pattern = (dir / ("." + archive_name(unix_seconds, 1) + ".XXXXXX")).string();
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return fail("backup_create_failed: " + os_error_text(errno));
  return BackupFile(dir, unix_seconds, pattern, UniqueFd(fd));
}

BackupFile::BackupFile(std::filesystem::path dir, std::int64_t seconds, std::filesystem::path temp,
                       UniqueFd fd)
    : dir_(std::move(dir)), seconds_(seconds), temp_(std::move(temp)), fd_(std::move(fd)) {}

BackupFile::BackupFile(BackupFile&& other) noexcept
    : dir_(std::move(other.dir_)),
      seconds_(other.seconds_),
      temp_(std::exchange(other.temp_, {})),
      fd_(std::move(other.fd_)) {}

BackupFile::~BackupFile() {
  fd_.reset();
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

Result<void> BackupFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("backup_write_failed: " + os_error_text(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::filesystem::path> BackupFile::commit() {
  if (::fsync(fd_.get()) != 0) return fail("backup_write_failed: " + os_error_text(errno));
  int fd = fd_.release();
  if (::close(fd) != 0) return fail("backup_write_failed: " + os_error_text(errno));
  // link() refuses to replace an existing file, which rename() would do.
  for (int copy = 1; copy <= kMaxNameTries; ++copy) {
    std::filesystem::path final_path = dir_ / archive_name(seconds_, copy);
    if (::link(temp_.c_str(), final_path.c_str()) == 0) {
      ::unlink(temp_.c_str());
      temp_.clear();
      return final_path;
    }
    if (errno != EEXIST) return fail("backup_create_failed: " + os_error_text(errno));
  }
  return fail("backup_create_failed: " + os_error_text(EEXIST));
}

}  // namespace vexa::desktop
