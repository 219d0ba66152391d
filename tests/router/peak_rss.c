// Runs a command and writes its own peak RSS, for the memory bounds of the
// tests (core_process.h). A program spawned straight from a test shares or
// copies the test's memory until its exec, and the kernel counts that memory
// in the program's peak: a test that holds a 20 MB reply for its fake peer
// would see the program "use" it. Forked from this small program instead,
// the program's peak is its own.
//
//   router_peak_rss FILE -- COMMAND [ARG...]
//
// FILE gets the peak in KiB and a newline. The exit status is the command's,
// or 128 + N when signal N ended it; the command is killed when this program
// is (a test's time limit).
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 4 || strcmp(argv[2], "--") != 0) {
    fprintf(stderr, "usage: %s FILE -- COMMAND [ARG...]\n", argv[0]);
    return 2;
  }
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return 127;
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    execv(argv[3], argv + 3);
    fprintf(stderr, "%s: %s\n", argv[3], strerror(errno));
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  while (wait4(pid, &status, 0, &usage) < 0)
    if (errno != EINTR) return 127;
  FILE* f = fopen(argv[1], "w");
  if (f) {
    fprintf(f, "%ld\n", usage.ru_maxrss);
    fclose(f);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
