#include "src/local/program_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "src/local/os_error.h"
#include "src/local/unique_fd.h"
#include "src/text/utf8.h"

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace vexa::desktop {

namespace fs = std::filesystem;

std::optional<fs::path> executable_path() {
#if defined(__APPLE__)
  char buf[PATH_MAX];
  uint32_t size = sizeof buf;
  if (_NSGetExecutablePath(buf, &size) != 0) return std::nullopt;
  return fs::path(buf);
#else
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
#endif
}

ProgramFolders ProgramFolders::from_process() {
  ProgramFolders folders{executable_path(), {}, {}};
  std::error_code ec;
  folders.working_dir = fs::current_path(ec);
  if (ec) folders.working_dir_error = os_error_text(ec.value());
  return folders;
}

std::optional<fs::path> ProgramFolders::executable_dir() const {
  if (!executable || !executable->has_parent_path()) return std::nullopt;
  return executable->parent_path();
}

std::vector<fs::path> ProgramFolders::config_beside_executable(const std::string& file_name) const {
  auto dir = executable_dir();
  if (!dir) return {};
  return {*dir / ".." / "Resources" / "config" / file_name, *dir / ".." / "Resources" / "_up_" / "config" / file_name,
          *dir / "config" / file_name, *dir / "_up_" / "config" / file_name};
}

std::optional<std::string> read_file_bytes(const fs::path& path) {
  // Without blocking: a FIFO in a file's place would hold the read (and the
  // command or start-up behind it) until some writer came.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::string bytes;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> read_text_file(const fs::path& path) {
  auto text = read_file_bytes(path);
  if (!text || !utf8_valid(*text)) return std::nullopt;
  return text;
}

}  // namespace vexa::desktop
