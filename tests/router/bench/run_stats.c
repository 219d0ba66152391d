// Wall time and peak RSS of a command over repeated fresh runs.
//
//   router_run_stats RUNS [--stdin FILE] -- COMMAND [ARG...]
//
// Runs COMMAND once to warm the file cache, then RUNS times, each a fresh
// process with FILE (or nothing) on standard input and its output discarded,
// and prints wall time, CPU time (user + system) and peak RSS as min / median
// over the runs.
//
// The peak RSS is the kernel's count for the command and the children it
// waited for (the largest of them). Each run is a plain fork: a child made
// with vfork or posix_spawn shares the launcher's memory until its exec, and
// the kernel would count that memory in the child's peak.
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static int cmp_double(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static double median(double* v, int n) {
  qsort(v, (size_t)n, sizeof *v, cmp_double);
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One run: its wall and CPU time in ms, its peak RSS in KiB; returns the exit status.
static int run_once(char** argv, const char* stdin_path, double* wall, double* cpu, long* peak_kib) {
  double start = now_ms();
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    exit(1);
  }
  if (pid == 0) {
    int in = open(stdin_path ? stdin_path : "/dev/null", O_RDONLY);
    int out = open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    execvp(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) < 0) {
    perror("wait4");
    exit(1);
  }
  *wall = now_ms() - start;
  *cpu = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  *peak_kib = usage.ru_maxrss;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s RUNS [--stdin FILE] -- COMMAND [ARG...]\n", argv[0]);
    return 2;
  }
  int runs = atoi(argv[1]);
  int i = 2;
  const char* stdin_path = NULL;
  if (strcmp(argv[i], "--stdin") == 0 && i + 1 < argc) {
    stdin_path = argv[i + 1];
    i += 2;
  }
  if (i < argc && strcmp(argv[i], "--") == 0) ++i;
  if (runs < 1 || i >= argc) {
    fprintf(stderr, "usage: %s RUNS [--stdin FILE] -- COMMAND [ARG...]\n", argv[0]);
    return 2;
  }
  double* walls = calloc((size_t)runs, sizeof *walls);
  double* cpus = calloc((size_t)runs, sizeof *cpus);
  double* peaks = calloc((size_t)runs, sizeof *peaks);
  double wall, cpu;
  long peak;
  int failed = 0, last_failure = 0;
  run_once(argv + i, stdin_path, &wall, &cpu, &peak);  // warm-up, not counted
  for (int r = 0; r < runs; ++r) {
    int code = run_once(argv + i, stdin_path, &wall, &cpu, &peak);
    if (code != 0) failed++, last_failure = code;
    walls[r] = wall;
    cpus[r] = cpu;
    peaks[r] = peak / 1024.0;
  }
  // sorted by median(): the minimum is then the first
  double wall_median = median(walls, runs), cpu_median = median(cpus, runs), peak_median = median(peaks, runs);
  printf("wall min %.2f median %.2f ms, cpu min %.2f median %.2f ms, peak RSS min %.2f median %.2f MiB (%d runs)",
         walls[0], wall_median, cpus[0], cpu_median, peaks[0], peak_median, runs);
  if (failed) printf(" %d runs failed, last exit %d", failed, last_failure);
  printf("\n");
  return 0;
}
