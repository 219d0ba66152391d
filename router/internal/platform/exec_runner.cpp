#include "router/internal/platform/exec_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "router/internal/platform/errno_text.h"
#include "router/internal/platform/text.h"

extern char** environ;

namespace vexa::router::platform {

namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Pipe {
  Fd read, write;
  bool Open(int extra_flags = 0) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | extra_flags) != 0) return false;
    read.fd = p[0];
    write.fd = p[1];
    return true;
  }
};

int WaitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

void ReadAvailable(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

// A poll timeout no later than the context's deadline (-1: none).
int BoundByDeadline(const Context& ctx, int timeout_ms) {
  auto deadline = ctx.Deadline();
  if (!deadline) return timeout_ms;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  long long ms = left.count() < 0 ? 0 : std::min<long long>(left.count() + 1, 1 << 30);
  return timeout_ms < 0 ? static_cast<int>(ms) : static_cast<int>(std::min<long long>(ms, timeout_ms));
}

// The child has closed its output but may still run: wait for its exit, or
// for the context to end (false). Reaps the child on success.
bool WaitOrCancel(const Context& ctx, pid_t pid, int wake_fd, int& status) {
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  int nap_ms = 1;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    if (ctx.Done()) return false;
    int timeout_ms = pidfd.fd >= 0 ? -1 : nap_ms;  // without pidfd (old kernels, qemu-user): back off
    nap_ms = std::min(nap_ms * 2, 50);
    timeout_ms = BoundByDeadline(ctx, timeout_ms);
    pollfd fds[2] = {{wake_fd, POLLIN, 0}, {pidfd.fd, POLLIN, 0}};
    ::poll(fds, pidfd.fd >= 0 ? 2 : 1, timeout_ms);
  }
}

// exec takes C strings: a NUL would cut an argument short, and the program
// would run with another value than the caller gave (a setting stored
// truncated, reported as a success).
Status RefuseNulBytes(const std::string& program, const std::vector<std::string>& args) {
  if (program.find('\0') != std::string::npos) return Fail("exec: program name holds a NUL byte", EINVAL);
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].find('\0') == std::string::npos) continue;
    std::string text = "exec: \"" + program + "\": argument " + std::to_string(i + 1) + " holds a NUL byte";
    return Fail(text, EINVAL);
  }
  return {};
}

// exec's argument vector: the program's name as the caller gave it, then the
// arguments, as C strings that live as long as this object.
class Argv {
 public:
  Argv(const std::string& program, const std::vector<std::string>& args) {
    text_.reserve(args.size() + 1);
    text_.push_back(program);
    text_.insert(text_.end(), args.begin(), args.end());
    for (auto& a : text_) pointers_.push_back(a.data());
    pointers_.push_back(nullptr);
  }
  Argv(const Argv&) = delete;
  Argv& operator=(const Argv&) = delete;
  char* const* data() const { return pointers_.data(); }

 private:
  std::vector<std::string> text_;
  std::vector<char*> pointers_;
};

// A file in memory holding `input` whole, read from its start.
Status OpenInput(Fd& fd, std::string_view input) {
  fd.fd = ::memfd_create("vexa-input", MFD_CLOEXEC);
  if (fd.fd < 0) return Fail("memfd_create: " + ErrnoText(errno), errno);
  while (!input.empty()) {
    ssize_t n = ::write(fd.fd, input.data(), input.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail("write input: " + ErrnoText(errno), errno);
    input.remove_prefix(static_cast<size_t>(n));
  }
  if (::lseek(fd.fd, 0, SEEK_SET) != 0) return Fail("lseek input: " + ErrnoText(errno), errno);
  return {};
}

// What the child is connected by; every descriptor is close-on-exec.
struct ChildStreams {
  Fd devnull;  // standard input unless given, and standard error unless combined
  Fd input;    // the caller's input, when there is one
  Pipe out;    // standard output, with standard error when combined
  Pipe wake;   // written on cancellation, to end the parent's waits

  Status Open(std::string_view text) {
    devnull.fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull.fd < 0) return PathError("open", "/dev/null", errno);
    if (!text.empty())
      if (auto opened = OpenInput(input, text); !opened) return opened;
    if (!out.Open() || !wake.Open(O_NONBLOCK)) {
      return Fail("pipe: " + ErrnoText(errno), errno);
    }
    return {};
  }
  int stdin_fd() const { return input.fd >= 0 ? input.fd : devnull.fd; }
};

