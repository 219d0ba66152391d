#include "src/ssh/scp_upload.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <random>

#include "src/local/os_error.h"
#include "src/ssh/remote_command.h"
#include "src/text/shell_quote.h"
#include "src/ssh/ssh_channel.h"
#include "src/local/unique_fd.h"
#include "src/text/redaction.h"
#include "src/text/utf8.h"

namespace vexa::desktop {
namespace {

constexpr std::size_t kChunk = 32 * 1024;

// The local file of an upload and the size announced for it.
struct LocalFile {
  UniqueFd fd;
  std::int64_t size = 0;
};

// Opens the file to send. Only a regular file has a size that means something:
// a device (/dev/zero) would stream without end, and opening a FIFO would wait
// for a writer forever, so the file is opened without waiting and checked first.
Result<LocalFile> open_local(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return fail("open_failed: " + path.string() + ": " + os_error_text(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return fail("stat_failed: " + path.string() + ": " + os_error_text(errno));
  }
  if (!S_ISREG(info.st_mode)) return fail("open_failed: " + path.string() + ": not a regular file");
  return LocalFile{std::move(fd), static_cast<std::int64_t>(info.st_size)};
}

// Hands exactly `file.size` bytes of the file to `write`, piece by piece: the
// receiving side was told that size. A read error, or a file that ends early
// (it shrank meanwhile), is reported through `step` like a failed write.
Result<void> stream_file(const LocalFile& file, std::string_view step,
                         const std::function<Result<void>(std::string_view)>& write) {
  std::array<char, kChunk> buffer;
  std::int64_t left = file.size;
  while (left > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, buffer.size()));
    ssize_t n = ::read(file.fd.get(), buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string(step) + ": " + os_error_text(errno));
    if (n == 0) {
      return fail(std::string(step) + ": the local file ended after " + std::to_string(file.size - left) +
                  " of " + std::to_string(file.size) + " bytes");
    }
    if (auto r = write(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !r) {
      return fail(std::string(step) + ": " + r.error());
    }
    left -= n;
  }
  return {};
}

// A name beside `remote_path` for the file while it arrives: hidden, and
// unlikely enough that no earlier upload or other file has it.
std::string temporary_path(const std::string& remote_path) {
  std::array<unsigned char, 6> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    std::random_device device;
    for (auto& byte : random) byte = static_cast<unsigned char>(device());
  }
  std::string suffix;
  for (unsigned char byte : random) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", byte);
    suffix += hex;
  }
  std::size_t slash = remote_path.rfind('/');
  std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  return remote_path.substr(0, name_at) + "." + remote_path.substr(name_at) + ".part-" + suffix;
}

// Sends the file to `temp` by SCP.
Result<void> send_by_scp(const SshSession& session, const LocalFile& file, const std::string& temp, int mode) {
  auto channel = SshChannel::scp_send(session, temp, mode, file.size);
  if (!channel) return fail("scp_send_failed: " + channel.error());
  auto write = [&](std::string_view piece) { return channel->write_all(piece); };
  if (auto sent = stream_file(file, "scp_write_failed", write); !sent) return sent;
  // A file ends with one zero byte of the transfer protocol, which the receiving
  // scp answers with its verdict on the file: a zero byte when it was written,
  // else 1 or 2 and its message (a full disk). Without it the receiver can only
  // give up, so its answer and exit status would never tell.
  if (auto r = channel->write_all(std::string_view("\0", 1)); !r) return fail("scp_write_failed: " + r.error());
  if (auto r = channel->send_eof(); !r) return fail("scp_eof_failed: " + r.error());
  std::string out, err;
  if (auto r = channel->read_to_end(out, err); !r) return fail("scp_wait_eof_failed: " + r.error());
  if (auto r = channel->wait_closed(); !r) return fail("scp_wait_close_failed: " + r.error());
  auto status = channel->exit_status();
  if (!status) return fail("exit_status_failed: " + status.error());
  if (*status == 0 && !out.empty() && out.front() == '\0') return {};

  std::string_view verdict = out;
  if (!verdict.empty() && (verdict.front() == '\1' || verdict.front() == '\2')) verdict.remove_prefix(1);
  std::string message(trim(utf8_lossy(verdict)));
  if (message.empty()) message = trim(utf8_lossy(err));
  std::string error = "scp_upload_failed: status=" + std::to_string(*status);
  if (!message.empty()) error += " message=" + message;
  return fail(error);
}

