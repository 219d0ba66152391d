// The event logs in /tmp, where anyone can plant something at a log's path
// before the program first writes it: only a regular file of this user with
// one name takes the line; anything else is skipped at once.
#include "router/internal/platform/event_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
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

TEST(EventLog, ALogFieldIsCutAndStaysOnItsLine) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    std::string text;
    size_t limit;
    std::string field;
  } cases[] = {
      {"binary-client", kLogFieldLimit, "binary-client"},
      {std::string(60000, 'a'), kLogFieldLimit, std::string(kLogFieldLimit, 'a')},
      {"ab" + euro, 4, "ab"},  // the sequence is not split
      {"ab" + euro, 5, "ab" + euro},
      {"a\r\nb\tc\x7F" + std::string(1, '\0'), kLogFieldLimit, "a??b?c??"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogField(c.text, c.limit), c.field) << c.text.substr(0, 20);
}

// A failure's line names its code and its reason with the detail, on one
// line however long or broken the reason is.
TEST(EventLog, AFailureLineCarriesItsReasonCut) {
  testing::TestDir dir;
  std::string log = dir / "audit.log";
  ManualClock clock;
  AppendFailure(clock, "reload_failed", Fail("http_status_500", std::string("body")), log);
  AppendFailure(clock, "patch_failed", Fail("write x: no space\nleft " + std::string(1000, 'r')), log);
  const std::string time = FormatLocalTime(clock.Now());
  EXPECT_EQ(*ReadFile(log), time + " failure code=reload_failed reason=http_status_500: body\n" + time +
                                " failure code=patch_failed reason=" +
                                ("write x: no space?left " + std::string(1000, 'r')).substr(0, kLogReasonLimit) + "\n");
}

// The audit log lives in RAM for as long as the router runs: past its bound
// it moves to ".1" (replacing the one before) and starts again, so the
// newest lines are kept and no more than twice the bound is held.
TEST(EventLog, TheAuditLogKeepsItsLastLinesWithinItsBound) {
  testing::TestDir dir;
  std::string log = dir / "audit.log";
  ManualClock clock;
  ASSERT_TRUE(WriteFileAtomic(log + ".1", "the oldest\n", 0644));
  const std::string first = std::string(kAuditLogLimit - 10, 'x') + "\n";
  ASSERT_TRUE(WriteFileAtomic(log, first, 0644));
  AppendAudit(clock, "daemon", "status", log);  // would pass the bound
  std::string line = *ReadFile(log);
  EXPECT_TRUE(line.ends_with(" audit source=daemon operation=status\n")) << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  EXPECT_EQ(*ReadFile(log + ".1"), first);
  for (int i = 0; i < 20000; ++i) AppendAudit(clock, "daemon", "lifecycle_healthcheck", log);
  auto size = [](const std::string& path) { return std::filesystem::file_size(path); };
  EXPECT_LE(size(log), kAuditLogLimit);
  EXPECT_LE(size(log + ".1"), kAuditLogLimit);
  EXPECT_GT(size(log) + size(log + ".1"), kAuditLogLimit);
  EXPECT_TRUE(ReadFile(log)->ends_with(" operation=lifecycle_healthcheck\n"));

  // Something not ours at ".1" (a directory here): the log starts over
  // rather than grow past its bound.
  std::filesystem::remove(log + ".1");
  ASSERT_EQ(::mkdir((log + ".1").c_str(), 0755), 0);
  for (int i = 0; i < 20000; ++i) AppendAudit(clock, "daemon", "lifecycle_healthcheck", log);
  EXPECT_LE(size(log), kAuditLogLimit);
  EXPECT_TRUE(std::filesystem::is_directory(log + ".1"));
}

}  // namespace
}  // namespace vexa::router::platform
