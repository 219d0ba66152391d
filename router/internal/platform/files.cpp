#include "router/internal/platform/files.h"

#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "router/internal/platform/errno_text.h"

namespace vexa::router::platform {

namespace {

std::string DirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // best effort: the rename is already visible to readers
  ::close(fd);
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  auto data = ReadAll(fd, path, std::string().max_size());
  ::close(fd);
  return data;
}

Result<std::string> ReadAll(int fd, const std::string& name, size_t limit) {
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      if (static_cast<size_t>(n) > limit - data.size())
        return fail("read " + name + ": larger than " + std::to_string(limit) + " bytes", EFBIG);
      data.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return data;
    } else if (errno != EINTR) {
      return PathError("read", name, errno);
    }
  }
}

Result<std::string> WriteTempFile(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return PathError("open", tmp, errno);
  auto fail_with = [&](const char* op, int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return PathError(op, tmp, e);
  };
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_with("write", errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail_with("sync", errno);
  if (::fchmod(fd, mode) != 0) return fail_with("chmod", errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return PathError("close", tmp, e);
  }
  return tmp;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  auto tmp = WriteTempFile(path, data, mode);
  if (!tmp) return tmp.err();
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp->c_str());
    return fail("rename " + *tmp + " " + path + ": " + ErrnoText(e), e);
  }
  SyncDir(DirOf(path));
  return {};
}

Status MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  std::vector<std::string> missing;
  std::string cur = dir;
  while (!cur.empty() && cur != "/" && cur != ".") {
    struct stat st;
    if (::stat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return PathError("mkdir", cur, ENOTDIR);
      break;
    }
    missing.push_back(cur);
    cur = DirOf(cur);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST) return PathError("mkdir", *it, errno);
  }
  return {};
}

void RemoveTree(const std::string& path) {
  // Depth first and physical: a folder is emptied before it goes, and a
  // symlink planted inside is removed itself, not what it points at.
  ::nftw(path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p), 0; }, 16,
         FTW_DEPTH | FTW_PHYS);
}

}  // namespace vexa::router::platform
