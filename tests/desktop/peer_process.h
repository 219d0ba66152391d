// Starts a fake peer of the test world (tests/lab) as a child process, waits for
// the one line it prints when it is ready, and ends it when the test is done.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/desktop/temp_dir.h"

extern char** environ;

namespace vexa::test {

class PeerProcess {
 public:
  // Runs `argv` (argv[0] found through PATH) and returns once it printed its
  // ready line, which `ready()` then holds as JSON.
  explicit PeerProcess(const std::vector<std::string>& argv) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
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
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    if (line.empty()) throw std::runtime_error(argv[0] + " did not report ready");
    ready_ = nlohmann::json::parse(line);
  }
  ~PeerProcess() {
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  const nlohmann::json& ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  nlohmann::json ready_;
};

}  // namespace vexa::test
