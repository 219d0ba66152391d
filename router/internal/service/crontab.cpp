#include "router/internal/service/crontab.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <vector>

#include "router/internal/platform/errno_text.h"
#include "router/internal/platform/files.h"
#include "router/internal/service/state_file.h"

namespace vexa::router::service {

namespace {

using platform::PathError;

bool IsManaged(std::string_view line) {
  return std::find(kManagedCronLines.begin(), kManagedCronLines.end(), line) != kManagedCronLines.end();
}

// Writes all of `data` at the start of the open file, cutting it to that length.
platform::Status Rewrite(int fd, const std::string& path, std::string_view data) {
  if (::ftruncate(fd, 0) != 0) return PathError("truncate", path, errno);
  if (::lseek(fd, 0, SEEK_SET) < 0) return PathError("seek", path, errno);
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return PathError("sync", path, errno);
  return {};
}

// The link's target, rewritten through the link.
platform::Status RewriteThroughLink(const std::string& path, std::string_view content, std::string_view old) {
  // Non-blocking: a FIFO behind the link must fail the open, not hang it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return PathError("open", path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return PathError("open", path, EINVAL);
  }
  auto written = Rewrite(fd, path, content);
  if (!written) (void)Rewrite(fd, path, old);
  if (::close(fd) != 0 && written) return PathError("close", path, errno);
  return written;
}

}  // namespace

std::string CronContent(std::string_view current, bool install) {
  std::vector<std::string_view> kept;
  std::set<std::string_view> seen;
  size_t start = 0;
  while (start <= current.size()) {
    size_t end = current.find('\n', start);
    if (end == std::string_view::npos) end = current.size();
    std::string_view line = current.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || IsManaged(line) || !seen.insert(line).second) continue;
    kept.push_back(line);
  }
  if (install) kept.insert(kept.end(), kManagedCronLines.begin(), kManagedCronLines.end());
  std::string out;
  for (auto line : kept) {
    out.append(line);
    out.push_back('\n');
  }
  return out;
}

platform::Result<std::string> ReadCrontab(const std::string& path) {
  auto text = ReadStateFile(path);
  if (!text && text.err().sys_errno == ENOENT) return std::string();
  return text;
}

platform::Status ReplaceCrontab(const std::string& path, std::string_view content, std::string_view old) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return PathError("stat", path, errno);
    return platform::WriteFileAtomic(path, content, 0600);
  }
  if (S_ISLNK(st.st_mode)) return RewriteThroughLink(path, content, old);
  if (!S_ISREG(st.st_mode)) return PathError("write", path, EINVAL);

  auto tmp = platform::WriteTempFile(path, content, st.st_mode & 07777);
  if (!tmp) return tmp.err();
  if (::chown(tmp->c_str(), st.st_uid, st.st_gid) != 0 ||
      // chown drops set-id bits; put the mode back as it was
      ::chmod(tmp->c_str(), st.st_mode & 07777) != 0 || ::rename(tmp->c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp->c_str());
    return PathError("replace", path, e);
  }
  // The rename reaches the disk with the folder's entry.
  std::string dir = path.substr(0, path.find_last_of('/') + 1);
  if (int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace vexa::router::service
