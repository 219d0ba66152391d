// The signals that end the program (SIGINT, SIGTERM, SIGHUP). They are blocked
// in every thread, so only the main thread's wait receives them; SIGCHLD is
// blocked too and wakes the wait, so the window's browser process is noticed
// when it exits.
#pragma once

#include <chrono>

namespace vexa::desktop::app {

class QuitSignals {
 public:
  virtual ~QuitSignals() = default;
  // Waits up to `timeout`; true once a quit signal has arrived.
  virtual bool wait_for(std::chrono::milliseconds timeout) = 0;
};

class ProcessQuitSignals : public QuitSignals {
 public:
  // Blocks the signals in the calling thread (and the threads it starts later).
  ProcessQuitSignals();
  bool wait_for(std::chrono::milliseconds timeout) override;

 private:
  bool quit_ = false;
};

}  // namespace vexa::desktop::app
