// Whole-file reads and atomic replacement.
//
// Several processes write the same router files (the daemon, cron jobs, the
// command line), so a replacement goes through a temporary file with a name of
// its own in the target's folder: written, flushed to disk, given its mode,
// then renamed over the target. No writer can publish another's half-written
// file, and readers see the old content or the new, never a part.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "router/internal/platform/result.h"

namespace vexa::router::platform {

// `text.reserve(size)`, and for a buffer of several megabytes (a kernel
// profile and the copies made of it) a hint that the kernel may back it with
// huge pages: a fresh buffer costs one page fault per page on first write,
// thousands for a large profile, which can cost more than the work done in it.
// Only a hint: where the kernel has no such pages the buffer is as before.
void ReserveLarge(std::string& text, size_t size);

// The whole file. A failure carries errno (ENOENT for a missing file).
Result<std::string> ReadFile(const std::string& path);

// `path` opened for reading without blocking, if it is a regular file: a FIFO
// or a device planted in a file's place must not hang or flood the caller, and
// is "open <path>: Invalid argument". The caller closes the descriptor.
Result<int> OpenRegularFile(const std::string& path);

// What `fd` holds up to its end, at most `limit` bytes: more is the error
// "read <name>: larger than <limit> bytes" (EFBIG), read no further. A read
// error is "read <name>: <errno text>". `expected`, a size known beforehand,
// is the room made at once.
Result<std::string> ReadAll(int fd, const std::string& name, size_t limit, size_t expected = 0);

// A replacement of `path` written piece by piece, for content too large to
// build in memory first: a new, uniquely named file next to `path`, written,
// flushed, given exactly `mode` (whatever the umask) and renamed over `path`
// by Commit. Dropped without a Commit, or after a failure, nothing is left
// behind and `path` is untouched. The first failure is kept and returned by
// every later call.
class AtomicFile {
 public:
  explicit AtomicFile(std::string path);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  Status Write(std::string_view data);
  // Flushed, with `mode`, closed: the temporary file's path, left in place.
  Result<std::string> Finish(mode_t mode);
  // Finish, then the rename over `path`.
  Status Commit(mode_t mode);

 private:
  Status Failed(const char* op, int e);
  void Abandon();

  std::string path_, tmp_;
  int fd_ = -1;
  Status status_;
};

// A new, uniquely named file next to `path` holding `data`, flushed, with
// exactly `mode` (whatever the umask). Returns its path; on failure nothing is
// left behind.
Result<std::string> WriteTempFile(const std::string& path, std::string_view data, mode_t mode);

// WriteTempFile, then rename over `path`. On failure `path` is untouched.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// The folder part of `path`: "." for a bare name, "/" for one at the root.
std::string DirOf(const std::string& path);

// The folder's entries flushed to disk, best effort: a rename in it made
// before survives a power cut.
void SyncDir(const std::string& dir);

// mkdir -p with `mode` for the folders it creates.
Status MakeDirs(const std::string& dir, mode_t mode);

// rm -rf of `path`, best effort: links inside are removed, never followed.
void RemoveTree(const std::string& path);

}  // namespace vexa::router::platform
