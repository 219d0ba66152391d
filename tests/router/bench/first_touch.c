// Milliseconds to write MB megabytes of fresh memory once, in this process:
// what any program pays the kernel before it can use that much memory. The
// cold profile patch touches at least its output this way.
//
//   router_first_touch MB
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s MB\n", argv[0]);
    return 2;
  }
  size_t n = strtoul(argv[1], NULL, 10) << 20;
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  volatile char* p = malloc(n);
  if (!p) return 1;
  memset((char*)p, 1, n);
  clock_gettime(CLOCK_MONOTONIC, &b);
  printf("%.3f\n", (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6);
  return p[n / 2] != 1;
}
