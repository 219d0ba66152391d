// The app window's browser processes: which process holds the window's
// profile (and so may be ended with the window), and how a start that ends is
// read.
#include "src/app/app_window_browser.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "src/local/local_program.h"
#include "tests/desktop/temp_dir.h"

namespace vexa::desktop::app {
namespace {

namespace fs = std::filesystem;

std::string host() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

// A process that runs until killed, started with `args` on its command line.
class Running {
 public:
  explicit Running(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/python3", "-c", "import time; time.sleep(60)"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = *start_program(argv, ChildOutput::discard);
  }
  ~Running() {
    kill(pid_, SIGKILL);
    wait_program(pid_).ok();
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

TEST(AppWindowBrowser, OnlyALiveProcessOfThisHostStartedWithTheProfileHoldsIt) {
  test::TempDir dir;
  fs::path profile = dir.path() / "window-profile";
  fs::create_directory(profile);
  Running holder({"--app=http://127.0.0.1:1/", "--user-data-dir=" + profile.string()});
  Running other_profile({"--user-data-dir=" + (dir.path() / "other").string()});
  pid_t ended = *start_program({"true"}, ChildOutput::discard);
  wait_program(ended).ok();
  struct Case {
    std::string link;  // empty: none
    bool held;
  } cases[] = {
      {"", false},
      {host() + "-" + std::to_string(holder.pid()), true},
      {"another-host-" + std::to_string(holder.pid()), false},
      {host() + "-" + std::to_string(other_profile.pid()), false},
      {host() + "-" + std::to_string(getpid()), false},  // a process without the profile
      {host() + "-" + std::to_string(ended), false},
      {host() + "-" + std::to_string(holder.pid()) + "x", false},
      {host() + "-1", false},
      {"garbage", false},
  };
  for (const Case& c : cases) {
    fs::remove(profile / "SingletonLock");
    if (!c.link.empty()) fs::create_symlink(c.link, profile / "SingletonLock");
    auto found = profile_holder(profile);
    EXPECT_EQ(found.has_value(), c.held) << c.link;
    if (c.held && found) EXPECT_EQ(*found, holder.pid());
  }
}

TEST(AppWindowBrowser, AStartThatFailsAtOnceShowedNothing) {
  struct Case {
    const char* browser;
    AppWindowBrowser::State ended;
  } cases[] = {{"false", AppWindowBrowser::State::failed_at_start}, {"true", AppWindowBrowser::State::closed}};
  for (const Case& c : cases) {
    test::TempDir dir;
    AppWindowBrowser window(c.browser, dir.path());
    ASSERT_TRUE(window.open(WindowSpec{}, "http://127.0.0.1:1/launch").ok());
    AppWindowBrowser::State state = AppWindowBrowser::State::open;
    for (int i = 0; i < 600 && state == AppWindowBrowser::State::open; ++i) {
      state = window.state();
      if (state == AppWindowBrowser::State::open) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(state, c.ended) << c.browser;
  }
}

// Once the window was found closed the program ends: a later start's request
// in that moment must not open a window on an address no one will serve.
TEST(AppWindowBrowser, AWindowFoundClosedOpensNoMore) {
  for (const char* browser : {"true", "false"}) {
    test::TempDir dir;
    AppWindowBrowser window(browser, dir.path());
    ASSERT_TRUE(window.open(WindowSpec{}, "http://127.0.0.1:1/launch").ok());
    AppWindowBrowser::State state = AppWindowBrowser::State::open;
    for (int i = 0; i < 600 && state == AppWindowBrowser::State::open; ++i) {
      state = window.state();
      if (state == AppWindowBrowser::State::open) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(state, AppWindowBrowser::State::open) << browser;
    EXPECT_FALSE(window.open(WindowSpec{}, "http://127.0.0.1:1/launch?token=again").ok()) << browser;
  }
}

// Ending the window ends the whole process group of each start (a wrapper and
// the browser it runs as a child) and the profile's holder, however they
// take the request to end.
TEST(AppWindowBrowser, EndingTheWindowEndsItsGroupsAndTheHolder) {
  test::TempDir dir;
  fs::path profile = dir.path() / "profile";
  fs::create_directory(profile);
  fs::path browser = dir.path() / "browser";
  // A wrapper that does not exec, whose browser ignores the request to end.
  test::write_file(browser, "#!/bin/sh\nsh -c 'trap \"\" TERM; echo $$ > " + (dir.path() / "child").string() +
                                "; while :; do sleep 1; done'\n");
  fs::permissions(browser, fs::perms::owner_all);
  Running holder({"--user-data-dir=" + profile.string()});
  fs::create_symlink(host() + "-" + std::to_string(holder.pid()), profile / "SingletonLock");
  AppWindowBrowser window(browser.string(), profile);
  ASSERT_TRUE(window.open(WindowSpec{}, "http://127.0.0.1:1/launch").ok());
  for (int i = 0; i < 600 && test::read_file(dir.path() / "child").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  pid_t child = std::stoi(test::read_file(dir.path() / "child"));
  window.end(std::chrono::milliseconds(300));
  EXPECT_EQ(window.state(), AppWindowBrowser::State::closed);
  int status = 0;
  EXPECT_EQ(waitpid(holder.pid(), &status, WNOHANG), holder.pid());  // the holder ended
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  // The browser that ignored SIGTERM is gone (its parent, the wrapper, is not
  // there to collect it: the system's init does, in its own time).
  for (int i = 0; i < 100 && kill(child, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(kill(child, 0), 0);
}

}  // namespace
}  // namespace vexa::desktop::app
