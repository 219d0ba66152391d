// The desktop shell's start-up and run: the application context is built on a
// thread of its own with an 8 MiB stack, then the loopback server serves the
// page and the command table while the window is shown; closing the window (or
// a quit signal) ends the program once running commands have answered.
#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>

#include "src/app/app_context.h"
#include "src/app/app_folders.h"
#include "src/app/command_table.h"
#include "src/app/quit_signals.h"
#include "src/app/url_opener.h"
#include "src/app/window.h"

namespace vexa::desktop::app {

inline constexpr int kExitContextFailed = 101;
inline constexpr int kExitFatal = 101;
inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

struct ShellOptions {
  std::function<AppContext()> create_context = create_app_context;
  CommandTable commands;
  std::unique_ptr<UrlOpener> opener;
  // Made once the context is known (the window needs the data folder).
  std::function<std::unique_ptr<WindowHost>(const AppContext&, AppFolders&, UrlOpener&)> make_window;
  std::unique_ptr<QuitSignals> quit;
  FolderEnv folders;
  // Called when the window is gone, before waiting for running commands.
  std::function<void()> on_quit;
  std::ostream* err = nullptr;  // start-up failures; standard error when null
  std::size_t command_threads = 4;
  std::size_t blocking_threads = 2;
};

// Answers the process's exit status: 0 after a normal end, 101 when the
// context cannot be created or the shell cannot run.
int run_shell(ShellOptions options);

}  // namespace vexa::desktop::app
