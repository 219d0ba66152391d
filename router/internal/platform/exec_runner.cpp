#include "router/internal/platform/exec_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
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

// In the child only: async-signal-safe calls.
void Redirect(int from, int to) {
  if (from == to) ::fcntl(to, F_SETFD, 0);  // keep it across exec
  else ::dup2(from, to);
}

// In the child only: closes every descriptor above the standard streams but
// `keep`. Close-on-exec covers what this program opens itself, but not what a
// library opened without it, nor a descriptor caught between open and fcntl
// by a fork on another thread: a kernel started from a daemon request would
// keep the daemon's listener, and the command line would wait on a dead daemon.
void CloseAbove2(int keep) {
  auto close_span = [](unsigned lo, unsigned hi) {
    if (lo > hi) return;
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, lo, hi, 0) == 0) return;
#endif
    rlimit rl{};
    unsigned end = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < (1u << 20) ? static_cast<unsigned>(rl.rlim_cur) : (1u << 20);
    for (unsigned fd = lo; fd <= hi && fd < end; ++fd) ::close(static_cast<int>(fd));
  };
  if (keep > 2) {
    close_span(3, static_cast<unsigned>(keep) - 1);
    close_span(static_cast<unsigned>(keep) + 1, ~0u);
  } else {
    close_span(3, ~0u);
  }
}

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

}  // namespace

Result<std::string> LookPath(const std::string& program) {
  if (program.empty()) return fail("exec: no command");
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
  return fail("exec: \"" + program + "\": executable file not found in $PATH", ENOENT);
}

CommandResult ExecRunner::Exec(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                               Capture capture) {
  if (auto err = ctx.Err()) return {"", err};
  // exec takes C strings: a NUL would cut an argument short, and the program
  // would run with another value than the caller gave (a setting stored
  // truncated, reported as a success).
  if (program.find('\0') != std::string::npos) return {"", fail("exec: program name holds a NUL byte", EINVAL)};
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].find('\0') == std::string::npos) continue;
    std::string text = "exec: \"" + program + "\": argument " + std::to_string(i + 1) + " holds a NUL byte";
    return {"", fail(text, EINVAL)};
  }
  auto path = LookPath(program);
  if (!path) return {"", path.err()};

  std::vector<std::string> argv_text;
  argv_text.reserve(args.size() + 1);
  argv_text.push_back(program);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  Pipe out, exec_status, wake;
  if (devnull.fd < 0) return {"", PathError("open", "/dev/null", errno)};
  if (!out.Open() || !exec_status.Open() || !wake.Open(O_NONBLOCK)) {
    return {"", fail("pipe: " + ErrnoText(errno), errno)};
  }

  pid_t pid = ::fork();
  if (pid < 0) return {"", fail("fork/exec " + *path + ": " + ErrnoText(errno), errno)};
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    Redirect(devnull.fd, 0);
    Redirect(out.write.fd, 1);
    Redirect(capture == Capture::kCombined ? out.write.fd : devnull.fd, 2);
    CloseAbove2(exec_status.write.fd);  // close-on-exec: reports a failed exec, gone after a good one
    ::execve(path->c_str(), argv.data(), environ);
    int e = errno;
    (void)!::write(exec_status.write.fd, &e, sizeof e);
    ::_exit(127);
  }

  out.write.Close();
  exec_status.write.Close();
  devnull.Close();

  int exec_errno = 0;
  ssize_t got;
  while ((got = ::read(exec_status.read.fd, &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    WaitChild(pid);
    return {"", fail("fork/exec " + *path + ": " + ErrnoText(exec_errno), exec_errno)};
  }

  int wake_fd = wake.write.fd;
  auto hook = ctx.OnCancel([wake_fd] { (void)!::write(wake_fd, "x", 1); });

  std::string collected;
  bool cancelled = false;
  char buf[4096];
  for (;;) {
    int timeout_ms = BoundByDeadline(ctx, -1);
    pollfd fds[2] = {{out.read.fd, POLLIN, 0}, {wake.read.fd, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (ctx.Done()) {
      cancelled = true;
      break;
    }
    if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t r = ::read(out.read.fd, buf, sizeof buf);
      if (r > 0) collected.append(buf, static_cast<size_t>(r));
      else if (r == 0 || errno != EINTR) break;  // end of output
    }
  }
  int status = 0;
  if (!cancelled) cancelled = !WaitOrCancel(ctx, pid, wake.read.fd, status);
  hook.reset();

  if (cancelled) {
    ::kill(pid, SIGKILL);
    WaitChild(pid);
    // What the child wrote before it died; a grandchild that still holds the
    // pipe must not keep the caller waiting.
    ::fcntl(out.read.fd, F_SETFL, O_NONBLOCK);
    ReadAvailable(out.read.fd, collected);
    return {TrimSpace(collected), ctx.Err()};
  }

  CommandResult result{TrimSpace(collected), std::nullopt};
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    result.error = fail("exit status " + std::to_string(WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    std::string text = "signal: " + SignalText(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    result.error = fail(text);
  }
  return result;
}

}  // namespace vexa::router::platform
