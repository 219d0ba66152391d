#include "router/internal/platform/context.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "router/internal/platform/cancellable_mutex.h"
#include "router/internal/platform/clock.h"

namespace vexa::router {
namespace {

using namespace std::chrono_literals;
using platform::CancelSource;
using platform::Context;

TEST(Context, CancelReachesChildrenAndHooks) {
  CancelSource parent;
  CancelSource child(parent.context());
  auto grandchild = platform::WithTimeout(child.context(), 1h);
  int fired = 0;
  auto hook = grandchild.OnCancel([&] { ++fired; });
  EXPECT_FALSE(grandchild.Done());
  parent.Cancel();
  EXPECT_TRUE(child.context().Done());
  EXPECT_EQ(grandchild.Err()->text, "context canceled");
  EXPECT_EQ(fired, 1);
  int late = 0;
  auto after = grandchild.OnCancel([&] { ++late; });  // already cancelled: runs at once
  EXPECT_EQ(late, 1);
  EXPECT_FALSE(Context::Background().Done());
}

TEST(Context, DeadlinesTakeTheEarlierOne) {
  auto outer = platform::WithTimeout(Context::Background(), 10ms);
  auto inner = platform::WithTimeout(outer, 1h);
  EXPECT_EQ(inner.Deadline(), outer.Deadline());
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(inner.Err()->text, "context deadline exceeded");
}

TEST(Clock, SleepEndsEarlyOnCancel) {
  CancelSource cancel;
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    cancel.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(platform::SystemClock().Sleep(cancel.context(), std::chrono::milliseconds(60000)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  t.join();

  platform::ManualClock manual;
  auto before = manual.Now();
  EXPECT_TRUE(manual.Sleep(Context::Background(), std::chrono::milliseconds(1000)));
  EXPECT_EQ(manual.Now() - before, 1s);
  ASSERT_EQ(manual.sleeps().size(), 1u);
  EXPECT_FALSE(manual.Sleep(cancel.context(), std::chrono::milliseconds(1)));
}

// Waiters for a held lock: one whose caller goes away stops waiting at once
// (without the lock), one past its deadline too, a caller that has already
// gone never takes even a free lock, and a waiter that gave up does not keep
// the lock from the next one when it is let go.
TEST(CancellableMutex, AWaitEndsWithItsCaller) {
  platform::CancellableMutex mu;
  ASSERT_TRUE(mu.Lock(Context::Background()));
  CancelSource gone, stays;
  std::atomic<int> gave_up{0};
  std::atomic<bool> got{false};
  std::thread a([&] { gave_up += mu.Lock(gone.context()) ? 0 : 1; });
  std::thread b([&] {
    got = mu.Lock(stays.context());
    if (got) mu.Unlock();
  });
  gone.Cancel();
  a.join();  // ends while the lock is held
  EXPECT_EQ(gave_up, 1);
  EXPECT_FALSE(mu.Lock(platform::WithTimeout(Context::Background(), 20ms)));
  mu.Unlock();
  b.join();
  EXPECT_TRUE(got);
  EXPECT_FALSE(mu.Lock(gone.context()));  // free, but its caller has gone
  {
    platform::CancellableLock held(mu, Context::Background());
    EXPECT_TRUE(held.held());
  }
  EXPECT_TRUE(mu.Lock(Context::Background()));
}

}  // namespace
}  // namespace vexa::router
