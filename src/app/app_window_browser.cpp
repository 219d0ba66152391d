#include "src/app/app_window_browser.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <thread>

#include "src/local/local_program.h"
#include "src/local/unique_fd.h"

namespace vexa::desktop::app {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// A start that ends with a failure this soon showed nothing.
constexpr std::chrono::seconds kFailedAtStart{10};
constexpr milliseconds kPollStep{50};
constexpr std::size_t kCommandLineLimit = 1 << 20;

std::string this_host() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// A file of /proc/<pid>/, up to `limit` bytes; nothing when it cannot be read.
std::optional<std::string> proc_file(const std::string& pid, const char* name, std::size_t limit) {
  std::string path = "/proc/" + pid + "/" + name;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string bytes;
  char buf[4096];
  while (bytes.size() < limit) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return bytes;
}

struct ProcessStat {
  char state = '?';
  pid_t group = 0;
};

// The state and process group in /proc/<pid>/stat ("pid (name) S ppid pgrp ...",
// the name may hold anything but ends at the last parenthesis).
std::optional<ProcessStat> process_stat(const std::string& pid) {
  auto stat = proc_file(pid, "stat", 4096);
  if (!stat) return std::nullopt;
  std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  ProcessStat s;
  int ppid = 0, group = 0;
  if (std::sscanf(stat->c_str() + close + 1, " %c %d %d", &s.state, &ppid, &group) != 3) return std::nullopt;
  s.group = group;
  return s;
}

// An ended process stays until its parent collects it; one whose parent has
// gone waits for the system's init, which may take its time. It runs no more.
bool ended(char state) { return state == 'Z' || state == 'X'; }

bool process_runs(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  auto stat = process_stat(std::to_string(pid));
  return stat && !ended(stat->state);
}

bool group_runs(pid_t group) {
  if (::kill(-group, 0) != 0) return false;
  DIR* proc = ::opendir("/proc");
  if (!proc) return true;
  bool runs = false;
  while (dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    auto stat = process_stat(entry->d_name);
    if (stat && stat->group == group && !ended(stat->state)) {
      runs = true;
      break;
    }
  }
  ::closedir(proc);
  return runs;
}

// The arguments the process was started with, or nothing when it cannot be read.
std::optional<std::vector<std::string>> command_line(pid_t pid) {
  auto bytes = proc_file(std::to_string(pid), "cmdline", kCommandLineLimit);
  if (!bytes) return std::nullopt;
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < bytes->size()) {
    std::size_t end = bytes->find('\0', start);
    if (end == std::string::npos) end = bytes->size();
    args.push_back(bytes->substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace

std::vector<std::string> chromium_app_command(const std::string& browser, const WindowSpec& spec,
                                              const std::string& url, const fs::path& profile) {
  return {browser,
          "--app=" + url,
          "--user-data-dir=" + profile.string(),
          "--window-size=" + std::to_string(static_cast<int>(spec.width)) + "," +
              std::to_string(static_cast<int>(spec.height)),
          "--class=" + std::string(kPackageName),
          "--no-first-run",
          "--no-default-browser-check"};
}

std::optional<pid_t> profile_holder(const fs::path& profile) {
  std::error_code ec;
  std::string lock = fs::read_symlink(profile / "SingletonLock", ec).string();
  std::size_t dash = lock.rfind('-');
  if (ec || dash == std::string::npos || lock.substr(0, dash) != this_host()) return std::nullopt;
  pid_t pid = 0;
  const char* first = lock.data() + dash + 1;
  const char* last = lock.data() + lock.size();
  auto [end, err] = std::from_chars(first, last, pid);
  if (err != std::errc() || end != last || first == last || pid <= 1) return std::nullopt;
  // A number that now names a process of another user, or one started without
  // this profile, is not the window's browser.
  if (!process_runs(pid)) return std::nullopt;
  auto args = command_line(pid);
  if (!args || std::find(args->begin(), args->end(), "--user-data-dir=" + profile.string()) == args->end()) {
    return std::nullopt;
  }
  return pid;
}

Result<void> AppWindowBrowser::open(const WindowSpec& spec, const std::string& url) {
  std::lock_guard lock(mu_);
  if (ending_) return fail("the window is closing");
  auto pid = start_program(chromium_app_command(browser_, spec, url, profile_), ChildOutput::discard,
                           ChildGroup::own_group);
  if (!pid) return fail(pid.error());
  started_.push_back({*pid, steady_clock::now()});
  return {};
}

void AppWindowBrowser::reap_locked() {
  for (Started& s : started_) {
    if (s.ended) continue;
    int status = 0;
    if (::waitpid(s.pid, &status, WNOHANG) != s.pid) continue;
    s.ended = true;
    s.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    s.ended_after = steady_clock::now() - s.at;
  }
  // A group with no process left is forgotten: its number may name another
  // program's group later, which must never be signalled.
  for (Started& s : started_) {
    if (s.ended && !s.group_gone && !group_runs(s.pid)) s.group_gone = true;
  }
}

bool AppWindowBrowser::any_left_locked(std::optional<pid_t> holder) {
  bool left = std::any_of(started_.begin(), started_.end(), [](const Started& s) { return !s.group_gone; });
  return left || (holder && process_runs(*holder));
}

void AppWindowBrowser::signal_all_locked(int sig, std::optional<pid_t> holder) {
  for (const Started& s : started_) {
    if (!s.group_gone) ::kill(-s.pid, sig);
  }
  if (holder) ::kill(*holder, sig);
}

AppWindowBrowser::State AppWindowBrowser::state() {
  std::lock_guard lock(mu_);
  reap_locked();
  if (any_left_locked(std::nullopt) || profile_holder(profile_)) return State::open;
  if (ending_) return State::closed;  // what end() ended failed at nothing
  // The window's end is final: the program goes on to end, so a start asked
  // for in this moment would show an address no one serves.
  ending_ = true;
  const Started* first = started_.empty() ? nullptr : &started_.front();
  if (first && started_.size() == 1 && first->status != 0 && first->ended_after < kFailedAtStart) {
    return State::failed_at_start;
  }
  return State::closed;
}

void AppWindowBrowser::end(milliseconds grace) {
  std::lock_guard lock(mu_);
  ending_ = true;
  reap_locked();
  std::optional<pid_t> holder = profile_holder(profile_);
  signal_all_locked(SIGTERM, holder);
  auto deadline = steady_clock::now() + grace;
  while (any_left_locked(holder) && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPollStep);
    reap_locked();
  }
  if (!any_left_locked(holder)) return;
  signal_all_locked(SIGKILL, holder);
  deadline = steady_clock::now() + milliseconds(500);
  while (any_left_locked(holder) && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPollStep);
    reap_locked();
  }
}

}  // namespace vexa::desktop::app
