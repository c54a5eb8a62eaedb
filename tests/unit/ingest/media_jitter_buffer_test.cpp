#include "ingest/media_jitter_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>

#include "pipeline_fakes.h"

using namespace pipelinetest;

namespace {

constexpr std::int64_t kMs = 1'000'000;

struct Run {
  std::vector<Written> written;
  std::vector<std::string> log;
  int attempts = 0;
  bool tickerStopped = false;
  std::size_t scriptConsumed = 0;
  std::uint64_t dropped = 0;      // as the gauges tell it at the end
  std::int64_t heldSpanMs = -1;
};

// Runs jitterLoop on this thread over the given packets and script.
Run runLoop(const std::vector<rtp::Packet>& packets, const std::string& script, std::int64_t delay,
            int failOn = 0) {
  base::Channel<ingest::MediaUnit> queue(packets.size() + 1);
  for (const auto& p : packets) EXPECT_TRUE(queue.offer(unitOf(p)));
  ScriptedTicker ticker(script);
  RecordingSender sender(&ticker, failOn);
  testing::internal::CaptureStderr();
  ingest::JitterGauges gauges;
  ingest::jitterLoop(queue, sender, delay, ticker, &gauges);
  Run r;
  r.dropped = gauges.dropped.load();
  r.heldSpanMs = gauges.heldSpanMs.load();
  r.log = logTexts(testing::internal::GetCapturedStderr());
  r.written = sender.written();
  r.attempts = sender.attempts();
  r.tickerStopped = ticker.stopped();
  r.scriptConsumed = ticker.consumed();
  return r;
}

std::vector<std::uint16_t> seqs(const std::vector<Written>& w) {
  std::vector<std::uint16_t> out;
  for (const auto& x : w) out.push_back(x.packet.sequenceNumber);
  return out;
}

// Frames of `perFrame` packets, `step` RTP ticks apart, from `first`.
std::vector<rtp::Packet> frames(int count, int perFrame, std::uint32_t first, std::uint32_t step) {
  std::vector<rtp::Packet> out;
  std::uint16_t seq = 0;
  for (int f = 0; f < count; ++f)
    for (int k = 0; k < perFrame; ++k) out.push_back(packetAt(first + static_cast<std::uint32_t>(f) * step, seq++));
  return out;
}

// One frame's packets, then a tick, per frame.
std::string framesThenTicks(int count, int perFrame) {
  std::string s;
  for (int f = 0; f < count; ++f) s += std::string(perFrame, 'P') + "T";
  return s;
}

}  // namespace

TEST(JitterLoop, ThirtyFpsFrameLeavesAtTheTickAfterTheFifthLaterFrame) {
  // 150 ms needs d >= 13500; frames are 3000 apart. Starting near 2^32 also
  // covers the wrap: it must change nothing.
  for (std::uint32_t first : {0u, 0xFFFFD000u}) {
    SCOPED_TRACE(first);
    const auto r = runLoop(frames(12, 3, first, 3000), framesThenTicks(12, 3), 150 * kMs);
    // Frames 0..6 leave (7 frames x 3 packets), each at the tick after frame f+5 came.
    ASSERT_EQ(r.written.size(), 7u * 3);
    for (std::size_t i = 0; i < r.written.size(); ++i) {
      const int frame = static_cast<int>(i / 3);
      EXPECT_EQ(r.written[i].packet.sequenceNumber, i);
      EXPECT_EQ(r.written[i].tick, frame + 6) << "packet " << i;
    }
    // The last five frames are dropped when the queue closes, without a word.
    EXPECT_EQ(r.log, std::vector<std::string>{"jitterLoop done"});
    EXPECT_TRUE(r.tickerStopped);
  }
}

