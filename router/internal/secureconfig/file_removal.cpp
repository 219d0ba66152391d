/*
 * Deletes a group of files while holding their bytes and modes in memory, so the deletion can be
 * undone. Prepare builds the list, Apply unlinks in list order and counts each success, and
 * Rollback takes that count as the number of leading entries to write back.
 */
#include "router/internal/secureconfig/file_removal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>

#include "router/internal/platform/errno_text.h"
#include "router/internal/platform/files.h"
#include "router/internal/platform/text.h"

namespace vexa::router::secureconfig {

platform::Result<FileRemoval> FileRemoval::Prepare(const std::vector<std::string>& paths) {
  FileRemoval removal;
  std::set<std::string> seen;
  for (const auto& raw : paths) {
    std::string path = platform::TrimSpace(raw);
    // A repeated path would make the second unlink fail and undo the whole removal.
    if (path.empty() || !seen.insert(path).second) continue;
    auto data = platform::ReadFile(path);
    if (!data) {
      if (data.err().sys_errno == ENOENT) continue;
      return data.err();
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return platform::PathError("stat", path, errno);
    removal.files_.push_back({path, std::move(*data), static_cast<mode_t>(st.st_mode & 0777)});
  }
  return removal;
}

platform::Status FileRemoval::Apply() {
  if (applied_count_ == files_.size()) return {};
  if (applied_count_ != 0) return platform::Fail("secure_config_removal_incomplete");
  for (const auto& f : files_) {
    if (::unlink(f.path.c_str()) != 0) {
      platform::Error removal_error = platform::PathError("remove", f.path, errno);
      auto rollback = Rollback();
      // If the very first unlink failed, nothing was removed, Rollback succeeds at once and the
      // plain removal error is returned.
      if (rollback) return removal_error;
      return platform::Fail("secure_config_removal_failed: " + removal_error.text +
                            "; rollback failed: " + rollback.error());
    }
    ++applied_count_;
  }
  return {};
}

platform::Status FileRemoval::Rollback() {
  if (applied_count_ == 0) return {};
  std::optional<platform::Error> first;
  // The test comes before the decrement, so a count of 2 visits 1 and 0 and stops without
  // wrapping. A failed write does not stop the loop; the first error is kept.
  for (size_t i = applied_count_; i-- > 0;) {
    const auto& f = files_[i];
    auto written = platform::WriteFileAtomic(f.path, f.original, f.mode);
    if (!written && !first) first = written.err();
  }
  if (first) {
    applied_count_ = files_.size();
    return *first;
  }
  applied_count_ = 0;
  return {};
}

}  // namespace vexa::router::secureconfig
