// The browser processes of the program's app window: every Chromium started
// with the window's own profile folder, each in a process group of its own,
// and the browser that holds that profile. Chromium keeps a profile to one
// process: a start while a browser holds it hands its address to that browser
// (which opens a window on it) and exits 0 at once, and the holder names
// itself in the profile's SingletonLock link ("<host>-<pid>"). So the window is
// open while a started process runs or a browser holds the profile (one left
// by an earlier run that ended without closing it counts too), and ending the
// window ends both: the process groups (a wrapper script that does not exec
// the browser included) and the holder. Nothing else is ever signalled: a
// browser the user opened is never started with this profile.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/app/identity.h"
#include "src/result.h"

namespace vexa::desktop::app {

std::vector<std::string> chromium_app_command(const std::string& browser, const WindowSpec& spec,
                                              const std::string& url, const std::filesystem::path& profile);

// The process that holds `profile` by its SingletonLock, when it runs on this
// host and was started with that profile; nothing otherwise (no lock, a lock of
// another host, a process that ended or whose number now names another program).
std::optional<pid_t> profile_holder(const std::filesystem::path& profile);

class AppWindowBrowser {
 public:
  AppWindowBrowser(std::string browser, std::filesystem::path profile)
      : browser_(std::move(browser)), profile_(std::move(profile)) {}
  AppWindowBrowser(const AppWindowBrowser&) = delete;
  AppWindowBrowser& operator=(const AppWindowBrowser&) = delete;

  // Starts the browser on `url` with the window's profile. Safe from any thread.
  // Fails once the window was ended or found closed.
  Result<void> open(const WindowSpec& spec, const std::string& url);

  enum class State {
    open,             // a started process runs, or a browser holds the profile
    closed,           // all ended, nothing holds the profile
    failed_at_start,  // as closed, and the first start ended at once with a failure: it showed nothing
  };
  // Reaps the started processes that ended and says where the window stands.
  // Once it is not open, it opens no more.
  State state();

  // Asks every process group started and the profile's holder to end, and
  // kills what is left after `grace`. Returns within about `grace` + 0.5 s.
  void end(std::chrono::milliseconds grace);

 private:
  struct Started {
    pid_t pid;  // also its process group
    std::chrono::steady_clock::time_point at;
    bool ended = false;
    int status = 0;
    std::chrono::steady_clock::duration ended_after{};
    bool group_gone = false;  // ended, and no process of its group is left
  };
  void reap_locked();
  bool any_left_locked(std::optional<pid_t> holder);
  void signal_all_locked(int sig, std::optional<pid_t> holder);

  std::string browser_;
  std::filesystem::path profile_;
  std::mutex mu_;
  std::vector<Started> started_;
  bool ending_ = false;
};

}  // namespace vexa::desktop::app
