#include "feedgate/signal_queue.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <future>

TEST(SignalQueue, FirstSignalIsQueuedAndLaterOnesHaveNoEffect) {
  feedgate::SignalQueue q({SIGINT, SIGTERM});
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_EQ(q.wait(), SIGTERM);
  // A second signal neither kills the process nor disturbs anything.
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
}

TEST(SignalQueue, ForwardedNoticeEndsTheWait) {
  feedgate::SignalQueue q({SIGINT});
  auto ch = std::make_shared<base::Channel<bool>>(0);
  q.forward(ch);
  auto waiter = std::async(std::launch::async, [&] { return q.wait(); });
  ASSERT_TRUE(ch->push(true));
  EXPECT_EQ(waiter.get(), 0);
}

TEST(SignalQueue, EachForwardedChannelEndsTheWaitWithItsOwnNotice) {
  feedgate::SignalQueue q({SIGINT});
  auto rtmp = std::make_shared<base::Channel<bool>>(0);
  auto media = std::make_shared<base::Channel<bool>>(1);
  q.forward(rtmp);
  q.forward(media, -1);
  ASSERT_TRUE(media->offer(true));  // posted before anybody waits: kept
  EXPECT_EQ(q.wait(), -1);
}

TEST(SignalQueue, SignalsAfterTheQueueIsGoneAreIgnored) {
  // Other tests of this executable leave a listener thread running (as the
  // bridge does); a fork of a process with threads is unsafe, so the child
  // starts afresh and runs only this test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        { feedgate::SignalQueue q({SIGINT}); }
        ::kill(::getpid(), SIGINT);  // the shutdown is under way: no effect
        std::_Exit(3);
      },
      testing::ExitedWithCode(3), "");
}

TEST(SignalQueue, ASignalWithAnActionRunsItEachTimeAndEndsNothing) {
  auto ran = std::make_shared<base::Channel<int>>(4);
  feedgate::SignalQueue q({SIGINT}, {{SIGHUP, [ran] { ran->offer(SIGHUP); }}});
  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  EXPECT_EQ(ran->pop(), SIGHUP);
  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  EXPECT_EQ(ran->pop(), SIGHUP);
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  EXPECT_EQ(q.wait(), SIGINT);
}
