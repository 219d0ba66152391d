// The program's one window. Linux has no window shell of its own for a web
// page, so the page is shown by a browser: Chromium in app mode (a bare window
// of the page's size with a profile folder of its own), else the system
// browser, else, with no display at all, the address is printed for the user
// to open.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

#include "src/app/identity.h"
#include "src/app/quit_signals.h"
#include "src/result.h"

namespace vexa::desktop::app {

class UrlOpener;

class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // Shows the page at `launch_url` and returns when the window has been closed
  // or a quit signal arrived.
  virtual Result<void> show_and_wait(const WindowSpec& spec, const std::string& launch_url, QuitSignals& quit) = 0;
};

struct DesktopWindowConfig {
  bool has_display = false;           // DISPLAY or WAYLAND_DISPLAY is set
  std::string browser;                // a Chromium found in PATH, or empty
  std::filesystem::path profile_dir;  // the window's own browser profile
  UrlOpener* system_browser = nullptr;
  std::ostream* out = nullptr;        // where the address is printed
};

// The first Chromium program found in PATH, or empty.
std::string find_chromium();

std::vector<std::string> chromium_app_command(const std::string& browser, const WindowSpec& spec,
                                              const std::string& url, const std::filesystem::path& profile);

class DesktopWindow : public WindowHost {
 public:
  explicit DesktopWindow(DesktopWindowConfig config) : config_(std::move(config)) {}
  Result<void> show_and_wait(const WindowSpec& spec, const std::string& launch_url, QuitSignals& quit) override;

 private:
  // Runs the Chromium window; false when it could not be shown at all.
  bool run_app_window(const WindowSpec& spec, const std::string& launch_url, QuitSignals& quit);

  DesktopWindowConfig config_;
};

}  // namespace vexa::desktop::app
