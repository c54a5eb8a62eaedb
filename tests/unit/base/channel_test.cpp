#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using base::Channel;
using base::WaitResult;

TEST(Channel, CapacityOneHoldsOneAndBlocksTheSecondPush) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.push(1));
  EXPECT_FALSE(ch.offer(2));  // full
  std::promise<void> pushed;
  std::thread t([&] {
    EXPECT_TRUE(ch.push(2));
    pushed.set_value();
  });
  auto f = pushed.get_future();
  // The pusher cannot finish before a pop makes room.
  EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(ch.pop(), 1);
  f.wait();
  EXPECT_EQ(ch.pop(), 2);
  t.join();
}

TEST(Channel, HandOverPushWaitsForAPopper) {
  Channel<int> ch(0);
  EXPECT_FALSE(ch.offer(1));  // nobody waits
  std::promise<void> pushed;
  std::thread t([&] {
    EXPECT_TRUE(ch.push(7));
    pushed.set_value();
  });
  auto f = pushed.get_future();
  EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(ch.pop(), 7);
  f.wait();
  t.join();
}

TEST(Channel, HandOverOfferReachesAWaitingPopper) {
  Channel<int> ch(0);
  std::promise<std::optional<int>> got;
  std::thread t([&] { got.set_value(ch.pop()); });
  // Offer until the popper is waiting; each failed offer is a real "nobody there".
  while (!ch.offer(5)) std::this_thread::yield();
  EXPECT_EQ(got.get_future().get(), 5);
  t.join();
}

TEST(Channel, CloseWakesWaitingPopperAndPusher) {
  Channel<int> empty(1);
  auto popper = std::async(std::launch::async, [&] { return empty.pop(); });
  Channel<int> full(1);
  ASSERT_TRUE(full.push(1));
  auto pusher = std::async(std::launch::async, [&] { return full.push(2); });
  Channel<int> handover(0);
  auto handPusher = std::async(std::launch::async, [&] { return handover.push(3); });

  EXPECT_EQ(popper.wait_for(30ms), std::future_status::timeout);
  empty.close();
  full.close();
  handover.close();
  EXPECT_EQ(popper.get(), std::nullopt);
  EXPECT_FALSE(pusher.get());
  EXPECT_FALSE(handPusher.get());
}

TEST(Channel, ClosedChannelDrainsThenReportsClosedAndRefusesPushes) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.push(1));
  ch.close();
  EXPECT_FALSE(ch.push(2));
  EXPECT_FALSE(ch.offer(2));
  EXPECT_EQ(ch.pop(), 1);
  auto r = ch.pop(base::CancelToken{});
  EXPECT_EQ(r.status, WaitResult::Closed);
}

TEST(Channel, PopReturnsOnCancelDeadlineOrTimeout) {
  Channel<int> ch(1);
  base::CancelToken root;
  auto token = root.withCancel();
  auto waiter = std::async(std::launch::async, [&] { return ch.pop(token).status; });
  EXPECT_EQ(waiter.wait_for(30ms), std::future_status::timeout);
  root.cancel();  // the parent's cancel reaches the derived token
  EXPECT_EQ(waiter.get(), WaitResult::Cancelled);

  auto timed = root.withCancel();  // already cancelled through its parent
  EXPECT_EQ(ch.pop(timed).status, WaitResult::Cancelled);

  base::CancelToken fresh;
  EXPECT_EQ(ch.pop(fresh, base::Clock::now() + 20ms).status, WaitResult::Timeout);
  EXPECT_EQ(ch.pop(fresh.withTimeout(20ms)).status, WaitResult::Cancelled);
}

TEST(Channel, PushWithTokenReturnsWhenCancelled) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.push(1));
  base::CancelToken token;
  auto pusher = std::async(std::launch::async, [&] { return ch.push(2, token); });
  EXPECT_EQ(pusher.wait_for(30ms), std::future_status::timeout);
  token.cancel();
  EXPECT_EQ(pusher.get(), WaitResult::Cancelled);
  EXPECT_EQ(ch.size(), 1u);
}

TEST(Channel, DataIsPreferredOverAnExpiredWait) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.push(9));
  base::CancelToken token;
  token.cancel();
  auto r = ch.pop(token);
  EXPECT_EQ(r.status, WaitResult::Ok);
  EXPECT_EQ(r.value, 9);
}

TEST(Channel, ManyProducersAndConsumersLoseNothing) {
  for (std::size_t capacity : {0u, 1u, 4u}) {
    Channel<int> ch(capacity);
    constexpr int kProducers = 4, kPerProducer = 2000;
    std::atomic<long long> sum{0};
    std::atomic<int> count{0};
    std::vector<std::thread> consumers;
    for (int i = 0; i < 3; ++i)
      consumers.emplace_back([&] {
        while (auto v = ch.pop()) {
          sum += *v;
          ++count;
        }
      });
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
      producers.emplace_back([&, p] {
        for (int i = 1; i <= kPerProducer; ++i) ASSERT_TRUE(ch.push(p * kPerProducer + i));
      });
    for (auto& t : producers) t.join();
    ch.close();
    for (auto& t : consumers) t.join();
    long long n = kProducers * kPerProducer;
    EXPECT_EQ(count.load(), n) << "capacity " << capacity;
    EXPECT_EQ(sum.load(), n * (n + 1) / 2) << "capacity " << capacity;
  }
}
