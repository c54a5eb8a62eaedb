/*
 * Checks the text of the two statistics lines against hand-made counter snapshots, then the two
 * small helpers that decide when work may still run. The line tests are pure arithmetic on
 * snapshots. The idle-watch tests run in real time: the callback posts the moment it fired into a
 * channel, and the test waits on that channel with a deadline. A check that nothing fired
 * therefore costs its whole bound in running time.
 */
#include "feedgate/stats_lines.h"

#include <gtest/gtest.h>

#include "feedgate/closing_gate.h"
#include "feedgate/idle_watch.h"

namespace {

using feedgate::StatsLines;

// Sets just the four counters the tests vary; a test adds further metrics to the returned snapshot
// itself.
metrics::Snapshot at(std::uint64_t frames, std::uint64_t bytes, std::uint64_t rtp, std::uint64_t dropped) {
  metrics::Snapshot s;
  s[metrics::Metric::FramesIn] = frames;
  s[metrics::Metric::BytesIn] = bytes;
  s[metrics::Metric::RtpPacketsOut] = rtp;
  s[metrics::Metric::PacketsDropped] = dropped;
  return s;
}

TEST(StatsLines, IntervalLineIsTheRatesOfTheIntervalAndTheTotalsOfTheSession) {
  // The session began with figures of an earlier publisher in the counters.
  auto start = at(1000, 5'000'000, 7000, 40);
  // Rates need this snapshot: (1600 - 1300) frames / 10 s = 30.0 fps, and 1,250,000 bytes * 8 / 10
  // s = 1000 kbit/s. Totals are taken from start instead: 9000 - 7000 = 2000 RTP packets and 43 -
  // 40 = 3 dropped.
  const auto previous = at(1300, 6'250'000, 8000, 40);
  auto now = at(1600, 7'500'000, 9000, 43);
  now[metrics::Metric::Width] = 1280;
  now[metrics::Metric::Height] = 720;
  now[metrics::Metric::KeyFrameIntervalMs] = 2000;
  now[metrics::Metric::JitterDepthMs] = 166;
  // Retransmission counts since the session began, as the packets sent.
  start[metrics::Metric::NacksReceived] = 50;
  start[metrics::Metric::PacketsRetransmitted] = 45;
  start[metrics::Metric::RetransmissionsRefused] = 5;
  now[metrics::Metric::NacksReceived] = 130;
  now[metrics::Metric::PacketsRetransmitted] = 115;
  now[metrics::Metric::RetransmissionsRefused] = 15;
  // Re-encoded down for the viewers' path: 1,000,000 payload bytes in the 10 s.
  now[metrics::Metric::RtpBytesOut] = previous[metrics::Metric::RtpBytesOut] + 1'000'000;
  // Printed in whole kbit/s, so 912,400 becomes 912.
  now[metrics::Metric::BandwidthEstimate] = 912'400;
  now[metrics::Metric::OutputWidth] = 960;
  now[metrics::Metric::OutputHeight] = 540;
  now[metrics::Metric::VideoMode] = static_cast<std::int64_t>(metrics::VideoMode::ReencodeBandwidth);
  EXPECT_EQ(StatsLines::intervalLine(start, previous, now, 10.0),
            "Stats: 30.0 fps, 1000 kbit/s in, key frames every 2.00 s, 1280x720, 2000 RTP packets sent, "
            "jitter buffer 166 ms, 3 packets dropped, 80 NACKs received, 70 packets retransmitted, "
            "10 retransmissions refused, estimate 912 kbit/s, 960x540 at 800 kbit/s out, reencode-bandwidth");
}

TEST(StatsLines, BeforeAKeyFrameIntervalAndAPictureSizeAreKnown) {
  // One snapshot serves as both start and previous, as in a session's first interval: 25 frames /
  // 2.5 s = 10.0 fps and 125,000 * 8 / 2.5 = 400 kbit/s. Unset sizes, key frame interval and
  // estimate print as a dash, while an unset jitter depth prints as 0 ms.
  const auto start = at(0, 0, 0, 0);
  EXPECT_EQ(StatsLines::intervalLine(start, start, at(25, 125'000, 90, 0), 2.5),
            "Stats: 10.0 fps, 400 kbit/s in, key frames every -, -, 90 RTP packets sent, jitter buffer 0 ms, "
            "0 packets dropped, 0 NACKs received, 0 packets retransmitted, 0 retransmissions refused, estimate -, - at "
            "0 kbit/s out, pass-through");
}

TEST(StatsLines, SummaryLine) {
  EXPECT_EQ(StatsLines::summaryLine(at(1000, 5'000'000, 7000, 40), at(1900, 9'000'000, 12000, 52), 30.04),
            "Publisher left after 30.0 s: 900 frames, 4000000 bytes, 12 packets dropped");
}

TEST(ClosingGate, NothingRunsOnceClosed) {
  feedgate::ClosingGate gate;
  int runs = 0;
  EXPECT_TRUE(gate.whileOpen([&] { ++runs; }));
  gate.close();
  EXPECT_FALSE(gate.whileOpen([&] { ++runs; }));
  EXPECT_EQ(runs, 1);
}

// The idle watch, with a short limit: when it fires relative to the events.
class IdleWatchTest : public testing::Test {
 protected:
  using ms = std::chrono::milliseconds;
  static constexpr ms kLimit{150};
  // Declared before watch_, so it is destroyed after it and the callback never posts into a dead
  // channel. Room for more than one entry lets a repeated firing be noticed.
  base::Channel<base::TimePoint> fired_{4};
  feedgate::IdleWatch watch_{kLimit, [this](const base::CancelToken&) { fired_.offer(base::Clock::now()); }};

  // Yields nullopt when the bound passes with nothing posted. A firing that is returned is also
  // removed, so the next call sees only a later one.
  std::optional<base::TimePoint> firedWithin(ms bound) {
    return fired_.pop(base::CancelToken(), base::Clock::now() + bound).value;
  }
};

TEST_F(IdleWatchTest, CountsFromStartAndNotBefore) {
  // Nothing fires before start(), however long: the bound is ten limits.
  EXPECT_FALSE(firedWithin(kLimit * 3));
  // Read before start(), so the measured span can't come out shorter than the limit through the
  // test's own delay.
  const auto started = base::Clock::now();
  watch_.start();
  auto when = firedWithin(ms(10'000));
  ASSERT_TRUE(when);
  EXPECT_GE(*when - started, kLimit);
  EXPECT_FALSE(firedWithin(kLimit * 2)) << "it fires once";
}

TEST_F(IdleWatchTest, AConnectedPublisherHoldsItThenTheCountRestartsWhenItLeaves) {
  watch_.start();
  watch_.publisherStarted();
  EXPECT_FALSE(firedWithin(kLimit * 3));
  watch_.start();  // a second start while a publisher is there changes nothing
  EXPECT_FALSE(firedWithin(kLimit * 2));
  const auto left = base::Clock::now();
  watch_.publisherEnded();
  auto when = firedWithin(ms(10'000));
  ASSERT_TRUE(when);
  EXPECT_GE(*when - left, kLimit);
}

TEST(IdleWatch, DestroyedBeforeTheLimitNeverFires) {
  bool fired = false;
  {
    // With a limit of an hour, the test also relies on the destructor returning without waiting it
    // out. The flag is read only after the watch is gone.
    feedgate::IdleWatch watch(std::chrono::hours(1), [&](const base::CancelToken&) { fired = true; });
    watch.start();
  }
  EXPECT_FALSE(fired);
}

}  // namespace