// Sends the file to `temp` through "cat >" on a plain channel.
Result<void> send_by_cat(const SshSession& session, const LocalFile& file, const std::string& temp, int) {
  auto channel = SshChannel::open_session(session);
  if (!channel) return fail("channel_failed: " + channel.error());
  if (auto r = channel->exec("umask 077 && cat > " + shell_escape_single(temp)); !r) return fail("exec_failed: " + r.error());
  auto write = [&](std::string_view piece) { return channel->write_all(piece); };
  auto sent = stream_file(file, "channel_write_failed", write);
  // A cat that ended early (a missing folder, a full disk) says why in its status
  // and standard error, which tell more than the broken pipe of the write; any
  // other write failure ends the upload here.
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
  std::string stderr_text = hide_sensitive_lines(trim(utf8_lossy(err)));
  std::string error = "channel_upload_failed: status=" + std::to_string(*status);
  if (!stderr_text.empty()) error += " stderr=" + stderr_text;
  return fail(error);
}

// Puts the arrived file in place: only when the router holds exactly the size
// sent is it renamed over `remote_path`, in one step, so that an earlier file of
// that name is either kept whole or replaced whole.
Result<void> put_in_place(const SshSession& session, const std::string& temp, const std::string& remote_path,
                          std::int64_t size, int mode) {
  char octal[8];
  std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(mode));
  const std::string t = shell_escape_single(temp), target = shell_escape_single(remote_path);
  const std::string command =
      "s=$(stat -c %s " + t + " 2>/dev/null); if [ \"$s\" != " + std::to_string(size) +
      " ]; then echo \"size=${s:-none}\"; elif [ -d " + target + " ]; then echo " + target +
      ": is a directory >&2; elif chmod " + octal + " " + t + " && mv -f " + t + " " + target + "; then exit 0; fi; rm -f " + t + "; exit 1";
  auto output = run_command_impl(session, command, false);
  if (!output) return fail("upload_rename_failed: " + output.error());
  if (output->status == 0) return {};
  std::string_view out = trim(output->stdout_text);
  if (out.substr(0, 5) == "size=") {
    return fail("upload_size_mismatch: sent " + std::to_string(size) + " bytes, the router holds " +
                std::string(out.substr(5)));
  }
  std::string error = "upload_rename_failed: status=" + std::to_string(output->status);
  if (std::string err = router_stderr(*output, true); !err.empty()) error += " stderr=" + err;
  return fail(error);
}

using Road = Result<void> (*)(const SshSession&, const LocalFile&, const std::string&, int);

// One attempt: the file goes to a temporary name and is put in place only once
// it is there whole. Whatever fails on the router, the temporary file is removed
// and the final name is left as it was.
Result<void> attempt(Road road, const SshSession& session, const std::filesystem::path& local_path,
                     const std::string& remote_path, int mode) {
  auto file = open_local(local_path);
  if (!file) return fail(file.error());
  const std::string temp = temporary_path(remote_path);
  auto done = road(session, *file, temp, mode);
  if (done) done = put_in_place(session, temp, remote_path, file->size, mode);
  if (!done) (void)run_command_impl(session, "rm -f " + shell_escape_single(temp), false);
  return done;
}

}  // namespace

Result<void> upload_file_scp(const SshSession& session, const std::filesystem::path& local_path,
                             const std::string& remote_path, int mode) {
  auto by_scp = attempt(&send_by_scp, session, local_path, remote_path, mode);
  if (by_scp) return {};
  auto by_cat = attempt(&send_by_cat, session, local_path, remote_path, mode);
  if (by_cat) return {};
  return fail("scp_failed:" + by_scp.error() + "; fallback_failed:" + by_cat.error());
}

}  // namespace vexa::desktop
