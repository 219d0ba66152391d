#include "src/app/window.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <ostream>

#include "src/local/local_program.h"
#include "src/app/url_opener.h"

namespace vexa::desktop::app {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::string find_chromium() {
  for (const char* name : {"chromium", "chromium-browser", "google-chrome-stable", "google-chrome"}) {
    if (program_in_path(name)) return name;
  }
  return {};
}

std::vector<std::string> chromium_app_command(const std::string& browser, const WindowSpec& spec,
                                              const std::string& url, const fs::path& profile) {
  return {browser,
          "--app=" + url,
          "--user-data-dir=" + profile.string(),
          "--window-size=" + std::to_string(static_cast<int>(spec.width)) + "," +
              std::to_string(static_cast<int>(spec.height)),
          "--class=" + std::string(kPackageName),
          "--no-first-run",
          "--no-default-browser-check"};
}

bool DesktopWindow::run_app_window(const WindowSpec& spec, const std::string& launch_url, QuitSignals& quit) {
  std::error_code ec;
  fs::create_directories(config_.profile_dir, ec);
  fs::permissions(config_.profile_dir, fs::perms::owner_all, ec);
  auto pid = start_program(chromium_app_command(config_.browser, spec, launch_url, config_.profile_dir),
                           ChildOutput::discard);
  if (!pid) return false;
  auto started = steady_clock::now();
  while (true) {
    int status = 0;
    pid_t done = waitpid(*pid, &status, WNOHANG);
    if (done == *pid) {
      // A browser that fails at once (no usable display, refused to run) showed
      // nothing: the caller falls back. Otherwise the user closed the window.
      bool failed_at_start = (!WIFEXITED(status) || WEXITSTATUS(status) != 0) &&
                             steady_clock::now() - started < std::chrono::seconds(10);
      return !failed_at_start;
    }
    if (quit.wait_for(milliseconds(250))) {
      kill(*pid, SIGTERM);
      wait_program(*pid).ok();
      return true;
    }
  }
}

Result<void> DesktopWindow::show_and_wait(const WindowSpec& spec, const std::string& launch_url,
                                          QuitSignals& quit) {
  std::ostream& out = *config_.out;
  if (config_.has_display) {
    if (!config_.browser.empty() && run_app_window(spec, launch_url, quit)) return {};
    if (config_.system_browser && config_.system_browser->open(launch_url)) {
      out << "vexa-deployer: the wizard is open in the system browser; press Ctrl+C to quit" << std::endl;
      while (!quit.wait_for(milliseconds(1000))) {
      }
      return {};
    }
  }
  out << "vexa-deployer: open " << launch_url << " in a browser on this computer; press Ctrl+C to quit"
      << std::endl;
  while (!quit.wait_for(milliseconds(1000))) {
  }
  return {};
}

}  // namespace vexa::desktop::app