TEST(JitterLoop, AUnitIsHeldWholeOnArrivalAndLeavesWholeAtATick) {
  // Access units of four packets, one item each, 30 fps: nothing is written
  // as a unit arrives, and a unit leaves whole at the tick after the fifth
  // later one came.
  base::Channel<ingest::MediaUnit> queue(12);
  std::uint16_t seq = 0;
  for (int f = 0; f < 8; ++f) {
    ingest::MediaUnit u;
    u.clock = static_cast<std::uint32_t>(f) * 3000;
    for (int k = 0; k < 4; ++k) u.packets.push_back(packetAt(u.clock, seq++));
    ASSERT_TRUE(queue.offer(std::move(u)));
  }
  ScriptedTicker ticker("PPPPPPTPPT");
  RecordingSender sender(&ticker);
  testing::internal::CaptureStderr();
  ingest::jitterLoop(queue, sender, 150 * kMs, ticker);
  testing::internal::GetCapturedStderr();
  const auto written = sender.written();
  ASSERT_EQ(written.size(), 12u);  // frame 0 at the first tick, frames 1 and 2 at the second
  for (std::size_t i = 0; i < written.size(); ++i) {
    EXPECT_EQ(written[i].packet.sequenceNumber, i);
    EXPECT_EQ(written[i].tick, i < 4 ? 1 : 2);
  }
}

TEST(JitterLoop, EqualTimestampsAreHeldUntilAPacketTheDelayNewerArrives) {
  auto packets = frames(1, 40, 5000, 0);
  std::string script;
  for (int i = 0; i < 40; ++i) script += "PT";
  packets.push_back(packetAt(5000 + 13499, 100));  // 149 ms: not enough
  packets.push_back(packetAt(5000 + 13500, 101));  // 150 ms
  script += "PTTTPT";
  const auto r = runLoop(packets, script, 150 * kMs);
  // The 40 equal ones leave at the tick after the 150 ms one came; the 149 ms
  // one is then the oldest, 1 tick of RTP time from the newest, and stays.
  ASSERT_EQ(r.written.size(), 40u);
  for (const auto& w : r.written) EXPECT_EQ(w.tick, 40 + 3 + 1);
  EXPECT_EQ(r.written.back().packet.sequenceNumber, 39);
}

TEST(JitterLoop, BackwardsJumpReleasesAllButTheNewestAtTheNextTick) {
  std::vector<rtp::Packet> packets = {packetAt(1'000'000, 1), packetAt(1'003'000, 2),
                                      packetAt(1'006'000, 3), packetAt(500, 4)};
  const auto r = runLoop(packets, "PPPTPT", 150 * kMs);
  EXPECT_EQ(seqs(r.written), (std::vector<std::uint16_t>{1, 2, 3}));
  for (const auto& w : r.written) EXPECT_EQ(w.tick, 2);
}

TEST(JitterLoop, DelayOfZeroOrLessWritesAllButTheNewestOnEveryTick) {
  for (std::int64_t delay : {std::int64_t{0}, -5 * kMs, std::int64_t{INT32_MIN} * kMs}) {
    SCOPED_TRACE(delay);
    // Equal timestamps too: d = 0 is not less than a delay of 0.
    std::vector<rtp::Packet> packets = {packetAt(10, 1), packetAt(10, 2), packetAt(20, 3),
                                        packetAt(20, 4), packetAt(30, 5)};
    const auto r = runLoop(packets, "PTPPTPPT", delay);
    EXPECT_EQ(seqs(r.written), (std::vector<std::uint16_t>{1, 2, 3, 4}));
    EXPECT_EQ(r.written[0].tick, 2);  // alone at the first tick: the newest stays
    EXPECT_EQ(r.written[2].tick, 3);
    EXPECT_EQ(r.written[3].tick, 3);
  }
}

