// The event logs in /tmp, where anyone can plant something at a log's path
// before the program first writes it: only a regular file of this user with
// one name takes the line; anything else is skipped at once.
#include "router/internal/platform/event_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>

#include "router/internal/platform/files.h"
#include "tests/router/test_dir.h"

namespace vexa::router::platform {
namespace {

using namespace std::chrono_literals;

// AppendEventLog on another thread. When it has not returned within the
// bound, whatever holds it up at a FIFO is released (the test must fail, not
// hang) and false is returned.
bool AppendReturns(const std::string& path) {
  auto done = std::async(std::launch::async, [&] { AppendEventLog(path, "line\n"); });
  if (done.wait_for(10s) == std::future_status::ready) return true;
  int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  done.wait();
  if (reader >= 0) ::close(reader);
  return false;
}

TEST(EventLog, OnlyARegularFileOfOurOwnTakesTheLine) {
  struct Case {
    const char* name;
    std::function<void(const std::string& log, const std::string& other)> plant;
  } cases[] = {
      {"a FIFO nobody reads", [](const std::string& log, const std::string&) { ::mkfifo(log.c_str(), 0666); }},
      {"a directory", [](const std::string& log, const std::string&) { ::mkdir(log.c_str(), 0777); }},
      {"a symbolic link to a file",
       [](const std::string& log, const std::string& other) { std::filesystem::create_symlink(other, log); }},
      {"a second name of a file",
       [](const std::string& log, const std::string& other) { std::filesystem::create_hard_link(other, log); }},
  };
  for (const auto& c : cases) {
    testing::TestDir dir;
    std::string log = dir / "events.log", other = dir / "other";
    ASSERT_TRUE(WriteFileAtomic(other, "keep\n", 0644));
    c.plant(log, other);
    EXPECT_TRUE(AppendReturns(log)) << c.name << ": the append hung";
    EXPECT_EQ(*ReadFile(other), "keep\n") << c.name;
  }
}

TEST(EventLog, AFifoWithAReaderGetsNothing) {
  testing::TestDir dir;
  std::string log = dir / "events.log";
  ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0);
  int reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_TRUE(AppendReturns(log));
  char buf[16];
  EXPECT_LE(::read(reader, buf, sizeof buf), 0);  // nothing was written
  ::close(reader);
}

TEST(EventLog, AFileOfAnotherUserIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  testing::TestDir dir;
  std::string log = dir / "events.log";
  ASSERT_TRUE(WriteFileAtomic(log, "theirs\n", 0666));
  ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
  EXPECT_TRUE(AppendReturns(log));
  EXPECT_EQ(*ReadFile(log), "theirs\n");
}

TEST(EventLog, ARegularFileIsCreatedAndAppendedTo) {
  testing::TestDir dir;
  std::string log = dir / "events.log";
  AppendEventLog(log, "one\n");
  AppendEventLog(log, "two\n");
  EXPECT_EQ(*ReadFile(log), "one\ntwo\n");
}

}  // namespace
}  // namespace vexa::router::platform
