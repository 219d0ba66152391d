#include "router/internal/service/kernel_binary.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "router/internal/platform/errno_text.h"
#include "router/internal/platform/files.h"
#include "router/internal/service/shell_quote.h"
#include "router/internal/service/step_lock.h"

namespace vexa::router::service {

namespace {

using platform::PathError;

// Closes the descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

bool IsKernelWorkFile(std::string_view name, std::string_view binary_name) {
  constexpr std::string_view kInfix = ".tmp-";
  if (name.size() != binary_name.size() + kInfix.size() + 6 || !name.starts_with(binary_name) ||
      name.substr(binary_name.size(), kInfix.size()) != kInfix)
    return false;
  for (char c : name.substr(binary_name.size() + kInfix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

namespace {

bool Executable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0111) != 0;
}

// Removes the regular files of the folder that are work files of `binary`.
void RemoveLeftovers(const std::string& binary) {
  const auto slash = binary.find_last_of('/');
  const std::string dir = platform::DirOf(binary);
  const std::string name = slash == std::string::npos ? binary : binary.substr(slash + 1);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> found;
  while (dirent* e = ::readdir(d))
    if (IsKernelWorkFile(e->d_name, name)) found.emplace_back(e->d_name);
  for (const auto& f : found) {
    struct stat st;
    if (::fstatat(::dirfd(d), f.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      (void)::unlinkat(::dirfd(d), f.c_str(), 0);
  }
  ::closedir(d);
}

}  // namespace

platform::Status RestoreBinaryIfNeeded(const platform::Context& ctx, platform::Runner& runner,
                                       platform::Clock& clock, const LifecycleConfig& cfg) {
  const std::string& binary = cfg.binary_path;
  if (Executable(binary)) return {};

  // The ten-minute cron lines start together, and each restores: the second
  // waits for the first (while its caller waits) and then finds the kernel in
  // place.
  auto lock = StepLock::Take(ctx, clock, kKernelLockPath);
  if (!lock) return lock.err();
  if (Executable(binary)) return {};
  // No other restore runs now: every work file in the folder is a killed one's.
  RemoveLeftovers(binary);

  const std::string compressed = binary + ".gz";
  Fd in{::open(compressed.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (in.fd < 0) return PathError("open", compressed, errno);

  std::string work = binary + ".tmp-XXXXXX";
  Fd out{::mkostemp(work.data(), O_CLOEXEC)};
  if (out.fd < 0) return PathError("open", work, errno);
  auto fail = [&](platform::Error e) {
    ::unlink(work.c_str());
    return e;
  };

  auto unpacked = runner.Run(platform::Context::Background(), "sh",
                             {"-c", "gzip -dc " + ShellQuote(compressed) + " > " + ShellQuote(work)});
  if (!unpacked) return fail(unpacked.err());
  if (::fsync(out.fd) != 0) return fail(PathError("sync", work, errno));
  if (::fchmod(out.fd, 0755) != 0) return fail(PathError("chmod", work, errno));
  if (::rename(work.c_str(), binary.c_str()) != 0) return fail(PathError("rename", work, errno));
  return {};
}

}  // namespace vexa::router::service
