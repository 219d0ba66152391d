// Waits until a signal ends it. Tests copy it to the path of a router program
// (/usr/bin/vexa-core) and start it with that program's arguments, so the
// process list shows the program's command line.
//
// As the router program, it also answers the lifecycle actions that end at once
// on a real router and that the package's removal and the legacy safe state run
// (fw-off, dns-off, net-tune-off, ensure, cron): each is appended, with its
// arguments, as one line to /tmp/lab-lifecycle.log, and it exits 0. Every other
// command line (lifecycle healthcheck, lifecycle update, daemon, ...) waits.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "lifecycle") == 0) {
    for (const char* action : {"fw-off", "dns-off", "net-tune-off", "ensure", "cron"}) {
      if (std::strcmp(argv[2], action) != 0) continue;
      std::string line = argv[2];
      for (int i = 3; i < argc; ++i) line += std::string(" ") + argv[i];
      line += "\n";
      int fd = ::open("/tmp/lab-lifecycle.log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) {
        (void)!::write(fd, line.data(), line.size());
        ::close(fd);
      }
      return 0;
    }
  }
  for (;;) pause();
}
