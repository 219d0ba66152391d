// FileRemoval: removes a set of files as one step that can be undone. The
// files' content and permission bits are recorded before anything is removed;
// when a removal fails, the files already removed are written back.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "router/internal/platform/result.h"

namespace vexa::router::secureconfig {

class FileRemoval {
 public:
  // Records the files in order: paths trimmed, empty ones and repeats skipped,
  // missing files skipped; any other read error fails the preparation.
  static platform::Result<FileRemoval> Prepare(const std::vector<std::string>& paths);

  // Removes the recorded files in order. Nothing to do when already applied;
  // "secure_config_removal_incomplete" when partly applied. On a removal error
  // the removed files are rolled back.
  platform::Status Apply();
  // Writes back the removed files, last removed first.
  platform::Status Rollback();

  size_t file_count() const { return files_.size(); }
  size_t applied_count() const { return applied_count_; }

 private:
  struct RemovalFile {
    std::string path;
    std::string original;
    mode_t mode = 0;  // permission bits
  };
  std::vector<RemovalFile> files_;
  size_t applied_count_ = 0;
};

}  // namespace vexa::router::secureconfig
