// The application's folders on Linux, as the library asks for them through the
// application handle: data (deploy logs live below it), download (support
// packs), resource (where the bundled/ payload is looked up) and temp.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "src/result.h"

namespace vexa::desktop::app {

// What the folder rules read of the world; tests pass their own.
struct FolderEnv {
  std::function<std::optional<std::string>(const char* name)> getenv;
  std::filesystem::path executable;  // empty when unknown
};

FolderEnv real_folder_env();

class AppFolders {
 public:
  explicit AppFolders(FolderEnv env) : env_(std::move(env)) {}

  // $XDG_DATA_HOME/com.vexa.deployer, else ~/.local/share/com.vexa.deployer.
  Result<std::filesystem::path> app_data_dir() const;
  // XDG_DOWNLOAD_DIR from the environment or ~/.config/user-dirs.dirs, else ~/Downloads.
  Result<std::filesystem::path> download_dir() const;
  // An installed program's share/vexa-deployer beside its bin/, else the executable's folder.
  Result<std::filesystem::path> resource_dir() const;
  // $TMPDIR, else /tmp.
  Result<std::filesystem::path> temp_dir() const;

 private:
  std::optional<std::string> env(const char* name) const;
  Result<std::filesystem::path> home() const;

  FolderEnv env_;
};

}  // namespace vexa::desktop::app
