#include "src/app/quit_signals.h"

#include <signal.h>

#include <cerrno>
#include <ctime>

namespace vexa::desktop::app {
namespace {

sigset_t watched() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGCHLD);
  return set;
}

}  // namespace

ProcessQuitSignals::ProcessQuitSignals() {
  sigset_t set = watched();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

bool ProcessQuitSignals::wait_for(std::chrono::milliseconds timeout) {
  if (quit_) return true;
  sigset_t set = watched();
  timespec ts{static_cast<time_t>(timeout.count() / 1000), static_cast<long>(timeout.count() % 1000) * 1000000};
  int sig = sigtimedwait(&set, nullptr, &ts);
  if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) quit_ = true;
  return quit_;
}

}  // namespace vexa::desktop::app
