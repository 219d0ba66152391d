#include "router/internal/platform/output.h"

#include <errno.h>
#include <unistd.h>

namespace vexa::router::platform {

bool FdOutput::Write(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Output& Stdout() {
  static FdOutput out(STDOUT_FILENO);
  return out;
}

Output& Stderr() {
  static FdOutput err(STDERR_FILENO);
  return err;
}

}  // namespace vexa::router::platform
