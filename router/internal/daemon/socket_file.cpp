/*
 * Creates the daemon's listening socket and cleans up its file afterwards. Listen records the
 * device and inode of the file it bound, and Remove unlinks the path only while both still match.
 * Close and the destructor end in Remove, and a move empties the source, so one object at a time
 * owns the cleanup.
 */
#include "router/internal/daemon/socket_file.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "router/internal/platform/errno_text.h"
#include "router/internal/platform/files.h"

namespace vexa::router::daemon {

namespace {

platform::Error ListenError(const std::string& path, const std::string& step, int err) {
  return platform::Fail("listen unix " + path + ": " + step + ": " + platform::ErrnoText(err), err);
}

// "/run/a.sock" gives "/run", "/a.sock" gives "/" and "a.sock" gives ".".
std::string Folder(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

platform::Result<SocketFile> SocketFile::Listen(const std::string& path) {
  if (auto made = platform::MakeDirs(Folder(path), 0755); !made) return made.err();

  struct stat st;
  // lstat does not follow links, so a symlink at the path is refused even when it leads to a
  // socket.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return platform::Fail("listen unix " + path + ": not a socket", EEXIST);
    ::unlink(path.c_str());  // a stale socket; a failure shows at bind
  }

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equal length is refused too, because the zeroed array must keep a byte for the final NUL.
  if (path.size() >= sizeof addr.sun_path) return ListenError(path, "bind", ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.c_str(), path.size());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ListenError(path, "socket", errno);
  // The socket file takes its mode from the umask at bind: 0600 from the
  // start, so no other user can connect in a window before a chmod.
  mode_t old_mask = ::umask(0177);
  int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Saved at once, since the close below may overwrite errno.
  int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0) {
    ::close(fd);
    return ListenError(path, "bind", bind_errno);
  }
  // From here the file at the path is our own, so a failure also unlinks it.
  if (::lstat(path.c_str(), &st) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return ListenError(path, "listen", err);
  }
  return SocketFile(path, fd, st.st_dev, st.st_ino);
}

SocketFile::SocketFile(SocketFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), dev_(other.dev_), ino_(other.ino_) {
  // With no descriptor and no path, the destructor of the moved-from object does nothing.
  other.fd_ = -1;
  other.path_.clear();
}

SocketFile::~SocketFile() { Close(); }

void SocketFile::Remove() {
  if (path_.empty()) return;  // moved from, or removed already
  struct stat st;
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_)
    ::unlink(path_.c_str());
  // Cleared even when the file was not ours, so a later call cannot touch the path.
  path_.clear();
}

void SocketFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  Remove();
}

}  // namespace vexa::router::daemon
