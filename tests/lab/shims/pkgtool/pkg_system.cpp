/*
 * Wraps POSIX calls into small helpers that report trouble through their return value instead of
 * throwing errors of their own. Programs start through one fork-and-exec routine, shared by the
 * variant that waits for a status and the one that reads the output through a pipe; shell lines go
 * through system(). Both ways turn the raw wait status into a shell-style number, with 127 for a
 * failed start. File writes create missing parent folders first and then swap a finished temp file
 * into place.
 */
#include "pkg_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace lab::pkg {

// An empty file gives an empty string, while one that cannot be opened gives nullopt, so callers
// can tell them apart.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The temp file sits in the target's own folder because rename() only works within one filesystem;
// there it replaces the old file in one step, and a reader sees either the old content or the new.
bool write_file(const std::string& path, const std::string& content, unsigned mode) {
  std::size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) make_dirs(path.substr(0, slash));
  std::string temp = path + ".lab-new";
  bool written;
  {
    // The flush brings a late write error into the result, and the inner scope closes the stream
    // before the file gets its mode and final name.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    written = out && (out << content) && out.flush();
  }
  // A write that failed (a full disk) leaves nothing of its own behind.
  if (!written || ::chmod(temp.c_str(), mode) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

// lstat() looks at the link itself, so a symlink with a missing target still exists here, while
// is_dir() follows links.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return names;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  // readdir() promises no order; sorting makes runs repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

void make_dirs(const std::string& path) {
  std::string partial;
  // The loop runs one past the last character so the final component is made too: "/usr/share"
  // makes "/usr", then "/usr/share". Results of mkdir() are ignored because existing folders are
  // normal; a real failure shows when the caller uses the folder.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || (path[i] == '/' && i > 0)) {
      partial = path.substr(0, i);
      ::mkdir(partial.c_str(), 0755);
    }
  }
}

std::string quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
    // quote added and the string reopened: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

namespace {

// A normal exit keeps its code; death by signal 9 gives 128 + 9 = 137.
int exit_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

// fork and exec argv; `out_fd` (when not -1) becomes the child's standard output.
pid_t start_program(const std::vector<std::string>& argv, const std::string& dir, bool quiet, int out_fd) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // Flushing first puts text this process has already printed ahead of the child's output.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  // The parent leaves here, as does a failed fork with -1; everything below runs in the child
  // alone and must end in execv() or _exit().
  if (pid != 0) return pid;
  // The duplicate made by dup2() does not carry close-on-exec, so standard output survives execv()
  // while the pipe's own descriptors close.
  if (out_fd != -1 && out_fd != STDOUT_FILENO) ::dup2(out_fd, STDOUT_FILENO);
  if (quiet) {
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null != -1) ::dup2(null, STDERR_FILENO);
  }
  // _exit() skips the exit handlers and stdio buffers copied from the parent.
  if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(127);
  ::execv(args[0], args.data());
  ::_exit(127);
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) == -1) {
    if (errno != EINTR) return 127;
  }
  return exit_status(status);
}

}  // namespace

int run_shell(const std::string& command) {
  std::fflush(stdout);
  std::fflush(stderr);
  int status = std::system(command.c_str());
  if (status == -1) return 127;
  return exit_status(status);
}

int run_program(const std::vector<std::string>& argv, const std::string& dir, bool quiet) {
  pid_t pid = start_program(argv, dir, quiet, -1);
  return pid < 0 ? 127 : wait_for(pid);
}

std::string program_output(const std::vector<std::string>& argv) {
  std::string out;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return out;
  // The parent must close its write end right after the start, or read() would never report the
  // end of the output.
  pid_t pid = start_program(argv, "", false, fds[1]);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return out;
  }
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  // Waiting comes after the pipe is drained: a child with more output than the pipe holds would
  // otherwise block while the parent waits for it.
  wait_for(pid);
  return out;
}

// mkdtemp() fills in the pattern in place. If it fails, path_ stays empty, so users should check
// path(), and the destructor then does nothing.
TempDir::TempDir() {
  char pattern[] = "/tmp/lab-pkg-XXXXXX";
  if (::mkdtemp(pattern)) path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // Depth first, links as links: nothing outside the folder is touched.
  auto remove_entry = [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path), 0; };
  ::nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace lab::pkg
