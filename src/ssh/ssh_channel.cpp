#include "src/ssh/ssh_channel.h"

#include <array>
#include <cerrno>
#include <utility>

#include "src/local/os_error.h"
#include "src/text/utf8.h"

namespace vexa::desktop {
namespace {

constexpr std::size_t kBufferSize = 32 * 1024;

}  // namespace

Result<SshChannel> SshChannel::open_session(const SshSession& session) {
  if (session.raw() == nullptr) return fail("no session");
  LIBSSH2_CHANNEL* channel = session.retry([&] { return libssh2_channel_open_session(session.raw()); });
  if (channel == nullptr) return fail(session.last_error());
  return SshChannel(session, channel);
}

Result<SshChannel> SshChannel::scp_send(const SshSession& session, const std::string& remote_path, int mode,
                                        std::int64_t size) {
  if (session.raw() == nullptr) return fail("no session");
  LIBSSH2_CHANNEL* channel =
      session.retry([&] { return libssh2_scp_send64(session.raw(), remote_path.c_str(), mode, size, 0, 0); });
  if (channel == nullptr) return fail(session.last_error());
  SshChannel scp(session, channel);
  // libssh2 takes the end of the remote command's output for the acknowledgement
  // of the remote scp, so a router without scp ("sh: scp: not found") would
  // swallow the first window of the file and then wait forever. A live scp says
  // nothing more until it has the file; an ended one has reached end of stream.
  if (auto ended = scp.ended_before_transfer()) {
    return fail("[Session(" + std::to_string(LIBSSH2_ERROR_SCP_PROTOCOL) +
                ")] Invalid ACK response from remote" + (ended->empty() ? "" : ": " + *ended));
  }
  return scp;
}

std::optional<std::string> SshChannel::ended_before_transfer() {
  if (!take_available_output()) return std::nullopt;
  return std::string(trim(utf8_lossy(pending_err_)));
}

SshChannel::SshChannel(SshChannel&& other) noexcept
    : session_(other.session_),
      channel_(std::exchange(other.channel_, nullptr)),
      pending_out_(std::move(other.pending_out_)),
      pending_err_(std::move(other.pending_err_)),
      remote_ended_(other.remote_ended_),
      abandoned_(other.abandoned_) {}

SshChannel::~SshChannel() {
  if (channel_ == nullptr) return;
  if (abandoned_) {
    // The router closes a channel only once its command has ended, and a
    // command whose output is no longer read never ends: ask for the close
    // once and leave the rest to the session's end, which drops the connection.
    libssh2_channel_free(channel_);
    return;
  }
  session_.retry([&] { return libssh2_channel_free(channel_); });
}

Result<void> SshChannel::exec(const std::string& command) {
  int rc = session_.retry([&] {
    return libssh2_channel_process_startup(channel_, "exec", 4, command.data(),
                                           static_cast<unsigned>(command.size()));
  });
  if (rc != 0) return fail(session_.last_error());
  return {};
}

Result<void> SshChannel::write_all(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = libssh2_channel_write(channel_, data.data(), data.size());
    if (n == LIBSSH2_ERROR_EAGAIN) {
      // The router's window is full. A command that has ended will never open
      // it again (a "cat >" into a missing folder): keep what it printed and stop.
      if (take_available_output()) {
        remote_ended_ = true;
        return fail(os_error_text(EPIPE));
      }
      // A command that only prints and never reads would hold the write here.
      if (pending_out_.size() > kCommandOutputLimit || pending_err_.size() > kCommandOutputLimit) {
        return fail("the command's output exceeds the limit of " + std::to_string(kCommandOutputLimit) +
                    " bytes while it was being written to");
      }
      session_.wait_socket();
      continue;
    }
    if (n < 0) return fail(session_.last_error());
    if (n == 0) return fail("failed to write whole buffer");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool SshChannel::take_available_output() {
  std::array<char, kBufferSize> buffer;
  for (auto [id, pending] :
       {std::pair{0, &pending_out_}, std::pair{SSH_EXTENDED_DATA_STDERR, &pending_err_}}) {
    // Beyond the limit nothing more is taken: the router then waits on a full
    // window, and the read that follows reports the limit.
    while (pending->size() <= kCommandOutputLimit) {
      ssize_t n = libssh2_channel_read_ex(channel_, id, buffer.data(), buffer.size());
      if (n <= 0) break;
      pending->append(buffer.data(), static_cast<std::size_t>(n));
    }
  }
  return libssh2_channel_eof(channel_) != 0;
}

Result<void> SshChannel::send_eof() {
  if (session_.retry([&] { return libssh2_channel_send_eof(channel_); }) != 0)
    return fail(session_.last_error());
  return {};
}

Result<void> SshChannel::wait_eof() {
  if (session_.retry([&] { return libssh2_channel_wait_eof(channel_); }) != 0)
    return fail(session_.last_error());
  return {};
}

Result<void> SshChannel::read_to_end(const Sink& out, const Sink& err, std::string_view stdout_step) {
  // Output kept while writing comes first.
  for (auto [pending, sink] : {std::pair{&pending_out_, &out}, std::pair{&pending_err_, &err}}) {
    if (pending->empty()) continue;
    std::string piece = std::exchange(*pending, {});
    if (auto r = (*sink)(piece); !r) {
      abandoned_ = true;
      return r;
    }
  }
  std::array<char, kBufferSize> buffer;
  struct Stream {
    int id;
    const Sink& sink;
    std::string_view step;
    bool open = true;
  };
  std::array<Stream, 2> streams = {Stream{0, out, stdout_step},
                                   Stream{SSH_EXTENDED_DATA_STDERR, err, "read_stderr_failed"}};
  while (streams[0].open || streams[1].open) {
    bool progress = false;
    for (Stream& s : streams) {
      if (!s.open) continue;
      ssize_t n = libssh2_channel_read_ex(channel_, s.id, buffer.data(), buffer.size());
      if (n > 0) {
        progress = true;
        if (auto r = s.sink(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !r) {
          abandoned_ = true;
          return r;
        }
      } else if (n == 0) {
        // A stream has ended only once the channel reached its end with nothing
        // left to read on either stream.
        if (libssh2_channel_eof(channel_)) {
          s.open = false;
          progress = true;
        }
      } else if (n != LIBSSH2_ERROR_EAGAIN) {
        abandoned_ = true;
        return fail(std::string(s.step) + ": " + session_.last_error());
      }
    }
    if (!progress) session_.wait_socket();
  }
  return {};
}

Result<void> SshChannel::read_to_end(std::string& out, std::string& err) {
  auto append_to = [](std::string& target, std::string_view step) {
    return [&target, step](std::string_view piece) -> Result<void> {
      if (piece.size() > kCommandOutputLimit - target.size()) {
        return fail(std::string(step) + ": output exceeds the limit of " + std::to_string(kCommandOutputLimit) +
                    " bytes");
      }
      target.append(piece);
      return {};
    };
  };
  return read_to_end(append_to(out, "read_stdout_failed"), append_to(err, "read_stderr_failed"));
}

Result<void> SshChannel::wait_closed() {
  if (session_.retry([&] { return libssh2_channel_wait_closed(channel_); }) != 0) {
    return fail(session_.last_error());
  }
  return {};
}

Result<std::int32_t> SshChannel::exit_status() {
  char* signal = nullptr;
  std::size_t signal_length = 0;
  if (libssh2_channel_get_exit_signal(channel_, &signal, &signal_length, nullptr, nullptr, nullptr,
                                      nullptr) != 0) {
    return fail(session_.last_error());
  }
  if (signal != nullptr) {
    std::string name(signal, signal_length);
    libssh2_free(session_.raw(), signal);
    int number = signal_number(name);
    return number > 0 ? 128 + number : -1;
  }
  return libssh2_channel_get_exit_status(channel_);
}

int signal_number(std::string_view name) {
  static constexpr std::pair<std::string_view, int> kSignals[] = {
      {"HUP", 1},   {"INT", 2},   {"QUIT", 3},  {"ILL", 4},   {"ABRT", 6},  {"FPE", 8},   {"KILL", 9},
      {"USR1", 10}, {"SEGV", 11}, {"USR2", 12}, {"PIPE", 13}, {"ALRM", 14}, {"TERM", 15},
  };
  if (name.substr(0, 3) == "SIG") name.remove_prefix(3);
  for (auto [known, number] : kSignals) {
    if (known == name) return number;
  }
  return 0;
}

Result<std::int32_t> finish_channel(SshChannel& channel) {
  if (auto closed = channel.wait_closed(); !closed) return fail("wait_close_failed: " + closed.error());
  auto status = channel.exit_status();
  if (!status) return fail("exit_status_failed: " + status.error());
  return *status;
}

}  // namespace vexa::desktop
