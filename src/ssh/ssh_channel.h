// SshChannel: one session channel of an SshSession, for one command or one
// upload. The helpers return the bare detail of a failure ("[Session(-7)] ...");
// callers put their own step name in front ("exec_failed: ", "scp_write_failed: ").
#pragma once

#include <libssh2.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/result.h"
#include "src/ssh/ssh_session.h"

namespace vexa::desktop {

// The most a command's standard output, or its standard error, may hold when
// collected in memory: far above what any router command of the library prints
// (a package list, a board description), and a bound on memory and time when a
// router answers without end.
inline constexpr std::size_t kCommandOutputLimit = 8 * 1024 * 1024;

class SshChannel {
 public:
  // Receives one piece of a stream; an error text stops the reading.
  using Sink = std::function<Result<void>(std::string_view)>;

  // A new session channel ("channel_failed: {}" is the caller's).
  static Result<SshChannel> open_session(const SshSession& session);
  // An SCP send of `remote_path` with `mode` and exactly `size` bytes, no times.
  static Result<SshChannel> scp_send(const SshSession& session, const std::string& remote_path, int mode,
                                     std::int64_t size);

  SshChannel(SshChannel&& other) noexcept;
  SshChannel& operator=(SshChannel&&) = delete;
  ~SshChannel();

  Result<void> exec(const std::string& command);
  // Writes all of `data` to the command's standard input. When the command
  // ends before taking it all, fails with "Broken pipe" and remote_ended() is
  // true: its status and standard error then tell why.
  Result<void> write_all(std::string_view data);
  bool remote_ended() const { return remote_ended_; }
  Result<void> send_eof();
  Result<void> wait_eof();

  // Reads standard output and standard error together until both end, so a
  // command that fills one of them cannot stall on the other. A read failure
  // is "<step>: {}" with `stdout_step` or "read_stderr_failed"; a sink's error is
  // returned as the sink wrote it. After a failure the command may still run:
  // the channel is then released without waiting for the router's close.
  Result<void> read_to_end(const Sink& out, const Sink& err,
                           std::string_view stdout_step = "read_stdout_failed");
  // The same, collecting both streams as raw bytes, each up to
  // kCommandOutputLimit: a stream that goes beyond fails the read with
  // "read_stdout_failed: ..." or "read_stderr_failed: ..." naming the limit.
  Result<void> read_to_end(std::string& out, std::string& err);

  Result<void> wait_closed();
  // The exit status; a command ended by a signal gives 128 plus the signal's
  // number (as shells report it), or -1 for a signal of unknown name, never 0.
  Result<std::int32_t> exit_status();

 private:
  SshChannel(SshSession session, LIBSSH2_CHANNEL* channel)
      : session_(std::move(session)), channel_(channel) {}

  // For a fresh SCP channel: the remote's standard error (trimmed) when the
  // remote command already ended, else nothing.
  std::optional<std::string> ended_before_transfer();

  // Reads what the command printed so far into the pending texts; true when
  // the command's output has reached its end.
  bool take_available_output();

  SshSession session_;
  LIBSSH2_CHANNEL* channel_ = nullptr;
  std::string pending_out_, pending_err_;
  bool remote_ended_ = false;
  bool abandoned_ = false;  // its output was left unread: the command may never end
};

// Number of the router's (Linux) signal with the SSH name `name` ("KILL", "TERM"), or 0.
int signal_number(std::string_view name);

// The channel's end after its output was read: wait for the close and take the
// exit status, with the step texts "wait_close_failed: {}" and "exit_status_failed: {}".
Result<std::int32_t> finish_channel(SshChannel& channel);

}  // namespace vexa::desktop