// How the child starts: default signal handling (no blocked signal, SIGPIPE
// not ignored), the streams in place of 0, 1 and 2, and nothing else open.
// Close-on-exec covers what this program opens itself, but not what a library
// opened without it, nor a descriptor caught between open and fcntl by a start
// on another thread: a kernel started from a daemon request would keep the
// daemon's listener, and the command line would wait on a dead daemon.
class SpawnSetup {
 public:
  SpawnSetup(const ChildStreams& s, Capture capture) {
    ::posix_spawnattr_init(&attr_);
    ::posix_spawn_file_actions_init(&actions_);
    sigset_t none, pipe;
    sigemptyset(&none);
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    ::posix_spawnattr_setsigdefault(&attr_, &pipe);
    ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // A descriptor already in its place loses close-on-exec instead.
    ::posix_spawn_file_actions_adddup2(&actions_, s.stdin_fd(), 0);
    ::posix_spawn_file_actions_adddup2(&actions_, s.out.write.fd, 1);
    ::posix_spawn_file_actions_adddup2(&actions_, capture == Capture::kCombined ? s.out.write.fd : s.devnull.fd, 2);
    ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

// Starts the child; the parent keeps only its own ends of the streams.
// posix_spawn shares this process's memory until the exec instead of copying
// its page tables as a fork does, so a start costs the same however large the
// caller (the daemon with its threads) has grown, and an exec that fails comes
// back as its errno.
Result<pid_t> StartChild(ChildStreams& s, Capture capture, const std::string& path, const Argv& argv) {
  SpawnSetup setup(s, capture);
  pid_t pid = -1;
  int e = ::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
  s.out.write.Close();
  s.devnull.Close();
  s.input.Close();
  if (e != 0) return Fail("fork/exec " + path + ": " + ErrnoText(e), e);
  return pid;
}

// Collects the child's output until it ends (false) or the context does (true).
bool CollectUntilEndOrCancel(const Context& ctx, int out_fd, int wake_fd, std::string& collected) {
  char buf[4096];
  for (;;) {
    int timeout_ms = BoundByDeadline(ctx, -1);
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (ctx.Done()) return true;
    if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t r = ::read(out_fd, buf, sizeof buf);
      if (r > 0) collected.append(buf, static_cast<size_t>(r));
      else if (r == 0 || errno != EINTR) return false;  // end of output
    }
  }
}

// A cancelled run: the child killed and reaped, and what it wrote before it
// died; a grandchild that still holds the pipe must not keep the caller waiting.
CommandResult KillCancelled(const Context& ctx, pid_t pid, int out_fd, std::string& collected) {
  ::kill(pid, SIGKILL);
  WaitChild(pid);
  ::fcntl(out_fd, F_SETFL, O_NONBLOCK);
  ReadAvailable(out_fd, collected);
  return {TrimSpace(collected), ctx.Err()};
}

// A finished run: an error unless the child exited with status 0.
CommandResult ExitedResult(int status, const std::string& collected) {
  CommandResult result{TrimSpace(collected), std::nullopt};
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    result.error = Fail("exit status " + std::to_string(WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    std::string text = "signal: " + SignalText(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    result.error = Fail(text);
  }
  return result;
}

}  // namespace

Result<std::string> LookPath(const std::string& program) {
  if (program.empty()) return Fail("exec: no command");
  if (program.find('/') != std::string::npos) return program;
  const char* path_env = std::getenv("PATH");
  std::string_view path = path_env ? path_env : "";
  while (true) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    // Relative entries (an empty one means ".") are skipped: a program found
    // relative to the working directory is not what the caller named.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = std::string(dir) + "/" + program;
      if (IsExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return Fail("exec: \"" + program + "\": executable file not found in $PATH", ENOENT);
}

CommandResult ExecRunner::Exec(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                               Capture capture, std::string_view input) {
  if (auto err = ctx.Err()) return {"", err};
  if (auto refused = RefuseNulBytes(program, args); !refused) return {"", refused.err()};
  auto path = LookPath(program);
  if (!path) return {"", path.err()};
  Argv argv(program, args);
  ChildStreams streams;
  if (auto opened = streams.Open(input); !opened) return {"", opened.err()};
  auto pid = StartChild(streams, capture, *path, argv);
  if (!pid) return {"", pid.err()};

  int wake_fd = streams.wake.write.fd;
  auto hook = ctx.OnCancel([wake_fd] { (void)!::write(wake_fd, "x", 1); });
  std::string collected;
  int status = 0;
  bool cancelled = CollectUntilEndOrCancel(ctx, streams.out.read.fd, streams.wake.read.fd, collected) ||
                   !WaitOrCancel(ctx, *pid, streams.wake.read.fd, status);
  hook.reset();
  if (cancelled) return KillCancelled(ctx, *pid, streams.out.read.fd, collected);
  return ExitedResult(status, collected);
}

}  // namespace vexa::router::platform
