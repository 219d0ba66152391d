// One wizard at a time: the lock and the request a later start sends the first.
#include "src/app/single_instance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include "tests/desktop/run_program.h"
#include "tests/desktop/temp_dir.h"

namespace vexa::desktop::app {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

class Waits : public QuitSignals {
 public:
  explicit Waits(bool quit = false) : quit_(quit) {}
  bool wait_for(milliseconds timeout) override {
    if (!quit_) std::this_thread::sleep_for(timeout);
    return quit_;
  }

 private:
  bool quit_;
};

// A quit signal (Ctrl+C) that arrives at `at`, and stays.
class QuitAt : public QuitSignals {
 public:
  explicit QuitAt(std::chrono::steady_clock::time_point at) : at_(at) {}
  bool wait_for(milliseconds timeout) override {
    auto now = std::chrono::steady_clock::now();
    if (now < at_) std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(timeout, at_ - now));
    return std::chrono::steady_clock::now() >= at_;
  }

 private:
  std::chrono::steady_clock::time_point at_;
};

constexpr milliseconds kLimit{5000};

// The first start in `folder`, answering every request with `shown`.
struct ServingFirst {
  ServingFirst(const fs::path& folder, Result<std::string> shown) {
    Waits waits;
    auto claim = claim_instance(folder, waits, kLimit);
    if (!claim || !claim->instance) throw std::runtime_error(claim ? "not the first" : claim.error());
    instance = std::move(claim->instance);
    instance->serve([this, shown] {
      ++asked;
      return shown;
    });
  }
  std::unique_ptr<SingleInstance> instance;
  std::atomic<int> asked = 0;
};

TEST(SingleInstance, ALaterStartHasTheFirstShowItsWizard) {
  struct Case {
    Result<std::string> shown;
    bool ok;
    std::string answer;
  } cases[] = {
      {std::string("its window is shown in front"), true, "its window is shown in front"},
      {fail("it is ending, once its router operation has finished"), false,
       "it is ending, once its router operation has finished"},
      // The answer is one line whatever the text holds.
      {fail("no\nwindow\r\x01 here"), false, "no window   here"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    ServingFirst first(dir.path(), c.shown);
    Waits waits;
    auto later = claim_instance(dir.path(), waits, kLimit);
    ASSERT_TRUE(later.ok()) << later.error();
    EXPECT_EQ(later->instance, nullptr);
    EXPECT_EQ(later->shown, c.ok);
    EXPECT_EQ(later->answer, c.answer);
    EXPECT_EQ(first.asked, 1);
  }
}

TEST(SingleInstance, TheLockGoesWithItsHolder) {
  test::TempDir dir;
  Waits waits;
  auto first = claim_instance(dir.path() / "made", waits, kLimit);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_NE(first->instance, nullptr);
  EXPECT_EQ(fs::status(dir.path() / "made" / "instance.lock").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  first->instance.reset();
  // The file stays, naming a socket that no one listens on: the next start is the first.
  auto next = claim_instance(dir.path() / "made", waits, kLimit);
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_NE(next->instance, nullptr);
}

TEST(SingleInstance, AHolderThatNeverAnswersEndsTheTriesWithAReason) {
  test::TempDir dir;
  Waits waits;
  auto first = claim_instance(dir.path(), waits, kLimit);
  ASSERT_TRUE(first.ok()) << first.error();
  // Holding the lock but not serving: a start that hangs, or one that has not named its socket.
  auto later = claim_instance(dir.path(), waits, milliseconds(300));
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().rfind("another vexa-deployer holds " + (dir.path() / "instance.lock").string() +
                                    " but does not answer (",
                                0),
            0u)
      << later.error();
  int held = ::open((dir.path() / "instance.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::ftruncate(held, 0), 0);
  ::close(held);
  Waits quitting(true);
  EXPECT_EQ(claim_instance(dir.path(), quitting, kLimit).error(), "interrupted");
}

// A first start that takes its requests in but never answers them (stopped
// with Ctrl+Z, or stuck): a later start waiting for its answer still ends at
// Ctrl+C, not when its limit for the answer has passed.
TEST(SingleInstance, ALaterStartWaitingForAnAnswerEndsAtAQuit) {
  test::TempDir dir;
  Waits waits;
  auto first = claim_instance(dir.path(), waits, kLimit);
  ASSERT_TRUE(first.ok()) << first.error();
  auto before = std::chrono::steady_clock::now();
  QuitAt ctrl_c(before + milliseconds(200));
  auto later = claim_instance(dir.path(), ctrl_c, std::chrono::minutes(1));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error(), "interrupted");
}

TEST(SingleInstance, OnlyARegularFileIsTheLock) {
  test::TempDir dir;
  Waits waits;
  fs::path lock = dir.path() / "instance.lock";
  fs::create_symlink(dir.path() / "elsewhere", lock);
  EXPECT_EQ(claim_instance(dir.path(), waits, kLimit).error(), lock.string() + ": Too many levels of symbolic links");
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
  fs::remove(lock);
  ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
  EXPECT_EQ(claim_instance(dir.path(), waits, kLimit).error(), lock.string() + ": not a regular file");
  fs::remove(lock);
  fs::create_directory(lock);
  EXPECT_EQ(claim_instance(dir.path(), waits, kLimit).error(), lock.string() + ": Is a directory");
}

// Another user of the computer may reach an abstract socket: the first start
// answers no one but its own user (a later start checks the first's user the
// same way). Needs root, to ask as nobody.
TEST(SingleInstance, ARequestOfAnotherUserIsNotAnswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  test::TempDir dir;
  ServingFirst first(dir.path(), std::string("shown"));
  std::string name = test::read_file(dir.path() / "instance.lock");
  name.pop_back();
  auto asker = desktop::testing::run_program(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
       "import socket\n"
       "s = socket.socket(socket.AF_UNIX)\n"
       "s.connect('\\0com.vexa.deployer/" + name + "')\n"
       "try:\n"  // the refusal may come before the request is sent
       "    s.sendall(b'show\\n')\n"
       "    print('answered' if s.recv(100) else 'closed')\n"
       "except (BrokenPipeError, ConnectionResetError):\n"
       "    print('closed')\n"});
  EXPECT_EQ(asker.out, "closed\n") << asker.err;
  EXPECT_EQ(first.asked, 0);
}

}  // namespace
}  // namespace vexa::desktop::app
