// The daemon's socket file. The path may name any file (--socket), and the
// daemon runs as root, so it replaces only a socket (a stale one left by a
// daemon that died), creates its own with mode 0600 from the start, and at
// shutdown removes the path only while it still holds the socket it bound: a
// newer daemon that took the path over keeps its socket.
#pragma once

#include <sys/types.h>

#include <string>

#include "router/internal/platform/result.h"

namespace vexa::router::daemon {

class SocketFile {
 public:
  // Creates the folder (0755), removes a socket already at the path, then
  // binds and listens. Anything else at the path is an error and stays as it
  // is. Call it before the process starts threads: it changes the umask for
  // the bind. The listener is close-on-exec.
  static platform::Result<SocketFile> Listen(const std::string& path);

  SocketFile(SocketFile&& other) noexcept;
  SocketFile& operator=(SocketFile&&) = delete;
  ~SocketFile();  // Close()

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Removes the path when it is still our socket; the listener stays open.
  void Remove();
  // Closes the listener, then Remove().
  void Close();

 private:
  SocketFile(std::string path, int fd, dev_t dev, ino_t ino) : path_(std::move(path)), fd_(fd), dev_(dev), ino_(ino) {}
  std::string path_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace vexa::router::daemon
