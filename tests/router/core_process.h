// Runs the vexa-core program as a user at a shell would: its own process,
// standard input from a file (or a folder), output captured, and the peak
// memory it used, measured through router_peak_rss (a program spawned from
// the test would count the test's own memory in its peak). A run that
// outlives its bound is killed and reported as such, so a hang fails the test
// instead of stopping it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "router/internal/platform/files.h"
#include "tests/router/test_dir.h"

extern char** environ;

namespace vexa::router::testing {

// The program and its daemon's socket on a lab router.
inline constexpr const char* kCore = "/usr/bin/vexa-core";
inline constexpr const char* kSocket = "/var/run/vexad.sock";

struct CoreRun {
  int exit_code = -1;  // 128 + signal for a killed process
  std::string out, err;
  long max_rss_kb = 0;
  bool timed_out = false;
};

inline CoreRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                          const std::string& stdin_path = "/dev/null",
                          std::chrono::seconds bound = std::chrono::seconds(60)) {
  TestDir dir;
  std::string out = dir / "out", err = dir / "err", rss = dir / "rss";
  std::vector<std::string> argv_text = {std::string(VEXA_BINARY_DIR) + "/bin/router_peak_rss", rss, "--", program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, stdin_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  CoreRun r;
  pid_t pid;
  int spawned = posix_spawn(&pid, argv_text[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return r;
  int status = 0;
  rusage usage{};
  auto until = std::chrono::steady_clock::now() + bound;
  while (::wait4(pid, &status, WNOHANG, &usage) == 0) {
    if (std::chrono::steady_clock::now() >= until) {
      r.timed_out = true;
      ::kill(pid, SIGKILL);
      ::wait4(pid, &status, 0, &usage);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (auto peak = platform::ReadFile(rss); peak) r.max_rss_kb = std::atol(peak->c_str());
  r.out = platform::ReadFile(out).value();
  r.err = platform::ReadFile(err).value();
  return r;
}

// The program of this build.
// The build's vexa-core, or the one VEXA_CORE_BINARY names (the static build
// as it ships, for the memory bounds).
inline std::string CoreProgram() {
  const char* other = std::getenv("VEXA_CORE_BINARY");
  return other && *other ? other : std::string(VEXA_BINARY_DIR) + "/bin/vexa-core";
}

}  // namespace vexa::router::testing