TEST(JitterLoop, GaugesCountEveryPacketThatIsNotWritten) {
  struct Case {
    const char* name;
    std::vector<rtp::Packet> packets;
    std::string script;
    std::int64_t delay;
    int failOn;
    std::size_t written;
    std::uint64_t dropped;
  };
  const int n = static_cast<int>(ingest::kMaxHeldPackets) + 5;
  auto still = frames(1, n, 7, 0);
  still.push_back(packetAt(7 + 13500, 0xFFFF));
  const Case cases[] = {
      {"closed while holding", frames(3, 2, 0, 90000), "PPT" "PPPP", 150 * kMs, 0, 0, 6},
      {"write error", frames(6, 1, 0, 3000), "PPPPPPTPT", 0, 3, 2, 4},
      {"over the count bound, then closed", still, std::string(n + 1, 'P') + "T", 150 * kMs, 0,
       ingest::kMaxHeldPackets - 1, 6 + 1},
      {"all written but the newest", frames(6, 1, 0, 3000), "PPPPPPT", 0, 0, 5, 1},
  };
  for (const auto& c : cases) {
    const auto r = runLoop(c.packets, c.script, c.delay, c.failOn);
    EXPECT_EQ(r.written.size(), c.written) << c.name;
    EXPECT_EQ(r.dropped, c.dropped) << c.name;
    EXPECT_EQ(r.written.size() + r.dropped, c.packets.size()) << c.name;
    EXPECT_EQ(r.heldSpanMs, 0) << c.name << ": nothing is held at the end";
  }
}

TEST(JitterLoop, GaugeHeldSpanFollowsTheHeldPackets) {
  // Frames 3000 ticks (33 ms) apart, a long delay: nothing leaves, so the
  // span is that of all frames received so far, read while the task runs.
  base::Channel<ingest::MediaUnit> queue(8);
  for (const auto& p : frames(5, 1, 0, 3000)) ASSERT_TRUE(queue.offer(unitOf(p)));
  ingest::JitterGauges gauges;
  std::int64_t seen = -1;
  struct SpanTicker final : ingest::JitterTicker {
    ingest::JitterGauges* gauges;
    std::int64_t* seen;
    Event wait(base::Channel<ingest::MediaUnit>& q, std::optional<ingest::MediaUnit>& unit) override {
      if (auto u = q.tryPop()) {
        unit = std::move(u);
        return Event::Unit;
      }
      *seen = gauges->heldSpanMs.load();
      return Event::Closed;
    }
  } ticker;
  ticker.gauges = &gauges;
  ticker.seen = &seen;
  RecordingSender sender;
  testing::internal::CaptureStderr();
  ingest::jitterLoop(queue, sender, 1000 * kMs, ticker, &gauges);
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(seen, 12000 / 90);  // 4 frame intervals of 3000 ticks: 133 ms
  EXPECT_EQ(gauges.dropped.load(), 5u);
}

TEST(JitterLoop, WriteErrorOnTheThirdOfFiveDuePacketsEndsTheTask) {
  const auto packets = frames(6, 1, 0, 3000);
  const auto r = runLoop(packets, "PPPPPPTPT", 0, /*failOn=*/3);
  EXPECT_EQ(seqs(r.written), (std::vector<std::uint16_t>{0, 1}));
  EXPECT_EQ(r.attempts, 3);
  EXPECT_EQ(r.log, (std::vector<std::string>{"Failed to send rtp-packte: track closed", "jitterLoop done"}));
  EXPECT_EQ(r.scriptConsumed, 7u);  // nothing after the failing tick is taken
  EXPECT_TRUE(r.tickerStopped);
}

TEST(JitterLoop, HeldPacketsAreBoundedByCountWithOneWarning) {
  // Timestamps that stand still: 20,000 are held, the 20,001st pushes out the oldest.
  const int n = static_cast<int>(ingest::kMaxHeldPackets) + 5;
  auto packets = frames(1, n, 7, 0);
  for (int i = 0; i < n; ++i) packets[i].sequenceNumber = static_cast<std::uint16_t>(i);
  packets.push_back(packetAt(7 + 13500, 0xFFFF));
  const auto r = runLoop(packets, std::string(n + 1, 'P') + "T", 150 * kMs);
  ASSERT_EQ(r.written.size(), ingest::kMaxHeldPackets - 1);
  EXPECT_EQ(r.written.front().packet.sequenceNumber, 6);  // 0..5 dropped (6 = 5 + the newer one)
  EXPECT_EQ(r.log, (std::vector<std::string>{
                       "Jitter buffer over its bound (10 s, 20000 packets or 64 MiB), dropping the oldest",
                       "jitterLoop done"}));
}

