// BackupFile: the local file an /etc archive streams into. The archive holds
// /etc/shadow, so the folders made for it are 0700 and the file is 0600 from its
// creation. It is written under a temporary name and gets its final name
// etc-backup-<seconds>.tar.gz only once the stream ended well; a failed backup
// leaves no file under that name, and a second backup in the same second takes
// etc-backup-<seconds>-2.tar.gz instead of overwriting the first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "src/result.h"
#include "src/local/unique_fd.h"

namespace vexa::desktop {

// Creates `dir` and its missing parents, each new folder 0700; existing
// folders are left as they are. Error: "backup_dir_failed: {}".
Result<void> create_backup_dir(const std::filesystem::path& dir);

class BackupFile {
 public:
  // A new, empty temporary file in `dir` for the archive named after
  // `unix_seconds`. Error: "backup_create_failed: {}".
  static Result<BackupFile> create(const std::filesystem::path& dir, std::int64_t unix_seconds);

  BackupFile(BackupFile&&) noexcept;
  BackupFile& operator=(BackupFile&&) = delete;
  // Removes the temporary file unless it was committed.
  ~BackupFile();

  // Error: "backup_write_failed: {}".
  Result<void> write(std::string_view bytes);

  // Flushes the file to disk and gives it its final name without replacing any
  // file; returns the final path. Errors: "backup_write_failed: {}",
  // "backup_create_failed: {}".
  Result<std::filesystem::path> commit();

 private:
  BackupFile(std::filesystem::path dir, std::int64_t seconds, std::filesystem::path temp, UniqueFd fd);

  std::filesystem::path dir_;
  std::int64_t seconds_ = 0;
  std::filesystem::path temp_;
  UniqueFd fd_;
};

}  // namespace vexa::desktop
