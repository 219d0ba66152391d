// Files and programs for the lab's package managers, which run inside the lab
// router's root: whole-file reads and writes, programs (BusyBox's tar and ar
// unpack the packages), shell commands (a test's hooks) and scratch folders.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace lab::pkg {

std::optional<std::string> read_file(const std::string& path);
// Writes through a temp file beside `path` and renames it in place.
bool write_file(const std::string& path, const std::string& content, unsigned mode = 0644);
bool exists(const std::string& path);
bool is_dir(const std::string& path);
// Sorted names in a folder (without . and ..).
std::vector<std::string> list_dir(const std::string& path);
void make_dirs(const std::string& path);

// `text` in single quotes for /bin/sh.
std::string quote(const std::string& text);

// Runs a /bin/sh command line; its exit status (128+n when killed by signal n).
int run_shell(const std::string& command);
// Runs the program argv[0] (a path) with `argv`, in folder `dir` when it is not
// empty, its error output dropped when `quiet`; its exit status as run_shell
// gives it, 127 when it could not start. No shell in between: the lab's routers
// run the package managers in every deployment, and each shell is one more
// program start.
int run_program(const std::vector<std::string>& argv, const std::string& dir = "", bool quiet = false);
// What run_program(argv) writes to its standard output.
std::string program_output(const std::vector<std::string>& argv);

// A scratch folder under /tmp, removed with the object (and all it holds).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace lab::pkg
