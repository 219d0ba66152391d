#include "src/local_command.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "src/unique_fd.h"
#include "src/utf8.h"

extern char** environ;

namespace vexa::deploy {

std::optional<std::string> run_command_capture(const std::string& program,
                                               const std::vector<std::string>& args) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd read_end(out[0]);
  UniqueFd write_end(out[1]);
  UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  UniqueFd null_out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (null_in.valid()) posix_spawn_file_actions_adddup2(&actions, null_in.get(), 0);
  // What the tool says on standard error is not ours to print.
  if (null_out.valid()) posix_spawn_file_actions_adddup2(&actions, null_out.get(), 2);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  write_end.reset();
  if (rc != 0) return std::nullopt;

  std::string output;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return utf8_lossy(output);
}

}  // namespace vexa::deploy
