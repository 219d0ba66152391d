// Starts a fake peer of the test world (tests/lab) as a child process, waits for
// the one line it prints when it is ready, and ends it when the test is done.
// The wait has a bound: a peer that dies or never gets ready fails the test
// with its own error output instead of hanging it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/desktop/temp_dir.h"

extern char** environ;

namespace vexa::test {

// How long a peer may take to get ready on a loaded machine.
inline constexpr std::chrono::seconds kPeerReadyLimit{60};

class PeerProcess {
 public:
  // Runs `argv` (argv[0] found through PATH) and returns once it printed its
  // ready line, which `ready()` then holds as JSON. Throws with the peer's
  // standard error when it ends or stays silent for `limit` first.
  explicit PeerProcess(const std::vector<std::string>& argv, std::chrono::milliseconds limit = kPeerReadyLimit) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::string err_path = (log_dir_.path() / "stderr").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
      close(out[0]);
      throw std::runtime_error("cannot start " + argv[0]);
    }
    std::string line;
    bool complete = false;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!complete) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out[0], POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0) break;  // silent too long
      char c;
      ssize_t n = read(out[0], &c, 1);
      if (n <= 0) break;  // it ended
      if (c == '\n') complete = true; else line += c;
    }
    close(out[0]);
    if (!complete || line.empty()) {
      stop();
      throw std::runtime_error(argv.back() + " did not report ready within " + std::to_string(limit.count()) +
                               " ms; its error output:\n" + read_file(err_path));
    }
    ready_ = nlohmann::json::parse(line);
  }
  ~PeerProcess() { stop(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  const nlohmann::json& ready() const { return ready_; }

 private:
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  TempDir log_dir_;
  pid_t pid_ = -1;
  nlohmann::json ready_;
};

}  // namespace vexa::test
