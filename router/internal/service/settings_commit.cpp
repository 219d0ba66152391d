#include "router/internal/service/settings_commit.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "router/internal/platform/errno_text.h"
#include "router/internal/platform/files.h"

namespace vexa::router::service {

namespace {

constexpr std::chrono::milliseconds kLockRetry{10};
// Tries before a commit gives up on a file that others keep replacing
// without the lock, and on commits of others it keeps letting go first.
constexpr int kTries = 3;
constexpr int kYields = 64;

std::string BaseOf(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// The temporary file a commit writes beside the settings file: hidden, as
// uci's own, so that nothing takes it for a package.
std::string TemporaryStem(const std::string& path) { return platform::DirOf(path) + "/." + BaseOf(path); }

// Whether `path` still names the file `fd` holds.
bool SameFile(int fd, const std::string& path) {
  struct stat held, named;
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

// The settings file, as uci's commit would write it: through a link to the file it names.
std::string RealPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return path;
  std::string resolved = real;
  std::free(real);
  return resolved;
}

// The file at `path` opened and locked as uci's commit locks it; when the
// file that was opened has been replaced by the time the lock is held, the
// one there now. Bounded by the caller's `ctx` and the clock's `deadline`.
platform::Result<int> LockSettingsFile(const platform::Context& ctx, platform::Clock& clock,
                                       platform::Clock::WallTime deadline, const std::string& path) {
  for (;;) {
    auto opened = platform::OpenRegularFile(path);
    if (!opened) return opened.err();
    const int fd = *opened;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      if ((e != EWOULDBLOCK && e != EINTR) || clock.Now() >= deadline || !clock.Sleep(ctx, kLockRetry)) {
        ::close(fd);
        if (auto ended = ctx.Err()) return *ended;
        if (e != EWOULDBLOCK && e != EINTR) return platform::PathError("lock", path, e);
        return platform::Fail(kSettingsLockBusy, path);
      }
    }
    if (SameFile(fd, path)) return fd;
    ::close(fd);
  }
}

// Temporary files of commits killed before their rename: only a commit that
// holds the lock writes one, so while it is held any there is a dead one's.
void SweepTemporaries(const std::string& path) {
  const std::string dir = platform::DirOf(path);
  const std::string prefix = "." + BaseOf(path) + ".tmp-";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> dead;
  while (dirent* e = ::readdir(d))
    if (std::string_view(e->d_name).starts_with(prefix)) dead.push_back(dir + "/" + e->d_name);
  ::closedir(d);
  for (const auto& file : dead) ::unlink(file.c_str());
}

}  // namespace

platform::Status SettingsCommit::Run(const platform::Context& ctx, const UciWorkspace& ws, const Check& holds) const {
  // uci stages nothing for a set that changes nothing (the value the file
  // holds, or an empty one for an option that is not there), and makes no
  // file of staged lines for it: a change of such sets has nothing to commit.
  auto staged = platform::ReadFile(ws.staged());
  if (!staged && staged.err().sys_errno != ENOENT) return staged.err();
  if (!staged || staged->empty()) return {};
  const std::string path = RealPath(settings_file_);
  // The lock's waits and the waits for others' commits, together.
  const platform::Clock::WallTime deadline = clock_.Now() + kSettingsLockWait;
  int replaced = 0, yielded = 0;
  while (replaced < kTries && yielded < kYields) {
    auto fd = LockSettingsFile(ctx, clock_, deadline, path);
    if (!fd) return fd.err();
    // A commit waiting for the lock takes it the moment this one lets it go:
    // what still holds the file to write once the wait is over is no such
    // commit (a descriptor some process keeps), and is not waited for again.
    auto done = TryOnce(ctx, ws, *fd, path, clock_.Now() < deadline, holds);
    if (done && done->outcome == Try::kYield) {
      ::close(*fd);
      Observe(CommitStep::kYielded);
      WaitFor(ctx, deadline, *done);
      ++yielded;
      continue;
    }
    ::close(*fd);
    if (!done) return done.err();
    if (done->outcome == Try::kDone) return {};
    ++replaced;
  }
  return platform::Fail(kSettingsLockBusy,
                        path + (replaced == kTries ? " kept being replaced" : " kept being committed by others"));
}

void SettingsCommit::WaitFor(const platform::Context& ctx, platform::Clock::WallTime deadline,
                             const Try& yielded) const {
  for (const auto& writer : yielded.writers)
    while (platform::StillHolds(writer, yielded.file))
      if (clock_.Now() >= deadline || !clock_.Sleep(ctx, kLockRetry)) return;
}

platform::Result<SettingsCommit::Try> SettingsCommit::TryOnce(const platform::Context& ctx, const UciWorkspace& ws,
                                                              int fd, const std::string& path, bool yield,
                                                              const Check& holds) const {
  Observe(CommitStep::kLocked);
  SweepTemporaries(path);
  struct stat st;
  if (::fstat(fd, &st) != 0) return platform::PathError("stat", path, errno);
  // Commits of others that opened this file and wait for its lock read this
  // file, whatever is renamed over it: they go first, and this change over
  // what they leave.
  const platform::HeldFile held{path, st.st_dev, st.st_ino};
  auto waiting = [&] { return yield ? Try{Try::kYield, platform::WritersOf(held), held} : Try{}; };
  auto committed = platform::ReadAll(fd, path, kMaxSettingsFile);
  if (!committed) return committed.err();
  auto next = Applied(ctx, ws, *committed);
  if (!next) return next.err();
  // Lines uci skipped leave the file without the change, or with part of
  // it: nothing of it is written, and the caller stages it again over
  // what it reads now.
  if (holds && !holds(*committed, *next)) return platform::Fail(kSettingsChangeDropped, path);
  if (*next == *committed) return Try{};
  platform::AtomicFile file(TemporaryStem(path));
  if (auto written = file.Write(*next); !written) return written.err();
  auto written = file.Finish(st.st_mode & 07777);
  if (!written) return written.err();
  Observe(CommitStep::kWritten);
  // Replaced by someone who did not wait for the lock: this change goes over the file now there.
  if (!SameFile(fd, path)) {
    ::unlink(written->c_str());
    return Try{Try::kReplaced};
  }
  if (Try before = waiting(); !before.writers.empty()) {
    ::unlink(written->c_str());
    return before;
  }
  Observe(CommitStep::kChecked);
  if (::rename(written->c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(written->c_str());
    return platform::PathError("rename", path, e);
  }
  Observe(CommitStep::kRenamed);
  platform::SyncDir(platform::DirOf(path));
  // One that opened the file between the look and the rename: once it is
  // done, the next try finds this change in place or commits it again.
  if (Try after = waiting(); !after.writers.empty()) return after;
  return Try{};
}

platform::Result<std::string> SettingsCommit::Applied(const platform::Context& ctx, const UciWorkspace& ws,
                                                      const std::string& committed) const {
  const std::string copy = ws.copy() + "/" + ws.package();
  if (auto copied = platform::WriteFileAtomic(copy, committed, 0600); !copied) return copied.err();
  Observe(CommitStep::kCopied);
  // uci's commit empties the file of staged lines: kept for a try after this one.
  const std::string staged = ws.staged();
  auto lines = platform::ReadFile(staged);
  if (!lines) return lines.err();
  const platform::Context bounded = platform::WithTimeout(ctx, uci_limit_);
  auto applied = runner_.CombinedOutput(bounded, "uci", UciWorkspace::Args(ws.copy(), {"commit", ws.package()}));
  if (!applied.ok()) return platform::Fail("uci commit", UciFailureText(applied));
  Observe(CommitStep::kApplied);
  if (auto kept = platform::WriteFileAtomic(staged, *lines, 0600); !kept) return kept.err();
  return platform::ReadFile(copy);
}

}  // namespace vexa::router::service
