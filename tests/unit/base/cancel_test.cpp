#include "base/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using namespace std::chrono_literals;
using base::CancelToken;

TEST(CancelToken, ChildFiresWithParentButNotTheOtherWay) {
  CancelToken parent;
  auto child = parent.withCancel();
  auto grandchild = child.withCancel();
  child.cancel();
  EXPECT_TRUE(grandchild.fired());
  EXPECT_FALSE(parent.fired());
  auto other = parent.withCancel();
  parent.cancel();
  EXPECT_TRUE(other.fired());
  EXPECT_TRUE(parent.withCancel().fired());  // derived from a fired token
}

TEST(CancelToken, DeadlineIsInheritedAndFires) {
  CancelToken root;
  auto soon = root.withTimeout(20ms);
  auto later = soon.withTimeout(1h);
  EXPECT_EQ(later.deadline(), soon.deadline());
  EXPECT_FALSE(later.fired());
  EXPECT_TRUE(later.waitUntil(base::kNoDeadline));
  EXPECT_TRUE(later.fired());
  EXPECT_FALSE(later.cancelled());  // fired by the deadline, not by cancel()
}

TEST(CancelToken, WaitWakesOnCancelFromAnotherThread) {
  CancelToken t;
  auto waiter = std::async(std::launch::async, [&] { t.wait(); });
  EXPECT_EQ(waiter.wait_for(30ms), std::future_status::timeout);
  t.cancel();
  waiter.get();
  EXPECT_FALSE(CancelToken().waitUntil(base::Clock::now() + 10ms));
}

TEST(CancelToken, CallbacksRunOnceAndUnregisterCleanly) {
  CancelToken t;
  int calls = 0, removed = 0;
  auto reg = t.onCancel([&] { ++calls; });
  { auto gone = t.onCancel([&] { ++removed; }); }
  t.cancel();
  t.cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(removed, 0);
  int late = 0;
  auto reg2 = t.onCancel([&] { ++late; });  // already cancelled: runs at once
  EXPECT_EQ(late, 1);
}

TEST(CancelToken, RegistrationDestroyedDuringCancelWaitsForTheCallback) {
  for (int i = 0; i < 200; ++i) {
    CancelToken t;
    auto state = std::make_unique<std::atomic<int>>(0);
    auto reg = std::make_unique<CancelToken::Registration>(t.onCancel([p = state.get()] {
      std::this_thread::yield();
      p->store(1);
    }));
    std::thread canceller([&] { t.cancel(); });
    reg.reset();    // must not return while the callback still runs
    state.reset();  // so freeing what it touches is safe
    canceller.join();
  }
}
