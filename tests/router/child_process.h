// A program started in the background, in a process group of its own, for
// tests that interleave two programs or kill one part-way: its output goes
// to a file, its exit is waited for with a bound, and a kill takes the whole
// group (the shell and gzip a restore runs, a paused uci) with it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace vexa::router::testing {

class Child {
 public:
  // Spawned rather than forked: a fork copies the page tables of this
  // sanitized test program, far larger than anything the child needs.
  Child(const std::vector<std::string>& argv, const std::string& output) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    ::posix_spawnattr_init(&attr);
    ::posix_spawnattr_setpgroup(&attr, 0);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int e = ::posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), environ);
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&actions);
    if (e != 0) {
      ADD_FAILURE() << "spawn " << argv[0] << ": " << std::strerror(e);
      done_ = true;
      status_ = 127;
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (running()) Kill();
  }

  pid_t pid() const { return pid_; }
  bool running() {
    if (done_) return false;
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) Finish(status);
    return !done_;
  }
  // The exit status, once it exited within `bound`; -1 (and a failure) otherwise.
  int Wait(std::chrono::seconds bound = std::chrono::seconds(120)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (running()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "pid " << pid_ << " still runs after " << bound.count() << " s";
        Kill();
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
  }
  // SIGKILL to the whole group, then the child reaped.
  void Kill() {
    if (pid_ > 0) ::kill(-pid_, SIGKILL);
    int status;
    if (!done_ && ::waitpid(pid_, &status, 0) == pid_) Finish(status);
  }
  // Whether the process has `path` open.
  bool HasOpen(const std::string& path) const {
    std::error_code ec;
    const auto want = std::filesystem::weakly_canonical(path, ec);
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec)) {
      std::error_code link_ec;
      if (std::filesystem::read_symlink(fd.path(), link_ec) == want) return true;
    }
    return false;
  }

 private:
  void Finish(int status) {
    done_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  pid_t pid_ = -1;
  bool done_ = false;
  int status_ = -1;
};

}  // namespace vexa::router::testing
