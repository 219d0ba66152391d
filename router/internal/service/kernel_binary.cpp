#include "router/internal/service/kernel_binary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "router/internal/platform/errno_text.h"
#include "router/internal/service/shell_quote.h"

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

platform::Status restoreBinaryIfNeeded(platform::Runner& runner, const lifecycleConfig& cfg) {
  const std::string& binary = cfg.BinaryPath;
  struct stat st;
  if (::stat(binary.c_str(), &st) == 0 && (st.st_mode & 0111) != 0) return {};

  const std::string compressed = binary + ".gz";
  Fd in{::open(compressed.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (in.fd < 0) return PathError("open", compressed, errno);

  // A work file of its own: two restores at once (the ten-minute cron lines
  // start together) must not write into each other's file.
  std::string work = binary + ".tmp-XXXXXX";
  Fd out{::mkostemp(work.data(), O_CLOEXEC)};
  if (out.fd < 0) return PathError("open", work, errno);
  auto fail = [&](platform::Error e) {
    ::unlink(work.c_str());
    return e;
  };

  auto unpacked = runner.Run(platform::Context::Background(), "sh",
                             {"-c", "gzip -dc " + shellQuote(compressed) + " > " + shellQuote(work)});
  if (!unpacked) return fail(unpacked.err());
  if (::fsync(out.fd) != 0) return fail(PathError("sync", work, errno));
  if (::fchmod(out.fd, 0755) != 0) return fail(PathError("chmod", work, errno));
  if (::rename(work.c_str(), binary.c_str()) != 0) return fail(PathError("rename", work, errno));
  return {};
}

}  // namespace vexa::router::service
