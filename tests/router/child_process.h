// A program started in the background, in a process group of its own, for
// tests that interleave two programs or kill one part-way: its output goes
// to a file, its exit is waited for with a bound, and a kill takes the whole
// group (the shell and gzip a restore runs, a paused uci) with it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace vexa::router::testing {

class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& output) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int in = ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);  // also here: the child may not have run yet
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
    ::kill(-pid_, SIGKILL);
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
