#include "src/scp_upload.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <functional>

#include "src/os_error.h"
#include "src/shell_quote.h"
#include "src/ssh_channel.h"
#include "src/unique_fd.h"
#include "src/utf8.h"

namespace vexa::deploy {
namespace {

constexpr int kRemoteMode = 0644;
constexpr std::size_t kChunk = 32 * 1024;

Result<UniqueFd> open_local(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail("open_failed: " + path.string() + ": " + os_error_text(errno));
  return fd;
}

// Hands the file's bytes to `write` piece by piece; a read error of the local
// file is reported through `step` like a failed write.
Result<void> stream_file(int fd, std::string_view step,
                         const std::function<Result<void>(std::string_view)>& write) {
  std::array<char, kChunk> buffer;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string(step) + ": " + os_error_text(errno));
    if (n == 0) return {};
    if (auto r = write(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !r) {
      return fail(std::string(step) + ": " + r.error());
    }
  }
}

Result<void> upload_by_scp(const SshSession& session, const std::filesystem::path& local_path,
                           const std::string& remote_path) {
  auto fd = open_local(local_path);
  if (!fd) return fail(fd.error());
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0) {
    return fail("stat_failed: " + local_path.string() + ": " + os_error_text(errno));
  }
  auto channel = SshChannel::scp_send(session, remote_path, kRemoteMode, info.st_size);
  if (!channel) return fail("scp_send_failed: " + channel.error());
  auto write = [&](std::string_view piece) { return channel->write_all(piece); };
  if (auto sent = stream_file(fd->get(), "scp_write_failed", write); !sent) return sent;
  if (auto r = channel->send_eof(); !r) return fail("scp_eof_failed: " + r.error());
  if (auto r = channel->wait_eof(); !r) return fail("scp_wait_eof_failed: " + r.error());
  if (auto r = channel->wait_closed(); !r) return fail("scp_wait_close_failed: " + r.error());
  return {};
}

Result<void> upload_by_cat(const SshSession& session, const std::filesystem::path& local_path,
                           const std::string& remote_path) {
  auto fd = open_local(local_path);
  if (!fd) return fail(fd.error());
  auto channel = SshChannel::open_session(session);
  if (!channel) return fail("channel_failed: " + channel.error());
  if (auto r = channel->exec("cat > " + shell_escape_single(remote_path)); !r)
    return fail("exec_failed: " + r.error());
  auto write = [&](std::string_view piece) { return channel->write_all(piece); };
  auto sent = stream_file(fd->get(), "channel_write_failed", write);
  // A command that ended early (a missing folder) says why in its status and
  // standard error; any other write failure ends the upload here.
  if (!sent && !channel->remote_ended()) return sent;
  if (sent) {
    if (auto r = channel->send_eof(); !r) return fail("channel_eof_failed: " + r.error());
  }

  // Standard output is drained too, so a chatty shell cannot stall the channel.
  std::string out, err;
  if (auto r = channel->read_to_end(out, err); !r) return fail(r.error());
  auto status = finish_channel(*channel);
  if (!status) return fail(status.error());
  if (*status == 0) return sent;
  std::string stderr_text(trim(utf8_lossy(err)));
  std::string error = "channel_upload_failed: status=" + std::to_string(*status);
  if (!stderr_text.empty()) error += " stderr=" + stderr_text;
  return fail(error);
}

}  // namespace

Result<void> upload_file_scp(const SshSession& session, const std::filesystem::path& local_path,
                             const std::string& remote_path) {
  auto by_scp = upload_by_scp(session, local_path, remote_path);
  if (by_scp) return {};
  auto by_cat = upload_by_cat(session, local_path, remote_path);
  if (by_cat) return {};
  return fail("scp_failed:" + by_scp.error() + "; fallback_failed:" + by_cat.error());
}

}  // namespace vexa::deploy
