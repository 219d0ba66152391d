// Where the desktop program finds the data files shipped beside it (the GL.iNet
// model whitelist, the settings file): candidates built from the running
// executable's folder and the working directory, and reading one as text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vexa::desktop {

// The running program's own path; nothing when the system cannot name it.
std::optional<std::filesystem::path> executable_path();

// What the lookups of shipped files depend on. from_process() reads the real
// program path and working directory, once, as a program builds its world;
// the lookups read only these. An empty working_dir makes the lookups that
// join onto it relative, and fails those that need it whole ("cwd_failed").
struct ProgramFolders {
  std::optional<std::filesystem::path> executable;
  std::filesystem::path working_dir;
  std::string working_dir_error;  // why from_process() left working_dir empty

  static ProgramFolders from_process();

  // The folder holding the executable; nothing without an executable path or
  // when that path has no parent.
  std::optional<std::filesystem::path> executable_dir() const;

  // Where a shipped settings file config/<file_name> is looked for beside the
  // executable, in order: ../Resources/config, ../Resources/_up_/config,
  // config, _up_/config (the app bundle's and the development layouts); none
  // without an executable folder.
  std::vector<std::filesystem::path> config_beside_executable(const std::string& file_name) const;
};

// The file's whole content when it is a regular file that can be read (a FIFO
// or device in its place is none). Opened close-on-exec, as every descriptor
// of the programs is.
std::optional<std::string> read_file_bytes(const std::filesystem::path& path);

// The file's whole content when it can be read and is valid UTF-8.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

}  // namespace vexa::desktop
