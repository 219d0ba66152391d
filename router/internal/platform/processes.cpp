#include "router/internal/platform/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace vexa::router::platform {

namespace {

// Up to `limit` bytes of a /proc file (whose size stat does not tell).
std::string ReadProc(const std::string& path, size_t limit) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[512];
  while (text.size() < limit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

bool ProcessRuns(std::string_view name) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  bool found = false;
  while (dirent* e = ::readdir(proc)) {
    const std::string_view pid = e->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) continue;
    const std::string dir = "/proc/" + std::string(pid);
    // "PID (COMM) STATE ...": the name may hold blanks and parentheses.
    const std::string stat = ReadProc(dir + "/stat", 4096);
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open || close + 2 >= stat.size() ||
        stat[close + 2] == 'Z')
      continue;
    if (std::string_view(stat).substr(open + 1, close - open - 1) == name) {
      found = true;
      break;
    }
    std::string argv0 = ReadProc(dir + "/cmdline", 4096);
    argv0.resize(std::min(argv0.size(), argv0.find('\0')));
    if (auto slash = argv0.rfind('/'); slash != std::string::npos) argv0.erase(0, slash + 1);
    if (argv0 == name) {
      found = true;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

}  // namespace vexa::router::platform