TEST(JitterLoop, HeldPacketsAreBoundedByTenSecondsOfRtpTime) {
  // No tick for a while (a stalled task): 12 s of frames at 100 ms.
  const auto packets = frames(121, 1, 0, 9000);
  const auto r = runLoop(packets, std::string(121, 'P') + "T", 150 * kMs);
  // What stayed spans at most 10 s: frames 20..120; the tick writes all but
  // the frames within 150 ms of the newest.
  ASSERT_FALSE(r.written.empty());
  EXPECT_EQ(r.written.front().packet.sequenceNumber, 20);
  EXPECT_EQ(r.written.back().packet.sequenceNumber, 118);
  EXPECT_EQ(r.log.size(), 2u);
}

TEST(JitterLoop, ALongDelayIsNotCutShortByTheTimeBound) {
  // A 12 s delay: the bound follows it (12 s + 1 s), so frames still leave.
  const auto packets = frames(131, 1, 0, 9000);  // 13 s at 100 ms
  const auto r = runLoop(packets, std::string(131, 'P') + "T", 12'000 * kMs);
  EXPECT_EQ(seqs(r.written), (std::vector<std::uint16_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(r.log, std::vector<std::string>{"jitterLoop done"});
}

TEST(JitterLoop, ClosingWithHeldPacketsWritesNothingMore) {
  const auto r = runLoop(frames(3, 2, 0, 90000), "PPT" "PPPP", 150 * kMs);
  EXPECT_TRUE(r.written.empty());
  EXPECT_EQ(r.log, std::vector<std::string>{"jitterLoop done"});
}

// A sender that takes batches: what one tick releases comes as one call.
class BatchSender final : public ingest::WebrtcSender {
 public:
  explicit BatchSender(std::size_t failAfter = 0) : failAfter_(failAfter) {}
  base::Status writeRTP(const rtp::Packet&) override {
    ++singles;
    return {};
  }
  base::Status writeRTPBatch(std::span<const rtp::Packet> packets, std::size_t& written) override {
    batches.emplace_back();
    for (const auto& p : packets) batches.back().push_back(p.sequenceNumber);
    written = packets.size();
    if (failAfter_ == 0) return {};
    written = std::min(written, failAfter_);
    return base::fail("track closed");
  }
  int singles = 0;
  std::vector<std::vector<std::uint16_t>> batches;

 private:
  std::size_t failAfter_;
};

TEST(JitterLoop, WhatOneTickReleasesGoesToTheSenderAsOneBatch) {
  // 0 ms: the first tick holds one packet and writes nothing; the second
  // releases 1 and 2; the third 3, 4 and 5 (6 is the newest and stays).
  const std::vector<rtp::Packet> packets = {packetAt(0, 1), packetAt(10, 2), packetAt(20, 3),
                                            packetAt(30, 4), packetAt(30, 5), packetAt(40, 6)};
  base::Channel<ingest::MediaUnit> queue(packets.size());
  for (const auto& p : packets) ASSERT_TRUE(queue.offer(unitOf(p)));
  ScriptedTicker ticker("PTPPTPPPT");
  BatchSender sender;
  testing::internal::CaptureStderr();
  const auto last = ingest::jitterLoop(queue, sender, 0, ticker);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(sender.batches, (std::vector<std::vector<std::uint16_t>>{{1, 2}, {3, 4, 5}}));
  EXPECT_EQ(sender.singles, 0);
  EXPECT_EQ(last, std::optional<std::uint16_t>(5));
}

TEST(JitterLoop, ABatchThatFailsPartWayCountsWhatWasWritten) {
  const auto packets = frames(6, 1, 0, 3000);
  base::Channel<ingest::MediaUnit> queue(packets.size());
  for (const auto& p : packets) ASSERT_TRUE(queue.offer(unitOf(p)));
  ScriptedTicker ticker("PPPPPPTPT");
  BatchSender sender(/*failAfter=*/2);
  testing::internal::CaptureStderr();
  const auto last = ingest::jitterLoop(queue, sender, 0, ticker);
  const auto log = logTexts(testing::internal::GetCapturedStderr());
  ASSERT_EQ(sender.batches.size(), 1u);
  EXPECT_EQ(sender.batches[0], (std::vector<std::uint16_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(last, std::optional<std::uint16_t>(1));  // the next publisher carries on after it
  EXPECT_EQ(log, (std::vector<std::string>{"Failed to send rtp-packte: track closed", "jitterLoop done"}));
  EXPECT_EQ(ticker.consumed(), 7u);
}

// The buffer with its own thread.

TEST(MediaJitterBuffer, WritesThroughTheSenderAndStopsOnClose) {
  auto sender = std::make_shared<RecordingSender>();
  testing::internal::CaptureStderr();
  auto buffer = std::make_unique<ingest::MediaJitterBuffer>(sender, 0, std::make_unique<TickPerUnit>());
  for (std::uint16_t i = 0; i < 50; ++i) ASSERT_TRUE(buffer->push(unitOf(packetAt(i * 3000u, i))));
  buffer->close();
  EXPECT_FALSE(buffer->push(unitOf(packetAt(0, 99))));
  buffer->close();  // twice is fine
  const auto log = logTexts(testing::internal::GetCapturedStderr());
  EXPECT_EQ(log, std::vector<std::string>{"jitterLoop done"});
  const auto written = sender->written();
  ASSERT_EQ(written.size(), 49u);  // the newest stays
  for (std::size_t i = 0; i < written.size(); ++i) EXPECT_EQ(written[i].packet.sequenceNumber, i);
}

TEST(MediaJitterBuffer, APushAfterTheTaskFailedDoesNotWaitForEver) {
  for (auto makeTicker : {+[]() -> std::unique_ptr<ingest::JitterTicker> {
                            return std::make_unique<TickPerUnit>();
                          },
                          +[]() -> std::unique_ptr<ingest::JitterTicker> {
                            return std::make_unique<ingest::SteadyTicker>();
                          }}) {
    auto sender = std::make_shared<RecordingSender>(nullptr, /*failOn=*/1);
    testing::internal::CaptureStderr();
    ingest::MediaJitterBuffer buffer(sender, 0, makeTicker());
    // Keeps pushing, as a session reading a fast publisher would; the task
    // fails on its first write and the next push that would wait fails instead.
    std::uint32_t ts = 0;
    int pushes = 0;
    while (buffer.push(unitOf(packetAt(ts, 0)))) {
      ts += 1;
      ++pushes;
    }
    buffer.close();
    const auto log = logTexts(testing::internal::GetCapturedStderr());
    EXPECT_GE(pushes, 2);
    // The cause once, then the end. (Pushing flat out may also hit the held
    // list's bound before the first tick, which is logged on its own line.)
    EXPECT_EQ(std::count(log.begin(), log.end(), "Failed to send rtp-packte: track closed"), 1);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "jitterLoop done");
    EXPECT_EQ(sender->attempts(), 1);
  }
}

TEST(MediaJitterBuffer, NewVideoJitterBufferReleasesOnItsOwnClock) {
  auto sender = std::make_shared<base::Channel<std::uint16_t>>(16);
  struct Forward final : ingest::WebrtcSender {
    std::shared_ptr<base::Channel<std::uint16_t>> out;
    base::Status writeRTP(const rtp::Packet& p) override {
      out->offer(p.sequenceNumber);
      return {};
    }
  };
  auto forward = std::make_shared<Forward>();
  forward->out = sender;
  testing::internal::CaptureStderr();
  auto buffer = ingest::newMediaJitterBuffer(forward, 0);
  ASSERT_TRUE(buffer->push(unitOf(packetAt(0, 1))));
  ASSERT_TRUE(buffer->push(unitOf(packetAt(3000, 2))));
  // The 10 ms ticker releases the older one; the wait has a generous way out.
  base::CancelToken never;
  auto got = sender->pop(never, base::Clock::now() + std::chrono::seconds(30));
  buffer->close();
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got.value, 1);
}
