#include "router/internal/platform/files.h"

#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "router/internal/platform/errno_text.h"

namespace vexa::router::platform {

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

void ReserveLarge(std::string& text, size_t size) {
  constexpr size_t kHugePage = size_t{2} << 20;
  constexpr int kCollapse = 25;  // MADV_COLLAPSE, newer than the C library's headers
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  if (size < kHugePage || size > text.max_size() / 2) {
    text.reserve(size);
    return;
  }
  // Whole huge pages less one page, which leaves the allocator room for its
  // header: the block is then mapped on its own as a whole number of huge
  // pages, which the kernel places on a huge-page boundary. The hint covers
  // every page the block touches, the header's included (a hint changes no
  // byte), so the mapping stays one piece and all of it can be huge pages.
  text.reserve((size + page + kHugePage - 1) / kHugePage * kHugePage - page);
  auto from = reinterpret_cast<uintptr_t>(text.data()) & ~(page - 1);
  auto to = (reinterpret_cast<uintptr_t>(text.data()) + text.capacity() + page) & ~(page - 1);
  (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
  // The allocator wrote its header before the hint, so the first huge page's
  // range already holds a small page; it is made one huge page now, or the
  // rest of that range would be filled small page by small page.
  auto first = from & ~(kHugePage - 1);
  if (first == from) (void)::madvise(reinterpret_cast<void*>(first), kHugePage, kCollapse);
}

Result<int> OpenRegularFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return PathError("open", path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return PathError("open", path, EINVAL);
  }
  return fd;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  // A regular file's size is known: one buffer of that size (one more byte,
  // so the read that finds the end does not grow it) instead of doubling. A
  // size past any real settings file or profile (a sparse file) is no hint.
  constexpr off_t kLargestHint = off_t{256} << 20;
  struct stat st;
  size_t expected = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= kLargestHint)
    expected = static_cast<size_t>(st.st_size) + 1;
  auto data = ReadAll(fd, path, std::string().max_size(), expected);
  ::close(fd);
  return data;
}

Result<std::string> ReadAll(int fd, const std::string& name, size_t limit, size_t expected) {
  std::string data;
  ReserveLarge(data, std::min(expected, limit));
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      if (static_cast<size_t>(n) > limit - data.size())
        return Fail("read " + name + ": larger than " + std::to_string(limit) + " bytes", EFBIG);
      data.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return data;
    } else if (errno != EINTR) {
      return PathError("read", name, errno);
    }
  }
}

AtomicFile::AtomicFile(std::string path) : path_(std::move(path)), tmp_(path_ + ".tmp-XXXXXX") {
  fd_ = ::mkostemp(tmp_.data(), O_CLOEXEC);
  if (fd_ < 0) status_ = PathError("open", tmp_, errno);
}

AtomicFile::~AtomicFile() { Abandon(); }

void AtomicFile::Abandon() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(tmp_.c_str());
  fd_ = -1;
}

Status AtomicFile::Failed(const char* op, int e) {
  Abandon();
  status_ = PathError(op, tmp_, e);
  return status_;
}

Status AtomicFile::Write(std::string_view data) {
  if (!status_) return status_;
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failed("write", errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<std::string> AtomicFile::Finish(mode_t mode) {
  if (!status_) return status_.err();
  if (::fsync(fd_) != 0) return Failed("sync", errno).err();
  if (::fchmod(fd_, mode) != 0) return Failed("chmod", errno).err();
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp_.c_str());
    status_ = PathError("close", tmp_, e);
    return status_.err();
  }
  status_ = Fail("finished");  // nothing more goes into it
  return tmp_;
}

Status AtomicFile::Commit(mode_t mode) {
  auto tmp = Finish(mode);
  if (!tmp) return tmp.err();
  if (::rename(tmp->c_str(), path_.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp->c_str());
    return Fail("rename " + *tmp + " " + path_ + ": " + ErrnoText(e), e);
  }
  SyncDir(DirOf(path_));
  return {};
}

Result<std::string> WriteTempFile(const std::string& path, std::string_view data, mode_t mode) {
  AtomicFile file(path);
  if (auto written = file.Write(data); !written) return written.err();
  return file.Finish(mode);
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  AtomicFile file(path);
  if (auto written = file.Write(data); !written) return written;
  return file.Commit(mode);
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
