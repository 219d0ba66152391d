// Waits until a signal ends it. Tests copy it to the path of a router program
// (/usr/bin/vexa-core) and start it with that program's arguments, so the
// process list shows the program's command line.
#include <unistd.h>

int main() {
  for (;;) pause();
}
